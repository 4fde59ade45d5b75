// Load generator and targets of the forwarding benchmark.
//
//   loadgen echo [--tcp PORT] [--tcp-close PORT] [--close-after 64] [--sink PORT] [--udp PORT] [--threads N]
//   loadgen connrate --target HOST:PORT [--pattern client-close|target-close|half-close] [--clients 32]
//                    [--seconds 3] [--size 64]
//   loadgen pingpong --target HOST:PORT [--count 20000] [--size 64]
//   loadgen bulk --target HOST:PORT [--streams 1] [--seconds 3] [--chunk 262144]
//   loadgen hold --target HOST:PORT --steps 1000,8000
//   loadgen udp --target HOST:PORT [--inflight 64] [--seconds 3] [--size 64] [--timeout-ms 200]
//
// Every client mode prints JSON on standard output and checks what comes
// back: a forwarder that loses, reorders or corrupts bytes of a stream, or
// does not pass a stream's end on, fails the run (exit status 2) or the
// connection (counted) instead of scoring. UDP datagrams may be lost (that is
// counted), but a reply must carry a sequence number that was sent and the
// payload that was sent with it.
//
// Plain POSIX sockets and threads, one thread per client, so that the load
// costs as little as possible and is the same for every forwarder; the
// targets run one epoll loop per thread, each with listening sockets of its
// own (SO_REUSEPORT), so they scale over the CPUs they are given.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void Corrupt(const std::string& what) {
  std::fprintf(stderr, "loadgen: reply check failed: %s\n", what.c_str());
  std::exit(2);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Args {
  std::map<std::string, std::string> kv;
  std::string Get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  long Int(const std::string& k, long def) const {
    auto it = kv.find(k);
    if (it == kv.end()) return def;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (!end || *end) Die("--" + k + " wants a number, got " + it->second);
    return v;
  }
};

Args ParseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) Die("bad argument " + k);
    a.kv[k.substr(2)] = argv[++i];
  }
  return a;
}

sockaddr_in ParseTarget(const std::string& hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) Die("target must be HOST:PORT: " + hp);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.substr(colon + 1))));
  if (inet_pton(AF_INET, hp.substr(0, colon).c_str(), &sa.sin_addr) != 1) Die("not an IPv4 address: " + hp);
  return sa;
}

// Percentile of sorted samples, nearest rank.
double Pct(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(idx, sorted.size() - 1)]);
}

std::string LatencyJson(std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  double sum = 0;
  for (auto v : ns) sum += static_cast<double>(v);
  char b[256];
  std::snprintf(b, sizeof b, "\"p50_us\": %.2f, \"p99_us\": %.2f, \"mean_us\": %.2f, \"max_us\": %.2f",
                Pct(ns, 50) / 1e3, Pct(ns, 99) / 1e3, ns.empty() ? 0.0 : sum / static_cast<double>(ns.size()) / 1e3,
                ns.empty() ? 0.0 : static_cast<double>(ns.back()) / 1e3);
  return b;
}

// The request pattern: every byte depends on the request number and its
// offset, so a reply from another request or a shifted stream is caught.
void FillPattern(uint8_t* p, size_t n, uint64_t seq) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((seq * 131 + i * 7 + (seq >> 8)) & 0xff);
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// 0: got n bytes; 1: clean end before any byte; -1: error or short stream.
int ReadAll(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return got == 0 ? 1 : -1;
    if (r < 0) return -1;
    got += static_cast<size_t>(r);
  }
  return 0;
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A forwarder that swallows bytes must fail the figure, not hang the run.
void SetClientTimeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---------------------------------------------------------------- targets

int ListenTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    Die("bind tcp " + std::to_string(port) + ": " + std::strerror(errno));
  if (::listen(fd, 4096) != 0) Die("listen: " + std::string(std::strerror(errno)));
  return fd;
}

// What a target port does with a connection:
//  - Echo: sends back what it reads; closes once the client's end has come
//    and everything read went back (so a client that half-closes gets the
//    rest of its reply, then the end).
//  - ReplyClose: the same, but closes by itself once close-after bytes went
//    back: the target that answers and closes first.
//  - Sink: reads and drops; at the client's end it sends the count of bytes
//    it got (8 bytes, little-endian), then closes.
enum class Kind { Echo, ReplyClose, Sink };

