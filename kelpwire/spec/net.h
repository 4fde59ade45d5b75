// The byte-stream, datagram and listener interfaces that the relay client,
// the system stack, the forwarders and the splice share.
//
// Threading contract, common to every implementation:
//  - Each connection belongs to one strand (Executor()). Its socket is only
//    touched there, so a Close from any task or thread is race-free.
//  - Read, Write and friends may be awaited from any executor; they start
//    their operation on the connection's strand and complete on the caller's.
//    At most one Read and one Write are in flight at a time (a read and a
//    write may overlap). Per-operation cancellation is not supported: end a
//    pending operation with Close or a deadline.
//  - Close wakes every pending operation with the closed-connection error
//    (ErrKind::Closed) and is harmless to repeat; a repeated Close returns
//    that error. Callers may ignore Close results.
//  - Deadlines are absolute steady-clock times; TimePoint{} clears one. A
//    passed deadline fails the pending and later operations of that
//    direction with "i/o timeout" (ErrKind::Timeout) until it is moved.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "kelpwire/spec/address.h"

namespace kelpwire::spec {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class TcpConn;

// A byte stream.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte; the clean end of the stream is ErrKind::Eof.
  virtual asio::awaitable<pf::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Writes every byte or fails.
  virtual asio::awaitable<pf::Result<size_t>> Write(std::span<const uint8_t> buf) = 0;
  // Writes head then body as one unit of the stream; implementations that
  // can gather do it in one system call.
  virtual asio::awaitable<pf::Result<size_t>> Write2(std::span<const uint8_t> head, std::span<const uint8_t> body);
  // Ends the sending side after pending writes, keeping the receiving side
  // open. False when the stream cannot half-close.
  virtual bool CloseWrite() { return false; }
  virtual pf::Status Close() = 0;
  // Close, telling the peer that the stream was cut where the stream can
  // (a TCP reset); as Close elsewhere.
  virtual pf::Status Abort() { return Close(); }

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  virtual void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  // Streams without deadlines ignore these.
  virtual void SetReadDeadline(TimePoint) {}
  virtual void SetWriteDeadline(TimePoint) {}

  virtual asio::any_io_executor Executor() const = 0;

  // A watch on the stream's ends (Watch); dropping it ends the watch.
  using Watching = std::shared_ptr<void>;
  // Calls seen with the error as soon as the stream is cut (reset by its
  // peer, or lost with what carries it), without reading the stream; with
  // inputEnd also, once, with no error when the peer has ended its stream
  // (bytes before that end may still be unread); a read still sees the
  // error or the end itself. Calls come on the stream's strand or the
  // thread that saw the end and must not block. None come after Close; one
  // may still be under way while the handle is dropped. Streams that
  // cannot tell return an empty handle.
  virtual Watching Watch(std::function<void(std::optional<pf::Error>)> /*seen*/, bool /*inputEnd*/) { return {}; }

  // Bytes the stream holds on their way, as far as it can tell: written
  // here and not yet taken on toward its peer, or arrived and not yet read
  // here (kernel sockets: their queues, which the splice asks of the socket
  // itself).
  virtual bool Owed() { return false; }

  // The kernel TCP socket under this stream, when bytes written here go
  // straight to it and bytes read come straight from it (the splice fast
  // path); nullptr otherwise.
  virtual TcpConn* KernelTcp() { return nullptr; }
};
using ConnPtr = std::shared_ptr<Conn>;

// A datagram socket; addresses are UDP endpoints.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  struct Datagram {
    size_t n = 0;
    asio::ip::udp::endpoint from;
  };
  // One datagram into buf; its payload is in buf's first n bytes.
  virtual asio::awaitable<pf::Result<Datagram>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<pf::Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                                      const asio::ip::udp::endpoint& to) = 0;
  virtual pf::Status Close() = 0;
  virtual Addr LocalAddr() const = 0;

  virtual void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual void SetReadDeadline(TimePoint) {}
  virtual void SetWriteDeadline(TimePoint) {}

  virtual asio::any_io_executor Executor() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// How a listener's AcceptEach takes its connections' descriptors.
struct AcceptOptions {
  // Descriptors each connection holds, taken from the process's budget
  // (pf::DescriptorBudget) for it and held with it. While the budget has
  // them not, connections wait (in the backlog, or on the far side) and the
  // budget is asked again (5 ms, doubling to 100 ms). 0: none taken.
  size_t budgetPerConnection = 0;
  // Told each time accepting pauses so; on the accepting strand, which may
  // be one of several at once.
  std::function<void()> onBudgetShort{};
};

