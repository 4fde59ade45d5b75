// The HTTP/1.1 listener: plain HTTP with keep-alive, one task per accepted
// connection on a strand of its own (spread over the I/O threads like the
// forwarders' sessions), requests served one after another per connection,
// and a graceful shutdown with a bounded wait. It listens through the
// kernel-socket layer (kelpwire/spec/bind.h, tcp_listener.h), waiting out a
// shortage of descriptors instead of failing.
//
// A response write that makes no progress for write_stall (30 s) closes the
// connection; no time limits apply to reading or idle connections. Request
// headers are limited (1 MiB by default), and so are bodies, by path: a body
// past its path's limit is answered 413 without being read. HTTP/1.1
// requests must carry exactly one Host field (else 400). A listener on a
// loopback address answers 403, before any handler, to a request whose Host
// is not a loopback name (or the listen host) or whose Origin is not a
// loopback origin, so that pages elsewhere cannot reach it by rebinding a
// name they control.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backend/http/http.h"
#include "base/error.h"
#include "base/log.h"

namespace pf::http {

struct HttpServerOptions {
  size_t header_limit = 1 << 20;
  size_t body_limit = 1 << 20;
  // Paths (exact) whose bodies have a limit of their own.
  std::map<std::string, size_t, std::less<>> body_limits;
  // Hands handlers the body as a stream (Request::stream) instead of
  // reading it whole first; what a handler leaves unread is read and
  // discarded before the next request on the connection.
  bool stream_bodies = false;
  // How long a response write may go without progress.
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(30);
  // Called once the listener is open, with its address (tests listen on port 0).
  std::function<void(const asio::ip::tcp::endpoint&)> on_listening;
};

class HttpServer {
 public:
  // addr is "host:port"; the host is resolved when the listener opens.
  static std::shared_ptr<HttpServer> Make(asio::any_io_executor ex, std::string addr, Handler handler,
                                          log::LoggerPtr log, HttpServerOptions opt = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the listener task and returns at once. The task logs "Listen And
  // Serve on", opens the address and accepts until Shutdown. When it ends any
  // other way (the address cannot be opened, accepting fails) it logs "failed
  // to start http server". on_exit runs as its last act in every case.
  void Start(std::function<void()> on_exit);

  // Closes the listener and the idle connections at once and lets requests in
  // progress run to their end for at most `wait`; then closes the connections
  // still open, ending their requests' contexts. Responses written meanwhile
  // close their connections. Safe to call once, from any executor.
  asio::awaitable<Status> Shutdown(std::chrono::steady_clock::duration wait);

  const std::string& Addr() const;
  // Connections currently open (tests).
  size_t OpenConnections() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Shared with the listener and connection tasks, which may outlive this.
  std::shared_ptr<Impl> impl_;
};

// "ip:port", with an IPv6 address in brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace pf::http
