// The forwarder of one UDP rule: binds the rule's single-port export (on the
// box, or on a user's device through the relay), relays every datagram to the
// target through a route of its own per client, sends the target's replies
// back to that client, sweeps idle routes and keeps rebinding a failed
// export with a growing wait.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/forward/forwarder.h"
#include "backend/forward/udp_listener.h"
#include "backend/forward/util.h"
#include "base/async_mutex.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "kelpwire/forward.h"
#include "kelpwire/spec/net.h"
#include "kelpwire/spec/system.h"

namespace pf::forward {

using namespace std::chrono_literals;

// Largest datagram relayed in either direction.
using kelpwire::UDPBufSize;

struct UDPOptions {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds listenerRetryDelay = 2s;  // after the first failed bind; doubles
  std::chrono::milliseconds listenerRetryMax = 180s;  // cap of the doubling
  std::chrono::milliseconds readErrorPause = 5s;      // after a listener read error
  std::chrono::milliseconds routeReadLimit = 180s;    // each wait for a target reply
  std::chrono::milliseconds sweepPeriod = 60s;
  std::chrono::milliseconds idleLimit = 120s;  // a route idle for longer is swept
  // Datagrams a client may send while its route is still being opened;
  // later ones are dropped until the route stands.
  size_t maxPendingDatagrams = 64;
  // Tests: the clock of route activity (empty: the steady clock) and the
  // sleeper of the bind and read-error waits (empty: a timer that Stop ends).
  std::function<Clock::time_point()> now;
  Sleeper sleep;
};

class UDPForwarder;
// (record, pretest, reporter, options). Without pretest no network work and
// no failure; the route sweeper starts at once. With pretest the export is
// bound once and released before this returns, and its error returned
// unchanged. Blocks for the pretest: never call it with pretest from a
// thread of env.io.
Result<std::shared_ptr<UDPForwarder>> NewUDPForwarder(const Env& env, RecordPtr rec, bool pretest,
                                                      StatusReporter reporter, UDPOptions opts = {});

class UDPForwarder final : public Forwarder, public std::enable_shared_from_this<UDPForwarder> {
 public:
  using Clock = UDPOptions::Clock;

  UDPForwarder(Env env, UDPOptions opts, RecordPtr rec, StatusReporter reporter);
  ~UDPForwarder() override;

  void Start() override;
  // Also closes every route: nothing of a stopped forwarder carries traffic.
  void Stop() override;
  // Not to be read while UpdateTarget runs.
  const RecordPtr& Record() const override { return rec_; }
  // Takes the new record and a new unbound listener; routes stay, new
  // datagrams go to the new target. The registry replaces forwarders instead.
  void UpdateTarget(RecordPtr rec);

  // One pass of the route sweeper (tests drive it with their clock).
  void SweepStaleRoutes();
  size_t RouteCount() const;

 private:
  friend Result<std::shared_ptr<UDPForwarder>> NewUDPForwarder(const Env&, RecordPtr, bool, StatusReporter, UDPOptions);

  // What every datagram of the rule needs of its target, worked out once
  // per record.
  struct RouteTarget {
    std::string netType;
    std::string dialAddr;
    std::string key;  // "<net type>:<dial address>"
    size_t keyHash = 0;
    std::optional<model::TargetNodrelItem> nodrel;
    std::optional<Error> nodrelErr;
    log::Fields ruleFields;
  };
  using TargetPtr = std::shared_ptr<const RouteTarget>;

  // A route per client and target, so replies go back to the client whose
  // datagram opened it.
  struct RouteKey {
    TargetPtr target;
    boost::asio::ip::udp::endpoint client;
    bool operator==(const RouteKey& o) const {
      return client == o.client && (target == o.target || target->key == o.target->key);
    }
  };
  struct RouteKeyHash {
    size_t operator()(const RouteKey& k) const;
  };
  struct RouteEntry {
    RouteKey key;
    std::string clientText;
    std::atomic<int64_t> lastActive{0};  // Clock ticks
    Clock::time_point openedAt;
    Context dialCtx;  // ends a dial of a route dropped before it opened
    // Under routesMu_: until open, datagrams queue here; once open, conn is
    // written to directly.
    bool open = false;
    std::deque<std::vector<uint8_t>> pending;
    kelpwire::spec::ConnPtr conn;
    kelpwire::spec::UdpConn* kernel = nullptr;  // conn, when a kernel socket
    DescriptorBudget::Hold fds;                 // conn's socket, of the process's budget
  };
  using EntryPtr = std::shared_ptr<RouteEntry>;

