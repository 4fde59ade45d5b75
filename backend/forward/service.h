// The rule registry: the one owner of every forward rule while the process
// runs, and the rule file that keeps them across restarts.
//
// Calling it: every operation is synchronous and may block (the pretest
// binds sockets, an SSH or relay export may take up to the bind attempt
// limit, saves write and flush a file). Call it from a blocking pool, never
// from a thread that runs the forwarders' io executor.
//
// Errors are returned with the texts users see. An operation whose change is
// in effect but whose save failed returns an error for which IsNotSavedErr()
// holds. After StopAll every changing operation and every save is refused.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/forward/forwarder.h"
#include "backend/forward/key.h"
#include "backend/forward/record.h"
#include "backend/model/forward_item.h"
#include "base/error.h"
#include "base/log.h"

namespace pf::forward {

// A comment is what a user types beside a rule, not a store for data.
inline constexpr size_t kMaxCommentBytes = 4096;

// The change was made but the rule file could not be written.
bool IsNotSavedErr(const Error& e);

class ForwardService {
 public:
  explicit ForwardService(Env env);
  ~ForwardService();
  ForwardService(const ForwardService&) = delete;
  ForwardService& operator=(const ForwardService&) = delete;

  // Tests that the rule's export can be bound, registering nothing. Its
  // failures (but a shut-down registry's) are ErrKind::PretestFailed.
  Status PretestForwarder(const model::ForwardItem& rule);
  // Adds the rule, not started, and saves. An absent Enabled becomes true;
  // the state becomes "retrying" (enabled) or "stopped".
  Status RegisterForwarder(model::ForwardItem rule);
  // Marks the named rule enabled and starts its forwarder. Saves nothing.
  Status StartForwarders(std::string_view protocol, uint64_t port, std::string_view netType, std::string_view addr);
  // Deletes the named rule (stops it first) and saves.
  Status StopForwarders(std::string_view protocol, uint64_t port, std::string_view netType, std::string_view addr);
  // Replaces the rule found by the old values with rule and saves; also how a
  // rule is enabled or disabled. A change of protocol or port of an enabled
  // rule pretests first.
  Status UpdateTarget(model::ForwardItem rule, std::string_view oldProtocol, uint64_t oldPort,
                      std::string_view oldNetType, std::string_view oldAddr);
  // Stops and removes every rule (shutdown); the rule file keeps them.
  void StopAll();
  // The live records, TCP before UDP per export; nullopt (JSON null) for an
  // empty registry. Read changing fields through RuleRecord::Snapshot.
  std::optional<std::vector<RecordPtr>> ListAllForwarders();
  // Both slots of the export the arguments name.
  Result<Forward> GetForwardersByPort(std::string_view protocol, uint64_t port, std::string_view netType,
                                      std::string_view addr);

  // Writes every registered rule (and any record that could not be
  // registered at load) to the rule file.
  Status SaveForwardsToFile();
  // Once at start-up: reads the rule file, converts older layouts after a
  // backup, registers every rule, starts the enabled ones and writes the
  // file back when it converted or normalised records.
  Status LoadForwardsFromFile();

 private:
  Status pretest(const model::ForwardItem& rule);
  Status registerForwarder(model::ForwardItem rule, bool persist);
  Status registerLocked(model::ForwardItem rule);
  Status startLocked(const ForwardKey& key, std::string_view protocol, std::string_view netType, std::string_view addr);
  void startGuarded(Forwarder& fw, std::string_view protocol, const ForwardKey& key);
  void cleanupForwardKeyIfEmpty(const ForwardKey& key);
  Status finishWithSave(Status op);
  Status ensureWritable();
  Status keepPendingBackupLocked();  // fileMu_ held
  Status refused() const;

  Env env_;
  log::LoggerPtr log_;

  std::mutex mu_;  // guards forwards_ and shutDown_
  ForwardMap forwards_;
  bool shutDown_ = false;

  // Serialises saves, so each takes its snapshot and writes it whole;
  // taken before mu_, never after.
  std::mutex fileMu_;
  std::vector<model::ForwardItem> unregistered_;  // records of the file that did not register
  std::vector<Json> undecodable_;                 // records of the file that did not decode, as they were
  bool loadFailed_ = false;                       // no change until the file is kept
  std::string pendingBackup_;                     // reason of a copy still owed before the file is replaced
};

}  // namespace pf::forward
