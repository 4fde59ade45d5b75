// The system's TCP listener, the one every kernel listening socket of the
// process goes through (the system stack, the forwarders' exports, the HTTP
// server).
//
// Accepting on the listener's own strand (where ListenTcp puts the socket
// when called from a strand) is the fast path: one accept4 per connection,
// no hop to another thread and back. Accepted connections get strands of
// their own, spread over the I/O threads as sessions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelpwire/spec/net.h"

namespace kelpwire::spec {

class TcpListener final : public Listener {
 public:
  struct Options {
    // Accepts that fail for want of descriptors or memory (EMFILE, ENFILE,
    // ENOBUFS, ENOMEM, ENOSPC) are retried after a pause (5 ms, doubling to
    // 1 s) instead of failing the accept: the listener outlives a shortage
    // without a word per attempt. A connection that the reactor cannot take
    // in for want of memory is closed, and the shortage waited out alike.
    bool waitOutExhaustion = false;
    // When not empty, the listener keeps one descriptor in reserve: at a
    // shortage of descriptors it gives it up to accept the next connection,
    // writes this to it and closes it, then takes the reserve back. Clients
    // then hear of the shortage instead of waiting in the backlog.
    std::string exhaustedReply{};
    // Kept as long as the listener: what its own sockets hold of the budget.
    std::shared_ptr<void> keep{};
  };

  // a is bound and listening, its executor a strand; accepted connections
  // get their strands from io.
  TcpListener(asio::ip::tcp::acceptor a, asio::any_io_executor io);
  TcpListener(asio::ip::tcp::acceptor a, asio::any_io_executor io, Options opt);
  // Over the sockets of one address that share its connections
  // (ListenTcpShared), each on a strand of its own thread; with more than
  // one, accepted connections stay on the thread that accepted them.
  TcpListener(std::vector<asio::ip::tcp::acceptor> as, asio::any_io_executor io, Options opt);
  ~TcpListener() override;

  // Of the first socket only: a listener of several is served by AcceptEach.
  asio::awaitable<pf::Result<ConnPtr>> Accept() override;
  // Accepts on every socket at once, each on its own strand, and hands each
  // connection to each there, until an accept fails; the listener is closed
  // then, and the failure comes back when every socket has stopped (the
  // first that is not Closed, if any). A connection's descriptors are taken
  // before its accept4, so while the budget is short it waits in the
  // backlog. Taken raw, a connection belongs to the I/O context it names:
  // with several sockets the accepting one while the threads are about
  // even, else the least loaded. Taken as a stream, it stays on the
  // accepting thread with several sockets, and is spread over the threads
  // with one.
  asio::awaitable<pf::Error> AcceptEach(AcceptOptions o, AcceptFn each) override;

  // An accepted socket for a layer that drives it itself: on a strand of
  // its own, with the addresses the accept already knows and the hold that
  // counts it as a session on its thread while kept.
  struct Accepted {
    asio::ip::tcp::socket sock;
    std::optional<asio::ip::tcp::endpoint> local, remote;
    std::shared_ptr<void> hold;
  };
  asio::awaitable<pf::Result<Accepted>> AcceptSocket();

  // Takes the socket out of the listening state at once, from any thread:
  // the port is free for the next bind (with SO_REUSEADDR) when this
  // returns, while the descriptor itself is closed on the listener's strand.
  pf::Status Close() override;
  Addr Address() const override { return addr_; }
  // The bound endpoint (port 0 turned into the port given).
  const asio::ip::tcp::endpoint& Endpoint() const { return ep_; }

  struct State;

 private:
  void init(std::vector<asio::ip::tcp::acceptor> as, asio::any_io_executor io, Options opt);
  std::shared_ptr<State> st_;  // the first of shards_
  std::vector<std::shared_ptr<State>> shards_;
  asio::ip::tcp::endpoint ep_;
  Addr addr_;
};

}  // namespace kelpwire::spec