struct TargetPorts {
  uint16_t echo = 0, replyClose = 0, sink = 0;
  uint64_t closeAfter = 64;
};

// One loop of the target: its own listener for each port (SO_REUSEPORT
// spreads the connections over the loops) and the connections it accepted.
// Bytes the peer is not taking yet wait in the connection's buffer and
// reading pauses until they are gone.
void TargetLoop(TargetPorts ports) {
  struct Conn {
    Kind kind = Kind::Echo;
    std::vector<uint8_t> pending;
    size_t off = 0;
    uint64_t count = 0;  // bytes read
    bool ended = false;  // the peer's end came (or, for ReplyClose, enough)
  };
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Listeners are told apart by their negative tags; connections by fd.
  std::vector<std::pair<int, Kind>> listeners;
  auto addListener = [&](uint16_t port, Kind k) {
    if (!port) return;
    int lfd = ListenTcp(port);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (1ull << 32) | listeners.size();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    listeners.emplace_back(lfd, k);
  };
  addListener(ports.echo, Kind::Echo);
  addListener(ports.replyClose, Kind::ReplyClose);
  addListener(ports.sink, Kind::Sink);
  std::vector<std::unique_ptr<Conn>> conns;  // by descriptor
  std::vector<uint8_t> buf(256 * 1024);
  epoll_event events[256];
  auto drop = [&](int fd) {
    ::close(fd);  // leaves the epoll set with its last descriptor
    conns[static_cast<size_t>(fd)].reset();
  };
  auto arm = [&](int fd, uint32_t what) {
    epoll_event cev{};
    cev.events = what;
    cev.data.u64 = static_cast<uint32_t>(fd);
    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
  };
  // Sends what is pending; false when the connection failed.
  auto flush = [&](int fd, Conn& c) {
    while (c.off < c.pending.size()) {
      ssize_t w = ::send(fd, c.pending.data() + c.off, c.pending.size() - c.off, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN;
      c.off += static_cast<size_t>(w);
    }
    c.pending.clear();
    c.off = 0;
    return true;
  };
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag >> 32) {
        auto [lfd, kind] = listeners[static_cast<size_t>(tag & 0xffffffff)];
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          SetNoDelay(c);
          if (conns.size() <= static_cast<size_t>(c)) conns.resize(static_cast<size_t>(c) + 1024);
          auto conn = std::make_unique<Conn>();
          conn->kind = kind;
          conns[static_cast<size_t>(c)] = std::move(conn);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.u64 = static_cast<uint32_t>(c);
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const int fd = static_cast<int>(tag);
      Conn* cp = static_cast<size_t>(fd) < conns.size() ? conns[static_cast<size_t>(fd)].get() : nullptr;
      if (!cp) continue;
      Conn& c = *cp;
      if (!c.pending.empty()) {
        if (!flush(fd, c)) {
          drop(fd);
        } else if (c.pending.empty()) {
          if (c.ended)
            drop(fd);
          else
            arm(fd, EPOLLIN);
        }
        continue;
      }
      bool dead = false;
      for (int rounds = 0; rounds < 16 && !dead && !c.ended; ++rounds) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r < 0) {
          if (errno != EAGAIN && errno != EINTR) dead = true;
          break;
        }
        if (r == 0) {
          c.ended = true;
          if (c.kind == Kind::Sink) {
            c.pending.resize(8);
            for (int b = 0; b < 8; ++b) c.pending[static_cast<size_t>(b)] = static_cast<uint8_t>(c.count >> (8 * b));
          }
          break;
        }
        c.count += static_cast<uint64_t>(r);
        if (c.kind == Kind::Sink) {
          if (static_cast<size_t>(r) < buf.size()) break;
          continue;
        }
        c.pending.assign(buf.data(), buf.data() + r);
        if (c.kind == Kind::ReplyClose && c.count >= ports.closeAfter) c.ended = true;
        if (!flush(fd, c)) {
          dead = true;
          break;
        }
        if (!c.pending.empty()) break;  // the peer is slow: wait until it takes them
        if (static_cast<size_t>(r) < buf.size()) break;
      }
      if (!dead && !c.pending.empty() && !flush(fd, c)) dead = true;
      if (dead || (c.ended && c.pending.empty()))
        drop(fd);
      else if (!c.pending.empty())
        arm(fd, EPOLLOUT);
    }
  }
}

