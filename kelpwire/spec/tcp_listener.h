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
    // Descriptors each connection holds, taken from the process's budget
    // (pf::DescriptorBudget) before it is accepted and held with it. While
    // the budget has them not, connections wait in the backlog and the
    // budget is asked again (5 ms, doubling to 100 ms). 0: none taken.
    size_t budgetPerConnection = 0;
    // Told each time accepting pauses so; on the listener's strand.
    std::function<void()> onBudgetShort{};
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
  size_t Sockets() const { return shards_.size(); }
  TcpListener* KernelTcp() override { return this; }
  // Accepts on every socket at once, each on its own strand, and hands each
  // connection to onConn there, until an accept fails; the listener is
  // closed then, and the failure comes back when every socket has stopped
  // (the first that is not Closed, if any).
  asio::awaitable<pf::Error> AcceptEach(std::function<void(ConnPtr)> onConn);

  // An accepted descriptor for a layer that drives it without the event
  // library: non-blocking, owned by the receiver, with the addresses the
  // accept knows, the I/O context the session belongs to (with several
  // sockets the accepting one while the threads are about even, else the
  // least loaded; null off the I/O pool) and the hold that counts it there
  // while kept.
  struct RawAccepted {
    int fd = -1;
    std::optional<asio::ip::tcp::endpoint> local, remote;
    asio::io_context* ctx = nullptr;
    std::shared_ptr<void> hold;
  };
  // AcceptEach for descriptors.
  asio::awaitable<pf::Error> AcceptEachRaw(std::function<void(RawAccepted)> onRaw);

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
  asio::awaitable<pf::Error> acceptEach(std::function<void(ConnPtr)> onConn, std::function<void(RawAccepted)> onRaw);
  std::shared_ptr<State> st_;  // the first of shards_
  std::vector<std::shared_ptr<State>> shards_;
  asio::ip::tcp::endpoint ep_;
  Addr addr_;
};

}  // namespace kelpwire::spec