// An accepted kernel socket for a layer that drives it without the event
// library: non-blocking, owned by the receiver, with the addresses the
// accept knows, the I/O context the session belongs to (null off the I/O
// pool) and the hold that counts it there, with its descriptors of the
// budget, while kept.
struct RawAccepted {
  int fd = -1;
  std::optional<asio::ip::tcp::endpoint> local, remote;
  asio::io_context* ctx = nullptr;
  std::shared_ptr<void> hold;
};

// A connection as a stream, and what it holds of the budget when the
// stream does not keep that itself: keep fds as long as the stream.
struct AcceptedConn {
  ConnPtr conn;
  pf::DescriptorBudget::Hold fds;
};

// One connection that AcceptEach took, for its callback to take in one of
// its forms, once; a connection not taken is closed.
class Incoming {
 public:
  // The kernel socket itself, where the connection is one; nullopt from
  // other stacks, and the connection is still there to take as a stream.
  virtual std::optional<RawAccepted> TakeRaw() { return std::nullopt; }
  // As a stream; a null conn when it cannot be taken in (the listener then
  // waits the shortage out or fails, as its accepts would).
  virtual AcceptedConn TakeConn() = 0;

 protected:
  ~Incoming() = default;
};
using AcceptFn = std::function<void(Incoming&)>;

// A stream listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; after Close, the closed-connection error. Takes
  // nothing of the budget.
  virtual asio::awaitable<pf::Result<ConnPtr>> Accept() = 0;
  // Accepts until an accept fails, each connection's descriptors taken as
  // o says, and hands each to each, which must not block; the listener is
  // closed then, and the failure comes back (the closed-connection error
  // after Close).
  virtual asio::awaitable<pf::Error> AcceptEach(AcceptOptions o, AcceptFn each) = 0;
  // Wakes a pending Accept or AcceptEach; harmless to repeat.
  virtual pf::Status Close() = 0;
  virtual Addr Address() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// AcceptEach for a listener whose connections come one at a time from its
// Accept, on the caller's executor: each connection's descriptors are taken
// before its Accept; ended (the listener's Close ends it) ends a pause.
asio::awaitable<pf::Error> AcceptEachOf(Listener& l, pf::Context ended, AcceptOptions o, AcceptFn each);
// The next pause of accepts while the budget is short, after last (0 at
// the first): 5 ms, doubling to 100 ms.
std::chrono::milliseconds NextBudgetPause(std::chrono::milliseconds last);

// A network stack. The context bounds the operation (dial, handshake); an
// established connection no longer depends on it unless stated otherwise.
// New connections belong to the calling coroutine's strand when it runs on
// one (so a session's sockets share a strand), else to a new strand.
class Netstack {
 public:
  virtual ~Netstack() = default;
  virtual asio::awaitable<pf::Result<ConnPtr>> DialContext(pf::Context ctx, std::string network,
                                                           std::string address) = 0;
  virtual asio::awaitable<pf::Result<ListenerPtr>> Listen(pf::Context ctx, std::string network,
                                                          std::string address) = 0;
  virtual asio::awaitable<pf::Result<PacketConnPtr>> ListenPacket(pf::Context ctx, std::string network,
                                                                  std::string address) = 0;
};
using NetstackPtr = std::shared_ptr<Netstack>;

// ex itself when it is a strand, else a new strand on ex.
asio::any_io_executor StrandFor(const asio::any_io_executor& ex);
// A new strand on the executor under ex; on the next of the pool's contexts
// when ex is on one of a live IoPool's.
asio::any_io_executor NewStrand(const asio::any_io_executor& ex);
// NewStrand for a session: on the pool's least-loaded context, counted there
// while hold lives (hold is empty when ex is not on a pool).
asio::any_io_executor NewSessionStrand(const asio::any_io_executor& ex, std::shared_ptr<void>& hold);
// A new strand for a session on the very context of ex, counted there like
// NewSessionStrand's: for a session that stays on the thread that took it.
asio::any_io_executor SessionStrandHere(const asio::any_io_executor& ex, std::shared_ptr<void>& hold);
// A new strand on each of the live pool's contexts when ex is on one of
// them, else one new strand on ex's.
std::vector<asio::any_io_executor> StrandPerThread(const asio::any_io_executor& ex);

// Fills buf completely: a stream that ends before the first byte gives the
// end-of-stream error, one that ends later ErrUnexpectedEOF().
asio::awaitable<pf::Status> ReadFull(Conn& c, std::span<uint8_t> buf);

}  // namespace kelpwire::spec
