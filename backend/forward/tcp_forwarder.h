// The forwarder of one TCP rule: binds the rule's export (one port or every
// port of a range) where the export names it, keeps retrying, reports the
// rule's runtime state and joins every accepted client to the target.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/forward/forwarder.h"
#include "backend/forward/util.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/net.h"

namespace kelpwire {
class SpliceGroup;
}

namespace pf::forward {

class TCPForwarder;
Result<std::shared_ptr<TCPForwarder>> NewTCPForward(const Env& env, RecordPtr rec, bool pretest,
                                                    StatusReporter reporter);

class TCPForwarder final : public Forwarder, public std::enable_shared_from_this<TCPForwarder> {
 public:
  TCPForwarder(Env env, RecordPtr rec, StatusReporter reporter);
  ~TCPForwarder() override;

  void Start() override;
  void Stop() override;
  const RecordPtr& Record() const override { return rec_; }
  void CloseAllSSHConns(std::string_view reason) override;

  // One bind attempt, bounded by the attempt limit; nullopt is the single
  // port form, which listens on every I/O thread unless perThread is false.
  // Exposed for the pretest.
  boost::asio::awaitable<Result<kelpwire::spec::ListenerPtr>> BindAttempt(std::optional<int64_t> rangePort,
                                                                          bool perThread = true);
  // What waits for the rule's stop: its live sessions' watches, never one
  // per bind. For tests.
  size_t StopCallbacks() const { return quit_.Callbacks(); }

 private:
  friend Result<std::shared_ptr<TCPForwarder>> NewTCPForward(const Env&, RecordPtr, bool, StatusReporter);
  struct Bound;
  struct SessionLog;

  // Spawned tasks take self so the forwarder outlives them.
  boost::asio::awaitable<void> runPort(std::shared_ptr<TCPForwarder> self, std::optional<int64_t> rangePort);
  // Keeps a bound listener where Stop finds it; false once stopped.
  bool storeListener(const kelpwire::spec::ListenerPtr& listener, std::optional<int64_t> rangePort);
  // Lets go of a listener whose accepting has ended, with its SSH connection.
  void forgetListener(const kelpwire::spec::ListenerPtr& listener, std::optional<int64_t> rangePort);
  // Accepts until an accept fails, each client a session of its own: on
  // the splicer where both ends are kernel sockets on the I/O pool, else a
  // task of its own. The failure.
  boost::asio::awaitable<Error> acceptAll(std::shared_ptr<TCPForwarder> self, kelpwire::spec::ListenerPtr listener,
                                          std::optional<int64_t> rangePort);
  // A splicer group for one bind's sessions, which the rule's stop ends.
  std::shared_ptr<kelpwire::SpliceGroup> spliceGroup(std::shared_ptr<SessionLog> owner);
  // The listener of one attempt, made by the export's net type.
  boost::asio::awaitable<Bound> bindTask(std::shared_ptr<TCPForwarder> self, Context attempt,
                                         std::optional<int64_t> rangePort, bool perThread);
  static boost::asio::awaitable<Status> pretestOnce(std::shared_ptr<TCPForwarder> self);
  // budgeted: its sockets are taken from the descriptor budget.
  boost::asio::awaitable<Result<kelpwire::spec::ListenerPtr>> listenLocal(std::string address, bool perThread,
                                                                          bool budgeted);
  boost::asio::awaitable<Result<kelpwire::spec::ListenerPtr>> listenRelay(const Context& attempt, std::string address);
  boost::asio::awaitable<Result<std::pair<kelpwire::spec::ListenerPtr, SSHConnPtr>>> listenSSH(
      std::optional<int64_t> rangePort);
  boost::asio::awaitable<void> sleepUnlessQuit(std::chrono::milliseconds d);

  // fds: what the session holds of the descriptor budget, kept to its end;
  // slog keeps the forwarder.
  boost::asio::awaitable<void> handleConnection(std::shared_ptr<const SessionLog> slog, kelpwire::spec::ConnPtr local,
                                                DescriptorBudget::Hold fds);
  // A pause of the accepts for want of descriptors, logged at most once a
  // minute.
  void noteBudgetShort(std::optional<int64_t> rangePort);
  boost::asio::awaitable<Result<kelpwire::spec::ConnPtr>> targetConn(kelpwire::spec::ConnPtr local,
                                                                     std::optional<int64_t> rangePort,
                                                                     const SessionLog& slog, const Context& dialCtx);

  void registerSSHConn(const std::string& key, SSHConnPtr conn);
  void closeSSHConn(const std::string& key, std::string_view reason, const log::Fields& fields);
  void closeSSHConnsLater(std::vector<std::pair<std::string, SSHConnPtr>> conns, std::string reason,
                          log::Fields fields);
  // Call with mu_ held.
  void reportLocked(std::string_view status, std::string_view message, bool markError);
  void setRetryingStatusLocked(const Error& err, int64_t port);
  void refreshRangeRuntimeStatusLocked();

  log::Fields logFields(const log::Fields& extra = {}) const;
  log::Fields logFieldsWithPort(std::optional<int64_t> port, const log::Fields& extra = {}) const;
  std::string sshKey(std::optional<int64_t> rangePort) const;

  Env env_;
  RecordPtr rec_;
  StatusReporter reporter_;
  log::LoggerPtr log_;
  Context quit_;  // cancelled once by Stop; nothing else ends it
  std::atomic<bool> started_{false}, stopOnce_{false};

  // Guards the listeners and every state report, so a report never follows
  // "stopped" and no listener is stored after Stop has taken them.
  std::mutex mu_;
  bool stopped_ = false;
  kelpwire::spec::ListenerPtr listener_;
  std::map<int64_t, kelpwire::spec::ListenerPtr> connMap_;
  // The splicer groups of every bind whose sessions may live on; Stop
  // closes them.
  std::vector<std::weak_ptr<kelpwire::SpliceGroup>> groups_;

  ShedLog shed_;
  // The rule's part of the forwarders' name lookups.
  const kelpwire::spec::LookupSharePtr lookups_ = std::make_shared<kelpwire::spec::LookupShare>();
  std::mutex sshMu_;  // never held while a connection closes
  std::map<std::string, SSHConnPtr> sshConns_;
};

// (record, pretest, reporter): without pretest no network work and no
// failure; with pretest one bind attempt in the single port form whose
// listener is released before this returns. Blocks for the pretest, so never
// call it with pretest from a thread of env.io.
Result<std::shared_ptr<TCPForwarder>> NewTCPForward(const Env& env, RecordPtr rec, bool pretest,
                                                    StatusReporter reporter);

}  // namespace pf::forward
