// Plain blocking sockets for the forwarder tests: echo targets, clients and
// ports held by another owner.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/test/wait.h"

namespace pf::forward::test {

inline sockaddr_in Sin(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listening socket without SO_REUSEADDR; port 0 lets the kernel choose;
// with reusePort one that others of the same user may join. Returns -1 when
// the address is taken.
inline int ListenOn(const std::string& ip, uint16_t port, bool reusePort = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto a = Sin(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Free for a listener that, like ours, sets SO_REUSEADDR (sessions that
// just ended may keep the port in TIME_WAIT).
inline bool Bindable(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Sin(ip, port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range, from which it picks the
// local ports of connects and of binds to port 0.
inline int EphemeralLow() {
  int lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return lo;
}

// count consecutive ports free on every ip. Drawn below the ephemeral range:
// a port the kernel chose for us would be free to it too, so any other
// test's connect could take it before the rule binds it.
inline uint16_t FreePorts(const std::vector<std::string>& ips, int count = 1) {
  static std::mt19937 rng(std::random_device{}());
  const int lo = 10000, hi = EphemeralLow() - count;
  for (int tries = 0; tries < 500; ++tries) {
    int p = 0;
    if (hi > lo) {
      p = std::uniform_int_distribution<int>(lo, hi)(rng);
    } else {  // no room below the range: the kernel's choice
      int fd = ListenOn(ips.front(), 0);
      if (fd < 0) return 0;
      p = PortOf(fd);
      ::close(fd);
    }
    if (p + count - 1 > 65535) continue;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i)
      for (const auto& ip : ips) ok = ok && Bindable(ip, static_cast<uint16_t>(p + i));
    if (ok) return static_cast<uint16_t>(p);
  }
  return 0;
}

// Echoes every connection, each reply prefixed with the listening port so a
// test sees which port a session reached.
class EchoServer {
 public:
  explicit EchoServer(const std::string& ip = "127.0.0.1", uint16_t port = 0) {
    fd_ = ListenOn(ip, port);
    port_ = fd_ < 0 ? 0 : PortOf(fd_);
    if (fd_ >= 0) th_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        std::string prefix = std::to_string(port_) + ":";
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          std::string out = prefix + std::string(buf, static_cast<size_t>(n));
          if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::shutdown(c, SHUT_WR);
      });
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread th_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

class Client {
 public:
  // ip is IPv4 dotted or IPv6 text.
  Client(const std::string& ip, uint16_t port) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A loaded machine may take long; the limit only ends a broken test.
    timeval tv{static_cast<time_t>(pf::test::kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      auto a = Sin(ip, port);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Ends the sending side; a send blocked in another thread fails.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until n bytes arrived, the stream ended or the read limit passed.
  std::string Recv(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // How the peer ended the stream: a clean end, a reset, or not at all (a
  // byte came, or the patience of a test ran out).
  enum class End { Clean, Reset, None };
  End Ending() {
    pollfd p{fd_, POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(pf::test::kPatience);
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return End::None;
    char c;
    ssize_t r = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    if (r == 0) return End::Clean;
    if (r < 0 && errno == ECONNRESET) return End::Reset;
    return End::None;
  }
  friend void PrintTo(End e, std::ostream* os) {
    *os << (e == End::Clean ? "a clean end" : e == End::Reset ? "a reset" : "no end");
  }
  // Sends s and returns the reply of the echo target.
  std::string RoundTrip(const std::string& s, size_t prefixLen) {
    if (!Send(s)) return "<send failed>";
    return Recv(s.size() + prefixLen);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace pf::forward::test