  static TargetPtr makeTarget(const model::ForwardItem& f);
  Clock::time_point now() const;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d);
  void report(std::string_view status, std::string_view message, bool markError);
  void reportBindFailure(const Error& e);
  std::shared_ptr<UDPListener> currentListener();
  TargetPtr currentTarget();
  log::Fields logFields(const log::Fields& extra = {});
  log::Fields routeLogFields(const RouteTarget& t, std::string_view target, std::string_view client,
                             const log::Fields& extra = {}) const;

  boost::asio::awaitable<void> readLoop();
  // One datagram of a socket that is not the system's own (a relayed
  // export) into buf, allocated on first use, and on to its route.
  boost::asio::awaitable<std::optional<Error>> readRelayed(kelpwire::spec::PacketConn& p,
                                                           std::unique_ptr<uint8_t[]>& buf);
  // After a failed bind: the log line, the state, the wait, which doubles
  // for the next failure.
  boost::asio::awaitable<void> bindFailed(const Error& e, std::chrono::milliseconds& wait);
  // After a failed read: a socket that ended is rebound at once, any other
  // failure after a pause.
  boost::asio::awaitable<void> readFailed(const Error& e);
  // The first n datagrams of the thread's receive slots, to their routes.
  boost::asio::awaitable<void> forwardBatch(size_t n);
  // Datagrams of one client sent to its open route without waiting: how
  // many were taken (0: none, the awaited path decides).
  size_t sendRun(const TargetPtr& target, std::span<const kelpwire::spec::UdpConn::Msg> run);
  // The datagram of an open route sent at once; false: handleDatagram's turn.
  bool forwardFast(std::span<const uint8_t> payload, const boost::asio::ip::udp::endpoint& from);
  boost::asio::awaitable<void> handleDatagram(std::span<const uint8_t> payload,
                                              const boost::asio::ip::udp::endpoint& from);
  boost::asio::awaitable<void> openRoute(EntryPtr e);
  boost::asio::awaitable<Result<kelpwire::spec::ConnPtr>> dialRoute(const EntryPtr& e);
  boost::asio::awaitable<void> listenFromTarget(EntryPtr e);
  // listenFromTarget for a system socket: replies in batches.
  boost::asio::awaitable<void> relayKernelReplies(EntryPtr e);
  // The route ends on a failed read, logged unless it is a close, an end or
  // the read limit.
  void endOnReadError(const EntryPtr& e, const Error& err);
  // The listener a reply of e goes out on, after marking e active; null
  // (and e closed) when e is no longer the route or the rule has stopped.
  std::shared_ptr<UDPListener> replyListener(const EntryPtr& e);
  // One reply through the awaited path; false (and e closed) on failure.
  boost::asio::awaitable<bool> sendReply(const EntryPtr& e, std::shared_ptr<UDPListener> l,
                                         std::span<const uint8_t> reply);
  void writeFailed(const EntryPtr& e, const Error& err);
  // Removes e from the table when it is still the entry under its key.
  bool removeRoute(const EntryPtr& e);
  void closeRoute(const EntryPtr& e);
  void startRouteCleaner();

  Env env_;
  UDPOptions opts_;
  RecordPtr rec_;
  StatusReporter reporter_;
  log::LoggerPtr log_;  // "UDP"
  Context quit_;        // ended once by Stop
  // Of the reading task and of every socket the listeners bind, so the
  // reading task closes its socket inline.
  boost::asio::any_io_executor strand_;
  std::atomic<bool> startOnce_{false}, stopOnce_{false};

  std::shared_mutex mu_;  // guards listener_, rec_ (its replacement) and target_
  std::shared_ptr<UDPListener> listener_;
  TargetPtr target_;
  std::mutex updateMu_;  // serialises UpdateTarget

  std::mutex reportMu_;  // a report never follows "stopped"
  bool stopped_ = false;

  ShedLog shed_;  // datagrams dropped for want of descriptors
  // The rule's part of the forwarders' name lookups.
  const kelpwire::spec::LookupSharePtr lookups_ = std::make_shared<kelpwire::spec::LookupShare>();
  mutable std::mutex routesMu_;
  bool routesClosed_ = false;  // set by Stop: no route is added after it
  size_t routeLimit_;          // routes at most; the least recently used ends first
  std::unordered_map<RouteKey, EntryPtr, RouteKeyHash> routes_;
};

}  // namespace pf::forward