// Datagrams come back to their sender unchanged, in batches.
void UdpEchoLoop(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1, big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    Die("bind udp: " + std::string(std::strerror(errno)));
  constexpr int kBatch = 64;
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(65536));
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in from[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    // Empty datagrams get no answer: the benchmark never sends one, and one
    // forwarder opens each session with an empty probe that an echo would
    // make it read as the session's end.
    int keep = 0;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_len == 0) continue;
      iovs[i].iov_len = msgs[i].msg_len;
      if (keep != i) {
        std::swap(iovs[keep], iovs[i]);
        std::swap(from[keep], from[i]);
        msgs[keep].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
      }
      ++keep;
    }
    n = keep;
    int done = 0;
    while (done < n) {
      int s = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(n - done), 0);
      if (s <= 0) break;  // a reply that cannot go is a lost datagram
      done += s;
    }
  }
}

int RunEcho(const Args& a) {
  TargetPorts ports;
  ports.echo = static_cast<uint16_t>(a.Int("tcp", 0));
  ports.replyClose = static_cast<uint16_t>(a.Int("tcp-close", 0));
  ports.sink = static_cast<uint16_t>(a.Int("sink", 0));
  ports.closeAfter = static_cast<uint64_t>(a.Int("close-after", 64));
  const long udp = a.Int("udp", 0), threads = a.Int("threads", 2);
  std::vector<std::thread> ts;
  if (ports.echo || ports.replyClose || ports.sink)
    for (long i = 0; i < threads; ++i) ts.emplace_back(TargetLoop, ports);
  if (udp) ts.emplace_back(UdpEchoLoop, static_cast<uint16_t>(udp));
  if (ts.empty()) Die("echo needs --tcp, --tcp-close, --sink or --udp");
  std::fprintf(stderr, "loadgen: echo ready\n");
  for (auto& t : ts) t.join();
  return 0;
}

// ---------------------------------------------------------------- connrate

enum class Pattern { ClientClose, TargetClose, HalfClose };

Pattern ParsePattern(const std::string& p) {
  if (p == "client-close") return Pattern::ClientClose;
  if (p == "target-close") return Pattern::TargetClose;
  if (p == "half-close") return Pattern::HalfClose;
  Die("--pattern wants client-close, target-close or half-close, got " + p);
}

