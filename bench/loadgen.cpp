// Load generator and echo server of the forwarding benchmark.
//
//   loadgen echo --tcp PORT --udp PORT [--threads N]
//   loadgen connrate --target HOST:PORT [--clients 32] [--seconds 3] [--size 64]
//   loadgen pingpong --target HOST:PORT [--count 20000] [--size 64]
//   loadgen udp --target HOST:PORT [--inflight 64] [--seconds 3] [--size 64] [--timeout-ms 200]
//
// Every client mode prints one JSON object on standard output and checks
// every reply byte for byte: a forwarder that loses, reorders or corrupts
// bytes of a stream fails the run (exit status 2) instead of scoring. UDP
// datagrams may be lost (that is counted), but a reply must carry a sequence
// number that was sent and the payload that was sent with it.
//
// Plain POSIX sockets and threads, so that the load costs as little as
// possible and is the same for every forwarder.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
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

// ---------------------------------------------------------------- echo server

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

// One epoll loop per thread, each with its own SO_REUSEPORT listener. A
// connection echoes what it reads; bytes the peer is not taking yet wait in
// the connection's buffer and reading pauses until they are gone.
void TcpEchoLoop(uint16_t port) {
  int lfd = ListenTcp(port);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct ConnState {
    std::vector<uint8_t> pending;
    size_t off = 0;
  };
  std::unordered_map<int, ConnState> conns;
  std::vector<uint8_t> buf(64 * 1024);
  epoll_event events[256];
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          SetNoDelay(c);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      ConnState& st = it->second;
      bool dead = false;
      if (st.off < st.pending.size()) {  // flush first
        ssize_t w = ::send(fd, st.pending.data() + st.off, st.pending.size() - st.off, MSG_NOSIGNAL);
        if (w > 0)
          st.off += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN)
          dead = true;
        if (!dead && st.off == st.pending.size()) {
          st.pending.clear();
          st.off = 0;
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
        }
        if (dead) drop(fd);
        continue;
      }
      for (int rounds = 0; rounds < 16 && !dead; ++rounds) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r == 0) {
          dead = true;
          break;
        }
        if (r < 0) {
          if (errno != EAGAIN && errno != EINTR) dead = true;
          break;
        }
        ssize_t w = ::send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          dead = true;
          break;
        }
        size_t sent = w < 0 ? 0 : static_cast<size_t>(w);
        if (sent < static_cast<size_t>(r)) {
          st.pending.assign(buf.data() + sent, buf.data() + r);
          st.off = 0;
          epoll_event cev{};
          cev.events = EPOLLOUT | EPOLLRDHUP;
          cev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
          break;
        }
        if (static_cast<size_t>(r) < buf.size()) break;
      }
      if (dead) drop(fd);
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
  long tcp = a.Int("tcp", 0), udp = a.Int("udp", 0), threads = a.Int("threads", 2);
  std::vector<std::thread> ts;
  if (tcp)
    for (long i = 0; i < threads; ++i) ts.emplace_back(TcpEchoLoop, static_cast<uint16_t>(tcp));
  if (udp) ts.emplace_back(UdpEchoLoop, static_cast<uint16_t>(udp));
  if (ts.empty()) Die("echo needs --tcp or --udp");
  std::fprintf(stderr, "loadgen: echo ready\n");
  for (auto& t : ts) t.join();
  return 0;
}

// ---------------------------------------------------------------- connrate

// Each client opens a connection, sends one request, reads the whole reply
// and closes, as fast as it can, until the time is up. Latency is the whole
// cycle from socket() to the last reply byte.
int RunConnRate(const Args& a) {
  sockaddr_in target = ParseTarget(a.Get("target"));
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
        int rr = ok ? ReadAll(fd, rep.data(), rep.size()) : -1;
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
  if (corrupt.load()) Corrupt("a connection's reply differs from its request");
  std::vector<int64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  size_t n = all.size();
  std::printf("{\"conns\": %zu, \"failures\": %ld, \"seconds\": %.3f, \"rate\": %.1f, %s}\n", n, failures.load(), el,
              static_cast<double>(n) / el, LatencyJson(all).c_str());
  return n == 0 ? 1 : 0;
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
  if (argc < 2) Die("usage: loadgen echo|connrate|pingpong|udp [--key value]...");
  std::string mode = argv[1];
  Args a = ParseArgs(argc, argv, 2);
  if (mode == "echo") return RunEcho(a);
  if (mode == "connrate") return RunConnRate(a);
  if (mode == "pingpong") return RunPingPong(a);
  if (mode == "udp") return RunUdp(a);
  Die("unknown mode " + mode);
}
