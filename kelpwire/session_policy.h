// The rules of a relayed TCP session, whichever engine moves its bytes (the
// splicer for two kernel sockets, ForwardConn's loops for the others):
//  - A direction that reaches the clean end of its source shuts down the
//    sending side of its destination; once both have, the session ends
//    with a clean end of both streams.
//  - Once one direction has ended, the other runs on until the half-close
//    limit passes in silence: nothing moved and nothing owed (bytes in a
//    buffer, a pipe or a write under way, or in a stream's own queues:
//    sent and not yet taken by its peer, or received and not yet read,
//    as a kernel socket's SIOCOUTQ and SIOCINQ, an SSH channel's rings tell).
//    Owed bytes are looked at again a quarter of the limit later,
//    and the silence counts from the first look that finds none.
//  - A failed read or write, or a cut of either stream, fails the session:
//    both streams are reset. Ended from outside (the owner's stop), each
//    stream whose incoming direction had not reached its end is reset, the
//    others get their clean end. At the idle limit nothing is owed, so
//    nothing is reset.
//  - Urgent bytes travel in line; a splice stops short at an urgent mark.
//  - The outcome is an error only when both directions failed for another
//    reason than a reset of their stream.
// The state is a few bytes kept inline in the engine's session, with no
// virtual call: a plain field for an engine that runs a session on one
// thread, an atomic one where its directions and watchers run on several.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace kelpwire {

// A cell of session state for an engine that runs the session on one thread.
template <class T>
struct PlainCell {
  T v;
  constexpr PlainCell(T x) : v(x) {}  // NOLINT(google-explicit-constructor)
  T load(std::memory_order = std::memory_order_seq_cst) const { return v; }
  void store(T x, std::memory_order = std::memory_order_seq_cst) { v = x; }
};

enum class DirEnd : uint8_t { kRunning, kDone, kFailed };

// What the clean end of a direction's source leads to.
enum class SourceEnd : uint8_t {
  kPassOn,     // shut the direction's destination for sending; the half-close limit starts
  kBothEnded,  // the other direction had ended cleanly too: a clean end of both
  kOver,       // the session failed already: pass nothing on
};

// How the two directions of a session stand and how it closes. Direction 0
// reads the first stream (the client's) and writes the second, 1 the
// other way: the stream that direction d writes to is the one direction
// 1 - d reads.
template <template <class> class Cell>
class BasicSessionPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  DirEnd State(int d) const { return dir_[d].load(); }
  bool Running(int d) const { return State(d) == DirEnd::kRunning; }

  // The clean end of d's source. Once the session has failed, an end read
  // from a stream may be its reset taken by the other direction's write (a
  // socket tells its error once, then reads as ended), so it is no end to
  // pass on.
  SourceEnd EndOfSource(int d) {
    dir_[d].store(DirEnd::kDone);
    if (failed_.load()) return SourceEnd::kOver;
    return dir_[1 - d].load() == DirEnd::kDone ? SourceEnd::kBothEnded : SourceEnd::kPassOn;
  }
  // A failed read or write, a reset or a cut seen in direction d.
  void Fail(int d) {
    dir_[d].store(DirEnd::kFailed);
    failed_.store(true);
  }
  // The session is ended from outside: a direction still running ends as
  // closed (true when it was running).
  bool Close(int d) {
    if (!Running(d)) return false;
    dir_[d].store(DirEnd::kFailed);
    return true;
  }
  // The half-close limit passed in silence.
  void EndIdle() { idle_.store(true); }
  bool EndedIdle() const { return idle_.load(); }

  // Whether the stream that direction into writes to closes with a reset.
  bool ResetInto(int into) const {
    if (idle_.load()) return false;
    return failed_.load() || dir_[into].load() != DirEnd::kDone;
  }

  // The half-close limit's look at the session, due now (IdleDue): owes
  // tells whether bytes are still on their way. True: the limit passed in
  // silence. Else last may start again, and IdleDue tells the next look.
  bool LookIdle(Clock::time_point now, Clock::duration limit, bool owes, Clock::time_point& last,
                Clock::time_point& checkAt) {
    if (owes) {
      owed_.store(true);
      checkAt = now + std::max<Clock::duration>(limit / 4, std::chrono::milliseconds(1));
      return false;
    }
    if (owed_.load()) {
      owed_.store(false);
      last = now;
      return false;
    }
    return true;
  }
  // When the next look is due, for a session that last moved bytes at last.
  Clock::time_point IdleDue(Clock::time_point last, Clock::duration limit, Clock::time_point checkAt) const {
    return owed_.load() ? checkAt : last + limit;
  }

 private:
  Cell<DirEnd> dir_[2] = {DirEnd::kRunning, DirEnd::kRunning};
  Cell<bool> failed_{false};
  Cell<bool> idle_{false};
  // The last look found bytes owed.
  Cell<bool> owed_{false};
};

using SessionPolicy = BasicSessionPolicy<PlainCell>;
using SharedSessionPolicy = BasicSessionPolicy<std::atomic>;

// No error when err is none or a stream reset (ErrKind::StreamReset).
std::optional<pf::Error> StripEndError(std::optional<pf::Error> err);

// The session's outcome from what ended each direction (none for a clean
// end): an error only when both failed, the two joined, the second
// stream's to the first's (direction 1's) first.
pf::Status SessionOutcome(std::optional<pf::Error> up, std::optional<pf::Error> down);

// Bytes a kernel socket holds on their way: sent and not yet taken by its
// peer, or received and not yet read here (the relay's thread may not have
// run since they came).
bool SocketOwes(int fd);

// Urgent bytes of the socket travel in line, as ordinary bytes.
void KeepUrgentInline(int fd);
// The socket's next byte is behind an urgent mark: a read stops short
// there, and a splice cannot pass it (where a FIN follows, a splice reads
// as the end there).
bool AtUrgentMark(int fd);

}  // namespace kelpwire