// Whether the stream ends cleanly right now: the end the target (or the
// forwarder for it) must pass on. A byte more is a damaged stream.
int ReadEnd(int fd) {
  uint8_t b;
  for (;;) {
    ssize_t r = ::recv(fd, &b, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return 0;
    return r > 0 ? 2 : -1;
  }
}

// Each client opens a connection, sends one request, reads the whole reply
// and ends the connection by the pattern, as fast as it can, until the time
// is up:
//  - client-close: the client closes after the reply;
//  - target-close: the target closes after its reply, and the client waits
//    for that end before it closes;
//  - half-close: the client shuts down its sending side after the request,
//    and waits for the reply and the target's end.
// Latency is the whole cycle from socket() to the last reply byte, or to
// the end where the pattern waits for one.
int RunConnRate(const Args& a) {
  sockaddr_in target = ParseTarget(a.Get("target"));
  const Pattern pattern = ParsePattern(a.Get("pattern", "client-close"));
  const long clients = a.Int("clients", 32), seconds = a.Int("seconds", 3), size = a.Int("size", 64);
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(clients));
  std::vector<std::thread> ts;
  std::atomic<int> corrupt{0};
  for (long c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      std::vector<uint8_t> req(static_cast<size_t>(size)), rep(static_cast<size_t>(size));
      auto& mine = lat[static_cast<size_t>(c)];
      mine.reserve(200000);
      uint64_t seq = static_cast<uint64_t>(c) << 40;
      while (!stop.load(std::memory_order_relaxed)) {
        FillPattern(req.data(), req.size(), ++seq);
        int64_t t0 = NowNs();
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
        SetNoDelay(fd);
        SetClientTimeouts(fd);
        bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                  WriteAll(fd, req.data(), req.size());
        if (ok && pattern == Pattern::HalfClose) ok = ::shutdown(fd, SHUT_WR) == 0;
        int rr = ok ? ReadAll(fd, rep.data(), rep.size()) : -1;
        if (rr == 0 && pattern != Pattern::ClientClose) {
          int e = ReadEnd(fd);
          if (e == 2) corrupt.store(1);
          if (e != 0) rr = -1;
        }
        ::close(fd);
        if (rr != 0) {
          failures.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (req != rep) corrupt.store(1);
        mine.push_back(NowNs() - t0);
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double el = std::chrono::duration<double>(Clock::now() - t0).count();
  if (corrupt.load()) Corrupt("a connection's reply differs from its request, or goes on past it");
  std::vector<int64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  size_t n = all.size();
  std::printf("{\"conns\": %zu, \"failures\": %ld, \"seconds\": %.3f, \"rate\": %.1f, %s}\n", n, failures.load(), el,
              static_cast<double>(n) / el, LatencyJson(all).c_str());
  return n == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- bulk

// Streams of bulk data to the sink target, one thread per stream, all
// connected before any sends. At the end each stream half-closes and reads
// back the count the sink got, which must equal what it sent: the rate is
// of bytes that arrived, over the sending time.
int RunBulk(const Args& a) {
  sockaddr_in target = ParseTarget(a.Get("target"));
  const long streams = a.Int("streams", 1), seconds = a.Int("seconds", 3), chunk = a.Int("chunk", 256 * 1024);
  std::vector<int> fds;
  for (long i = 0; i < streams; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
      Die("connect: " + std::string(std::strerror(errno)));
    SetClientTimeouts(fd);
    fds.push_back(fd);
  }
  std::atomic<int> failed{0}, mismatch{0};
  std::vector<uint64_t> sent(static_cast<size_t>(streams));
  std::atomic<bool> go{false};
  const int64_t durNs = seconds * 1000000000L;
  int64_t start = 0;
  std::vector<std::thread> ts;
  for (long i = 0; i < streams; ++i) {
    ts.emplace_back([&, i] {
      std::vector<uint8_t> buf(static_cast<size_t>(chunk));
      FillPattern(buf.data(), buf.size(), static_cast<uint64_t>(i));
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      const int fd = fds[static_cast<size_t>(i)];
      uint64_t n = 0;
      while (NowNs() - start < durNs) {
        ssize_t w = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed.store(1);
          return;
        }
        n += static_cast<uint64_t>(w);
      }
      sent[static_cast<size_t>(i)] = n;
      uint8_t cnt[8];
      if (::shutdown(fd, SHUT_WR) != 0 || ReadAll(fd, cnt, 8) != 0) {
        failed.store(1);
        return;
      }
      uint64_t got = 0;
      for (int b = 0; b < 8; ++b) got |= static_cast<uint64_t>(cnt[b]) << (8 * b);
      if (got != n) mismatch.store(1);
    });
  }
  start = NowNs();
  go.store(true, std::memory_order_release);
  for (auto& t : ts) t.join();
  for (int fd : fds) ::close(fd);
  if (mismatch.load()) Corrupt("the sink got another count of bytes than was sent");
  if (failed.load()) Die("a bulk stream failed, or its count never came back");
  uint64_t total = 0;
  for (auto v : sent) total += v;
  const double el = static_cast<double>(durNs) / 1e9;
  std::printf("{\"streams\": %ld, \"bytes\": %llu, \"seconds\": %.3f, \"bps\": %.1f}\n", streams,
              static_cast<unsigned long long>(total), el, static_cast<double>(total) * 8 / el);
  return 0;
}

// ---------------------------------------------------------------- hold

// Opens connections up to each step's count, one byte echoed on each, and
// says so ({"open": N}); a line on standard input (or its end) goes on to
// the next step. After the last step's line all close at once and it says
// {"closed": N}.
int RunHold(const Args& a) {
  sockaddr_in target = ParseTarget(a.Get("target"));
  std::vector<long> steps;
  std::string spec = a.Get("steps", "1000");
  for (size_t pos = 0; pos < spec.size();) {
    size_t comma = spec.find(',', pos);
    steps.push_back(std::stol(spec.substr(pos, comma - pos)));
    pos = comma == std::string::npos ? spec.size() : comma + 1;
  }
  std::vector<int> fds;
  char line[64];
  for (long want : steps) {
    while (static_cast<long>(fds.size()) < want) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
      SetNoDelay(fd);
      SetClientTimeouts(fd);
      uint8_t b = static_cast<uint8_t>(fds.size()), r = 0;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
        Die("connect " + std::to_string(fds.size()) + ": " + std::strerror(errno));
      if (!WriteAll(fd, &b, 1) || ReadAll(fd, &r, 1) != 0) Die("no echo on connection " + std::to_string(fds.size()));
      if (r != b) Corrupt("hold: echoed byte differs");
      fds.push_back(fd);
    }
    std::printf("{\"open\": %zu}\n", fds.size());
    std::fflush(stdout);
    if (!std::fgets(line, sizeof line, stdin)) break;
  }
  for (int fd : fds) ::close(fd);
  std::printf("{\"closed\": %zu}\n", fds.size());
  return 0;
}

// ---------------------------------------------------------------- pingpong

int RunPingPong(const Args& a) {
  sockaddr_in target = ParseTarget(a.Get("target"));
  const long count = a.Int("count", 20000), size = a.Int("size", 64), warm = a.Int("warmup", 500);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetNoDelay(fd);
  SetClientTimeouts(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    Die("connect: " + std::string(std::strerror(errno)));
  std::vector<uint8_t> req(static_cast<size_t>(size)), rep(static_cast<size_t>(size));
  std::vector<int64_t> lat;
  lat.reserve(static_cast<size_t>(count));
  for (long i = 0; i < warm + count; ++i) {
    FillPattern(req.data(), req.size(), static_cast<uint64_t>(i));
    int64_t t0 = NowNs();
    if (!WriteAll(fd, req.data(), req.size())) Die("write failed at round " + std::to_string(i));
    if (ReadAll(fd, rep.data(), rep.size()) != 0) Die("read failed at round " + std::to_string(i));
    int64_t dt = NowNs() - t0;
    if (req != rep) Corrupt("ping-pong round " + std::to_string(i));
    if (i >= warm) lat.push_back(dt);
  }
  ::close(fd);
  std::printf("{\"rounds\": %ld, %s}\n", count, LatencyJson(lat).c_str());
  return 0;
}

// ---------------------------------------------------------------- udp

// Keeps a fixed number of datagrams in flight on one socket. A datagram not
// answered within the time-out counts as lost and is replaced, so loss
// never starves the window. Each datagram starts with its sequence number;
// the rest is the pattern of that number.
int RunUdp(const Args& a) {
  sockaddr_in target = ParseTarget(a.Get("target"));
  const long inflight = a.Int("inflight", 64), seconds = a.Int("seconds", 3), size = std::max(8L, a.Int("size", 64));
  const int64_t timeoutNs = a.Int("timeout-ms", 200) * 1000000L;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    Die("connect udp: " + std::string(std::strerror(errno)));

  // Outstanding datagrams by sequence number (send time), and their order.
  std::unordered_map<uint64_t, int64_t> out;
  std::vector<uint64_t> order;  // send order; answered ones are skipped lazily
  size_t orderHead = 0;
  uint64_t nextSeq = 1, sent = 0, received = 0, lost = 0, late = 0;
  std::vector<int64_t> lat;
  lat.reserve(1 << 20);
  std::vector<uint8_t> sbuf(static_cast<size_t>(size));

  auto sendOne = [&](int64_t now) {
    uint64_t s = nextSeq++;
    std::memcpy(sbuf.data(), &s, 8);
    FillPattern(sbuf.data() + 8, sbuf.size() - 8, s);
    ssize_t w = ::send(fd, sbuf.data(), sbuf.size(), 0);
    out.emplace(s, now);
    order.push_back(s);
    ++sent;
    (void)w;  // a refused send is a lost datagram; the time-out counts it
  };

  constexpr int kBatch = 64;
  std::vector<std::vector<uint8_t>> rbufs(kBatch, std::vector<uint8_t>(static_cast<size_t>(size) + 64));
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  std::vector<uint8_t> expect(static_cast<size_t>(size));

  const int64_t start = NowNs(), end = start + seconds * 1000000000L;
  for (long i = 0; i < inflight; ++i) sendOne(start);
  int64_t now = start;
  while (now < end) {
    pollfd pf{fd, POLLIN, 0};
    ::poll(&pf, 1, 5);
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {rbufs[i].data(), rbufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    now = NowNs();
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_len != static_cast<unsigned>(size))
        Corrupt("udp reply of " + std::to_string(msgs[i].msg_len) + " bytes");
      uint64_t s;
      std::memcpy(&s, rbufs[i].data(), 8);
      FillPattern(expect.data() + 8, expect.size() - 8, s);
      if (s == 0 || s >= nextSeq || std::memcmp(expect.data() + 8, rbufs[i].data() + 8, expect.size() - 8) != 0)
        Corrupt("udp reply with unknown or altered payload");
      auto it = out.find(s);
      if (it == out.end()) {
        ++late;  // already counted as lost, or a duplicate
        continue;
      }
      lat.push_back(now - it->second);
      out.erase(it);
      ++received;
      if (now < end) sendOne(now);
    }
    // Expire the oldest unanswered datagrams.
    while (orderHead < order.size()) {
      auto it = out.find(order[orderHead]);
      if (it == out.end()) {
        ++orderHead;
        continue;
      }
      if (now - it->second < timeoutNs) break;
      out.erase(it);
      ++lost;
      ++orderHead;
      if (now < end) sendOne(now);
    }
    if (orderHead > 1 << 20) {
      order.erase(order.begin(), order.begin() + static_cast<long>(orderHead));
      orderHead = 0;
    }
  }
  // Let the last window drain so that it is counted as answered or lost.
  const int64_t drainEnd = NowNs() + timeoutNs;
  while (!out.empty() && NowNs() < drainEnd) {
    pollfd pf{fd, POLLIN, 0};
    ::poll(&pf, 1, 5);
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    now = NowNs();
    for (int i = 0; i < n; ++i) {
      uint64_t s;
      std::memcpy(&s, rbufs[i].data(), 8);
      auto it = out.find(s);
      if (it == out.end()) continue;
      lat.push_back(now - it->second);
      out.erase(it);
      ++received;
    }
  }
  lost += out.size();
  double el = static_cast<double>(end - start) / 1e9;
  std::printf(
      "{\"sent\": %llu, \"received\": %llu, \"lost\": %llu, \"late\": %llu, \"loss_pct\": %.3f, \"seconds\": %.3f, "
      "\"rate\": %.1f, %s}\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(late),
      sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0, el,
      static_cast<double>(received) / el, LatencyJson(lat).c_str());
  return received == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Thousands of open connections: as many descriptors as allowed.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (argc < 2) Die("usage: loadgen echo|connrate|pingpong|bulk|hold|udp [--key value]...");
  std::string mode = argv[1];
  Args a = ParseArgs(argc, argv, 2);
  if (mode == "echo") return RunEcho(a);
  if (mode == "connrate") return RunConnRate(a);
  if (mode == "pingpong") return RunPingPong(a);
  if (mode == "udp") return RunUdp(a);
  if (mode == "bulk") return RunBulk(a);
  if (mode == "hold") return RunHold(a);
  Die("unknown mode " + mode);
}
