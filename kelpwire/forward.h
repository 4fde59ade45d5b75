// The two-way splice that joins every relayed TCP connection, and the buffer
// sizes the forwarders use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "kelpwire/session_policy.h"
#include "kelpwire/spec/net.h"

namespace kelpwire {

// Per-direction copy buffer of a stream splice.
inline constexpr size_t TCPBufSize = 2048;
// The largest UDP payload in one IPv4 datagram (65535 - 20 - 8).
inline constexpr size_t UDPBufSize = 65507;

// How long the other direction may stay silent once one direction has
// ended.
inline constexpr std::chrono::milliseconds kHalfCloseIdle = std::chrono::seconds(60);

// What a splice moved and how it ended, for its caller's log line.
struct ForwardStats {
  uint64_t up = 0;    // c1 -> c2
  uint64_t down = 0;  // c2 -> c1
  bool idleEnd = false;
};

// Copies c2 -> c1 and c1 -> c2 until both directions end, then closes both.
//  - A direction that reaches the clean end of its source shuts down the
//    sending side of its destination (when the destination cannot
//    half-close, both streams are closed) and the other direction runs on
//    until halfCloseIdle of silence: no byte read or written and none owed
//    (a write under way, bytes in a pipe, a kernel socket's queue not yet
//    taken by its peer, or what a stream says it holds: Conn::Owed); then
//    both streams are closed. While neither
//    direction has ended there is no idle limit.
//  - Any other end of a direction closes both streams with Abort (a reset
//    for a kernel socket), which ends the other. A cut of either stream
//    (a reset, a lost SSH connection: what Conn::Watch tells) is seen at
//    once, also while the other direction waits on its destination. The
//    end of ctx closes both,
//    aborting each stream whose incoming direction was cut. Urgent bytes of
//    kernel sockets travel in line.
// Returns an error only when both directions failed: the two joined, the
// c2 -> c1 error first; a stream reset (ErrKind::StreamReset) counts as a clean
// end. bufsize 0 means 2048. When both streams are kernel TCP sockets on one
// strand the bytes move through a pipe with splice(2) and never reach user
// space; otherwise each direction has one buffer of bufsize for the call.
// To get the fast path, run the session on c1->Executor() and dial c2 from
// there: new connections join the calling coroutine's strand.
boost::asio::awaitable<pf::Status> ForwardConn(pf::Context ctx, size_t bufsize, spec::ConnPtr c1, spec::ConnPtr c2,
                                               std::chrono::milliseconds halfCloseIdle = kHalfCloseIdle,
                                               ForwardStats* stats = nullptr);

}  // namespace kelpwire
