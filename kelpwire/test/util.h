// Test helpers: a small I/O pool and a way to run a coroutine to its end.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelpwire/spec/net.h"

namespace kelpwire::test {

namespace asio = boost::asio;

// All threads run one io_context, so handlers of different coroutines may run at the same time
// unless they share a strand. Declaration order matters: th_ comes last, so the context and its
// guard exist before the constructor starts a thread.
class IoPool {
 public:
  explicit IoPool(int threads = 4) {
    for (int i = 0; i < threads; ++i) th_.emplace_back([this] { ioc_.run(); });
  }
  ~IoPool() {
    guard_.reset();
    // Makes run() return even with operations pending, so an echo server that loops forever cannot
    // hold up the join. Coroutines still suspended are destroyed with ioc_, after the threads have
    // ended.
    ioc_.stop();
    for (auto& t : th_) t.join();
  }
  asio::io_context& ioc() { return ioc_; }
  asio::any_io_executor ex() { return ioc_.get_executor(); }
  asio::any_io_executor strand() { return asio::make_strand(ioc_); }

  // Runs the coroutine on a new strand and waits for its result.
  template <class T>
  T Run(asio::awaitable<T> a) {
    // Blocks the calling thread; an exception thrown in the coroutine comes out of get(). Called
    // from a pool thread it takes that thread out of service, and with a pool of one it never
    // returns.
    return asio::co_spawn(strand(), std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> th_;
};

// Echo servers on 127.0.0.1 that live as long as the pool runs.
inline uint16_t StartTcpEcho(IoPool& pool) {
  using tcp = asio::ip::tcp;
  // Port 0 lets the system pick a free port, which the function returns. The constructor also
  // binds and listens, so a client can connect before the first accept runs.
  auto acc = std::make_shared<tcp::acceptor>(pool.ioc(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      pool.ioc(),
      [acc]() -> asio::awaitable<void> {
        for (;;) {
          auto s = std::make_shared<tcp::socket>(co_await acc->async_accept(asio::use_awaitable));
          // Each connection gets its own coroutine, so a slow client does not delay the next
          // accept. A read at end of stream throws, which ends the coroutine and closes the socket
          // with the last reference to s; detached drops the exception.
          asio::co_spawn(
              acc->get_executor(),
              [s]() -> asio::awaitable<void> {
                std::vector<char> buf(65536);
                for (;;) {
                  size_t n = co_await s->async_read_some(asio::buffer(buf), asio::use_awaitable);
                  co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::use_awaitable);
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  return acc->local_endpoint().port();
}

inline uint16_t StartUdpEcho(IoPool& pool) {
  using udp = asio::ip::udp;
  auto s = std::make_shared<udp::socket>(pool.ioc(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      pool.ioc(),
      [s]() -> asio::awaitable<void> {
        std::vector<char> buf(65536);
        for (;;) {
          udp::endpoint from;
          size_t n = co_await s->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
          co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
        }
      },
      asio::detached);
  return s->local_endpoint().port();
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Reads until the end of the stream (or an error) and returns what came.
inline asio::awaitable<std::string> ReadAll(spec::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// An in-memory stream for wire-format tables: reads come from a fixed byte
// string (in chunks of at most chunk bytes), writes are recorded.
class MemConn final : public spec::Conn {
 public:
  MemConn(asio::any_io_executor ex, std::string in, size_t chunk = SIZE_MAX)
      : ex_(std::move(ex)), in_(std::move(in)), chunk_(chunk) {}
  asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return pf::Fail(pf::Error::Closed());
    if (pos_ == in_.size()) co_return pf::Fail(pf::Error::Eof());
    // The smallest limit wins: with 7 bytes of input, chunk_ 4 and a 5-byte buffer, the reads give
    // 4, then 3, then Eof. A chunk_ of 0 would give zero-byte reads without end.
    size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return pf::Fail(pf::Error::Closed());
    // One entry per call, so a test can check how output was split as well as its content.
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  pf::Status Close() override {
    if (closed_) return pf::Fail(pf::Error::Closed());
    closed_ = true;
    return {};
  }
  spec::Addr LocalAddr() const override { return {"mem", "local"}; }
  spec::Addr RemoteAddr() const override { return {"mem", "remote"}; }
  asio::any_io_executor Executor() const override { return ex_; }

  size_t Consumed() const { return pos_; }
  std::string Written() const {
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;

 private:
  asio::any_io_executor ex_;
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 as an index.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string Unhex(std::string_view h) {
  std::string out;
  // The high digit waiting for its partner, or -1 for none. Other characters are skipped without
  // clearing it, so "0A 1F" and "0 A1F" give the same two bytes, and an odd last digit is dropped.
  int v = -1;
  for (char c : h) {
    int x = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (x < 0) continue;
    if (v < 0) {
      v = x;
    } else {
      out += static_cast<char>(v * 16 + x);
      v = -1;
    }
  }
  return out;
}

}  // namespace kelpwire::test
