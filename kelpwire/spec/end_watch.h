// The ends of kernel sockets, seen as they happen and without reading them:
// one epoll set per I/O context, nested in its reactor and made when first
// used, in which a watched socket is registered edge-triggered for its
// peer's end (EPOLLRDHUP), errors and hang-ups only. Bytes or urgent data
// waiting unread never wake it, so a watch costs nothing while a session
// moves bytes and cannot spin on a condition nobody clears.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>

namespace kelpwire::spec {

class EndWatch {
 public:
  // Called with the socket's events, on one of the context's threads.
  using Fn = std::function<void(uint32_t events)>;

  // Watches fd in the set of ex's context; fn is called each time the
  // socket's state changes, and at once when its peer has already ended or
  // it has failed. The caller keeps fd open until Remove (a closed
  // descriptor leaves the set by itself). 0 when the set cannot be had.
  static uint64_t Add(const boost::asio::any_io_executor& ex, int fd, Fn fn);
  // Ends the calls for id (ex on the same context); fd (-1 once closed)
  // leaves the set. A call under way on another thread may still finish.
  static void Remove(const boost::asio::any_io_executor& ex, uint64_t id, int fd);
};

}  // namespace kelpwire::spec
