// Relays between an accepted kernel TCP socket and the target it dials, on
// the I/O thread that holds the session, without a coroutine, strand or
// timer per session: each thread keeps one epoll set of its own (nested in
// its context's) in which both sockets of a session are registered once,
// edge-triggered, for every event they can have. A session then costs a few
// hundred bytes while it waits, and a short exchange pays for no readiness
// change, speculative read or connect check beyond what the bytes need.
//
// How it ends is what ForwardConn does for two kernel sockets, but every
// byte is copied through the thread's buffer, bulk too (no splice(2): see
// kBuf in splicer.cpp). A direction that reaches the end of its source
// shuts down the sending side of its destination, and the other runs on
// until it too ends or stays silent for halfCloseIdle: nothing moved and
// nothing owed, in a buffer or a socket's queue.
// A failed read or write, or a reset of either side (seen at once, also
// while the other direction waits), resets both; the owner's stop resets
// each side whose stream is cut. Urgent bytes travel in line.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelpwire {

namespace detail {
struct SpliceSession;
}

// A session as its owner sees it, for log lines.
class SpliceView {
 public:
  explicit SpliceView(const detail::SpliceSession& s) : s_(s) {}
  // "host:port" texts; empty when unknown.
  std::string ClientAddr() const;
  std::string LocalAddr() const;
  // The target's address once connected, else the one being dialled.
  std::string TargetAddr() const;
  // Bytes passed on, client to target and target to client.
  uint64_t BytesUp() const;
  uint64_t BytesDown() const;
  // Ended by the half-close limit: one side had ended, and the other moved
  // nothing and was owed nothing for the whole limit.
  bool EndedIdle() const;

 private:
  const detail::SpliceSession& s_;
};

// What the owner of a group hears of its sessions, on the session's thread.
// Calls must not block.
class SpliceOwner {
 public:
  virtual ~SpliceOwner() = default;
  // No target address could be reached; the client is closed after this.
  virtual void DialFailed(const SpliceView& s, const pf::Error& err) = 0;
  virtual void Established(const SpliceView& s) = 0;
  // The group's Close ends this session (Ended follows).
  virtual void Closing(const SpliceView& s) = 0;
  // The relay ended: an error only when both directions failed, the
  // target-to-client one first (ForwardConn's outcome).
  virtual void Ended(const SpliceView& s, const pf::Status& st) = 0;
};

// The sessions of one owner (a rule's listener), spread over the I/O
// threads of a pool. Each session holds the group, and the group its owner.
class SpliceGroup : public std::enable_shared_from_this<SpliceGroup> {
 public:
  // io: an executor of the live I/O pool (Usable).
  SpliceGroup(const boost::asio::any_io_executor& io, std::shared_ptr<SpliceOwner> owner,
              std::chrono::milliseconds halfCloseIdle);

  // True when io is on the live I/O pool, whose contexts each run on one
  // thread: the only place sessions can run.
  static bool Usable(const boost::asio::any_io_executor& io);

  // Relays client (an accepted non-blocking socket, now the session's) to
  // the first of targets that accepts a connection, on ctx's thread (ctx
  // must be one of the pool's; called from any thread). hold is kept as
  // long as the session. After Close, the client is closed at once.
  void Start(boost::asio::io_context& ctx, int client, std::optional<boost::asio::ip::tcp::endpoint> local,
             std::optional<boost::asio::ip::tcp::endpoint> remote,
             std::shared_ptr<const std::vector<boost::asio::ip::tcp::endpoint>> targets, std::shared_ptr<void> hold);

  // Ends every session of the group, each with Closing then Ended, and
  // refuses later ones; from any thread, harmless to repeat.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  SpliceOwner& Owner() const { return *owner_; }
  std::chrono::milliseconds HalfCloseIdle() const { return halfCloseIdle_; }

 private:
  std::shared_ptr<SpliceOwner> owner_;
  std::chrono::milliseconds halfCloseIdle_;
  std::vector<boost::asio::io_context*> ctxs_;
  std::atomic<bool> closed_{false};
};

}  // namespace kelpwire
