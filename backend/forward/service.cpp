/*
 * Keeps the running rules in a map from export key to a pair of slots, one TCP and one UDP, and
 * mirrors that map to the rule file. A call that adds, replaces or deletes a rule first makes sure
 * the file may be replaced, then edits the map under mu_, then releases mu_ and saves. The save
 * takes fileMu_ and then mu_, and neither mutex is recursive, so it must start with neither held.
 * Loading uses the same registration without the input checks and without a save per rule, then
 * starts the enabled rules. Once StopAll has set its flag, the emptied map can no longer overwrite
 * the file.
 */
#include "backend/forward/service.h"

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>

#include "backend/forward/rule_file.h"
#include "backend/forward/util.h"
#include "base/fd.h"

namespace pf::forward {

namespace {

constexpr std::string_view kNotSaved = "the change is in effect until restart but could not be saved: ";
constexpr std::string_view kShutDown = "forward service is shut down";

bool ValidPort(uint64_t p) { return p >= 1 && p <= 65535; }

// A range needs two ports, first <= last, both valid.
bool ValidRange(const model::ForwardItem& f) {
  // A rule that is not a range passes whatever RangePort holds.
  if (!f.IsRange) return true;
  if (!f.RangePort || f.RangePort->size() != 2) return false;
  int64_t a = (*f.RangePort)[0], b = (*f.RangePort)[1];
  // These three tests bound both ports, since a >= 1 and a <= b also give b >= 1. For example,
  // 8000 to 8010 passes, 0 to 10 fails the first test and 9000 to 8000 the last.
  return a >= 1 && b <= 65535 && a <= b;
}

// Applies to rules from the rule file too, because registerLocked calls it: without a port and a
// net type there is no usable key for the map.
Status CheckExport(const model::ForwardItem& f) {
  if (!ValidPort(f.LanExport.Port)) return Fail(Error("illegal port"));
  if (f.LanExport.NetType.empty()) return Fail(Error("illegal lan export net type"));
  return {};
}

Error Invalid(std::string text) { return Error(std::move(text), ErrKind::InvalidArgument); }

// What a client can get wrong in a rule that the registry would otherwise
// take: such a rule could never run, or would bloat the rule file.
Status CheckRuleInput(const model::ForwardItem& f) {
  if (f.TargetIngress.NetType.empty())
    return Fail(Invalid("illegal target: target_ingress with a net_type is required"));
  if (!ValidRange(f))
    return Fail(
        Invalid("illegal port range: range_port must hold two ports from 1 to 65535, the first not above "
                "the last"));
  // The size is in bytes, so 4096 passes and 4097 is refused; text with multi-byte characters
  // reaches the limit with fewer characters.
  if (f.Comment.Exists && f.Comment.Value.size() > kMaxCommentBytes)
    return Fail(Invalid(fmt::format("comment is longer than {} bytes", kMaxCommentBytes)));
  return {};
}

// A range holds one listener per port: refuse one that would take the
// descriptors every other rule and the control API need.
Status CheckRangeDescriptors(const model::ForwardItem& f, size_t reserve) {
  // A malformed range passes here because its shape is CheckRuleInput's concern, which pretest
  // runs first. That order also keeps the width below from being computed on a reversed range.
  if (!f.IsRange || !f.RangePort || f.RangePort->size() != 2) return {};
  // Both ends count: 8000 to 8010 is 11 ports.
  auto width = static_cast<size_t>((*f.RangePort)[1] - (*f.RangePort)[0] + 1);
  auto limit = GetFileLimit();
  // With no known limit there is nothing to measure against, so the range is let through.
  if (!limit) return {};
  size_t open = OpenDescriptorCount();
  // The values are unsigned, so the comparison keeps the subtraction from wrapping to a huge
  // number when more descriptors are open than the soft limit. With a limit of 1024, 100 open and
  // a reserve of 200, 924 are left and a range of up to 724 ports passes.
  size_t left = limit->soft > open ? limit->soft - open : 0;
  if (width + reserve <= left) return {};
  return Fail(fmt::format("port range of {} ports needs more descriptors than the {} left (keeping {} in reserve)",
                          width, left, reserve));
}

// Called from a catch handler, after the stack has unwound, so the text shows where the exception
// was caught rather than where it was thrown.
std::string StackText() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

// The cause's text follows the prefix for the user, while the kind is what IsNotSavedErr tests, so
// the wording can change without affecting callers.
Error NotSaved(const Error& cause) { return Error(std::string(kNotSaved) + cause.Text(), cause, ErrKind::NotSaved); }

}  // namespace

bool IsNotSavedErr(const Error& e) { return e.Is(ErrKind::NotSaved); }

ForwardService::ForwardService(Env env) : env_(std::move(env)), log_(log::GetLogger("Forward")) {}

// Dropping the pointers would not be enough: a started TCP forwarder's tasks hold it through their
// own shared pointer and run until Stop. After StopAll the map is empty and this loop does
// nothing.
ForwardService::~ForwardService() {
  std::lock_guard lk(mu_);
  for (auto& [k, fw] : forwards_) {
    if (fw.TCPForward) fw.TCPForward->Stop();
    if (fw.UDPForward) fw.UDPForward->Stop();
  }
}

// The ShutDown kind matters: StopForwarders and UpdateTarget test for it to skip their save.
Status ForwardService::refused() const { return Fail(Error(std::string(kShutDown), ErrKind::ShutDown)); }

// Call with mu_ held. No export stays in the map with both slots empty once an operation ends;
// ListAllForwarders relies on that to tell an empty registry. Erasing invalidates any reference to
// the slot, so look it up again afterwards.
void ForwardService::cleanupForwardKeyIfEmpty(const ForwardKey& key) {
  auto it = forwards_.find(key);
  if (it != forwards_.end() && !it->second.TCPForward && !it->second.UDPForward) forwards_.erase(it);
}

Status ForwardService::PretestForwarder(const model::ForwardItem& rule) {
  {
    // The lock covers just the flag, since the pretest may block on a bind and must not hold up
    // the other operations meanwhile.
    std::lock_guard lk(mu_);
    if (shutDown_) return refused();
  }
  auto st = pretest(rule);
  // Text and cause are kept and the kind alone is replaced, so a caller can tell a failed pretest
  // from a later refusal.
  if (!st) return Fail(Error(st.error().Text(), st.error(), ErrKind::PretestFailed));
  return st;
}

Status ForwardService::pretest(const model::ForwardItem& rule) {
  if (!ValidPort(rule.LanExport.Port)) return Fail(Error("illegal port"));
  if (auto st = CheckRuleInput(rule); !st) return st;
  auto rec = std::make_shared<RuleRecord>(rule);
  if (rule.Protocol == "tcp") {
    // The TCP pretest binds the single export address, not each port of a range, so a shortage of
    // descriptors for the whole range would go unnoticed without this count.
    if (auto st = CheckRangeDescriptors(rule, env_.opts.rangeDescriptorReserve); !st) return st;
    // The factory does the test bind itself when its pretest argument is true, and no reporter is
    // needed as the forwarder is never started. For an SSH export the bind leaves its connection
    // registered in the forwarder after the listener closes, hence the explicit close of those
    // connections below.
    auto fw = env_.deps.newTCPForwarder(env_, rec, true, {});
    if (!fw) return Fail(Wrap(fw.error(), "create TCP forwarder"));
    (*fw)->CloseAllSSHConns("pretest");
    return {};
  }
  if (rule.Protocol == "udp") {
    auto fw = env_.deps.newUDPForwarder(env_, rec, true, {});
    if (!fw) return Fail(Wrap(fw.error(), "create UDP forwarder"));
    return {};
  }
  return Fail(Error(fmt::format("unsupported protocol: {}", rule.Protocol)));
}

Status ForwardService::RegisterForwarder(model::ForwardItem rule) { return registerForwarder(std::move(rule), true); }

Status ForwardService::registerForwarder(model::ForwardItem rule, bool persist) {
  // Rules from the rule file register as they are: a bad one is kept and
  // reported by its forwarder rather than dropped.
  if (persist) {
    if (auto st = CheckRuleInput(rule); !st) return st;
    // Done before the map changes, so a refusal here leaves the registry as it was, and before mu_
    // is taken, because it locks fileMu_.
    if (auto st = ensureWritable(); !st) return st;
  }
  Status r;
  {
    std::lock_guard lk(mu_);
    if (shutDown_) return refused();
    r = registerLocked(std::move(rule));
  }
  // The scope above has released mu_, which the save takes again for its snapshot.
  return persist ? finishWithSave(std::move(r)) : r;
}

// Call with mu_ held. Builds the forwarder and puts it in its slot but does not start it; starting
// is a separate step.
Status ForwardService::registerLocked(model::ForwardItem rule) {
  if (auto st = CheckExport(rule); !st) return st;
  ForwardKey key = MakeForwardKey(rule);
  // Creates an empty slot when the export is new, so each failure from here on must return through
  // fail, which removes it again.
  Forward& slot = forwards_[key];
  auto fail = [&](Error e) {
    cleanupForwardKeyIfEmpty(key);
    return Fail(std::move(e));
  };
  // One export can hold a TCP and a UDP rule side by side; a second rule of the same protocol is
  // the clash.
  if (HasForwardProtocol(slot, rule.Protocol))
    return fail(Error(fmt::format("forward already exists for port={} net_type={} addr={} protocol={}", key.Port,
                                  key.NetType, key.Addr, rule.Protocol),
                      ErrKind::Exists));
  if (rule.Protocol != "tcp" && rule.Protocol != "udp")
    return fail(Error(fmt::format("unsupported protocol: {}", rule.Protocol)));
  // Defaults are filled in before the record is built from the rule. The enabled default must come
  // before the state, which is chosen from Enabled.Value.
  EnsureForwardItemTimestamps(rule);
  EnsureForwardItemEnabled(rule);
  SetForwardRuntimeState(rule, rule.Enabled.Value ? model::kStatusRetrying : model::kStatusStopped, "", false);

  auto rec = std::make_shared<RuleRecord>(std::move(rule));
  bool tcp = rec->Fixed().Protocol == "tcp";
  // The reporter is made from the same record the forwarder gets, and that record is the one
  // listed and saved.
  auto fw =
      (tcp ? env_.deps.newTCPForwarder : env_.deps.newUDPForwarder)(env_, rec, false, NewForwardRuntimeReporter(rec));
  if (!fw) return fail(Wrap(fw.error(), tcp ? "create TCP forwarder" : "create UDP forwarder"));
  (tcp ? slot.TCPForward : slot.UDPForward) = std::move(*fw);
  log_->Info("forwarder registered", ForwardFields(&rec->Fixed()));
  return {};
}

// Runs with mu_ held, so Start has to return promptly; the TCP forwarder just spawns its tasks. An
// exception is logged and not returned: the caller still reports success and the rule stays
// registered.
void ForwardService::startGuarded(Forwarder& fw, std::string_view protocol, const ForwardKey& key) {
  // A forwarder that throws must not take the registry down with it.
  try {
    fw.Start();
  } catch (const std::exception& e) {
    log_->Error("panic recovered while starting forwarder",
                log::Append({{log::F("protocol", protocol)},
                             ForwardKeyFields(key),
                             {log::F("panic", e.what()), log::F("stack", StackText())}}));
  } catch (...) {
    log_->Error("panic recovered while starting forwarder",
                log::Append({{log::F("protocol", protocol)},
                             ForwardKeyFields(key),
                             {log::F("panic", "unknown exception"), log::F("stack", StackText())}}));
  }
}

// Call with mu_ held. The lookup uses key alone; netType and addr are the caller's own words and
// go into the error text and the log fields.
Status ForwardService::startLocked(const ForwardKey& key, std::string_view protocol, std::string_view netType,
                                   std::string_view addr) {
  auto it = forwards_.find(key);
  if (it == forwards_.end() || !HasForwardProtocol(it->second, protocol))
    return Fail(Error(fmt::format("no forwarders found for protocol={} port={} net_type={} addr={}", protocol, key.Port,
                                  netType, addr),
                      ErrKind::NotFound));
  Forwarder& fw = protocol == "tcp" ? *it->second.TCPForward : *it->second.UDPForward;
  const RecordPtr& rec = fw.Record();
  // Enabled and retrying are set before the start, so whatever the forwarder reports afterwards is
  // not overwritten by this initial state.
  rec->SetEnabled(true);
  rec->SetRuntimeState(model::kStatusRetrying, "", false);
  startGuarded(fw, protocol, ForwardKey{key.Port, std::string(netType), std::string(addr)});
  log_->Info("forwarder started", ForwardFields(&rec->Fixed()));
  return {};
}

Status ForwardService::StartForwarders(std::string_view protocol, uint64_t port, std::string_view netType,
                                       std::string_view addr) {
  std::lock_guard lk(mu_);
  if (shutDown_) return refused();
  auto key = ResolveForwardKey(forwards_, protocol, port, netType, addr);
  if (!key) return Fail(key.error());
  return startLocked(*key, protocol, netType, addr);
}

Status ForwardService::StopForwarders(std::string_view protocol, uint64_t port, std::string_view netType,
                                      std::string_view addr) {
  if (auto st = ensureWritable(); !st) return st;
  // The lambda limits mu_ to the change itself, so that the save after it can take fileMu_ first.
  Status r = [&]() -> Status {
    std::lock_guard lk(mu_);
    if (shutDown_) return refused();
    auto key = ResolveForwardKey(forwards_, protocol, port, netType, addr);
    if (!key) return Fail(key.error());
    Forward& slot = forwards_[*key];
    // Dereferenced without a test: this relies on ResolveForwardKey returning a key whose slot
    // holds a forwarder of that protocol.
    ForwarderPtr& fw = protocol == "tcp" ? slot.TCPForward : slot.UDPForward;
    fw->Stop();
    // Logged before the reset because the fields are read from the forwarder's record.
    log_->Info("forwarder stopped", ForwardFields(&fw->Record()->Fixed()));
    fw.reset();
    // May erase the slot, after which slot and fw refer to nothing and must not be used.
    cleanupForwardKeyIfEmpty(*key);
    return {};
  }();
  // Going on to finishWithSave would attempt a save that is refused as well and log it as a failed
  // write.
  if (!r && r.error().Is(ErrKind::ShutDown)) return r;
  return finishWithSave(std::move(r));
}

Status ForwardService::UpdateTarget(model::ForwardItem rule, std::string_view oldProtocol, uint64_t oldPort,
                                    std::string_view oldNetType, std::string_view oldAddr) {
  {
    // Checked up front so that a shut-down registry answers as such before the rule is judged. The
    // check is repeated under the later lock, since StopAll can run in between.
    std::lock_guard lk(mu_);
    if (shutDown_) return refused();
  }
  if (auto st = CheckExport(rule); !st) return st;
  if (auto st = CheckRuleInput(rule); !st) return st;
  bool enabled = !rule.Enabled.Exists || rule.Enabled.Value;
  // With protocol and port unchanged the old rule may still hold the port, and a test bind could
  // fail against the very rule being replaced. Moving tcp 8080 to tcp 9090 is pretested; giving
  // tcp 8080 a new target is not. A disabled rule binds nothing, so it skips the test.
  if (enabled && (rule.Protocol != oldProtocol || rule.LanExport.Port != oldPort))
    if (auto st = PretestForwarder(rule); !st) return st;
  if (auto st = ensureWritable(); !st) return st;

  Status r = [&]() -> Status {
    std::lock_guard lk(mu_);
    if (shutDown_) return refused();
    auto oldKey = ResolveForwardKey(forwards_, oldProtocol, oldPort, oldNetType, oldAddr);
    if (!oldKey) return Fail(oldKey.error());
    // This copy of the pointer keeps the old forwarder, and the record that old refers to, alive
    // after its slot is reset.
    ForwarderPtr oldFw = oldProtocol == "tcp" ? forwards_[*oldKey].TCPForward : forwards_[*oldKey].UDPForward;
    const model::ForwardItem& old = oldFw->Record()->Fixed();
    log_->Info("updating forward rule",
               log::Append({ForwardFields(&old),
                            {log::F("old_protocol", oldProtocol), log::F("old_export_port", oldPort),
                             log::F("old_export_net_type", oldNetType), log::F("old_export_addr", oldAddr),
                             log::F("new_protocol", rule.Protocol), log::F("new_export_port", rule.LanExport.Port),
                             log::F("new_export_net_type", rule.LanExport.NetType),
                             log::F("new_export_addr", rule.LanExport.Addr)}}));

    Time now = Time::Now();
    // A replacement keeps the age of the rule: the caller's creation time wins, then the old
    // rule's, then the current time.
    if (rule.CreatedAt.IsZero()) rule.CreatedAt = old.CreatedAt.IsZero() ? now : old.CreatedAt;
    rule.UpdatedAt = now;
    EnsureForwardItemEnabled(rule);
    SetForwardRuntimeState(rule, rule.Enabled.Value ? model::kStatusRetrying : model::kStatusStopped, "", false);

    ForwardKey newKey = MakeForwardKey(rule);
    // Makes an empty slot if the new export has none, so the failures below return through fail to
    // remove it; a slot that holds a forwarder is left alone.
    forwards_.try_emplace(newKey);
    auto fail = [&](Error e) {
      cleanupForwardKeyIfEmpty(newKey);
      return Fail(std::move(e));
    };
    if (rule.Protocol != "tcp" && rule.Protocol != "udp")
      return fail(Error(fmt::format("unknow protocol {}", rule.Protocol)));
    // Finding the rule being replaced in its own slot is no clash. Turning tcp 53 into udp 53 is
    // one if that export already has a UDP rule.
    bool clash =
        HasForwardProtocol(forwards_[newKey], rule.Protocol) && (newKey != *oldKey || rule.Protocol != oldProtocol);
    if (clash)
      return fail(Error(fmt::format("forward already exists for port={} net_type={} addr={} protocol={}", newKey.Port,
                                    newKey.NetType, newKey.Addr, rule.Protocol),
                        ErrKind::Exists));

    // Build the new forwarder before touching the old rule, so a factory
    // that fails leaves the old rule running.
    bool tcp = rule.Protocol == "tcp";
    // Read now because rule is moved into the record on the next line.
    bool on = rule.Enabled.Value;
    auto rec = std::make_shared<RuleRecord>(std::move(rule));
    // Old and new forwarder can exist together because constructing one without a pretest binds
    // nothing; the TCP bind happens in the tasks that Start spawns.
    auto fw =
        (tcp ? env_.deps.newTCPForwarder : env_.deps.newUDPForwarder)(env_, rec, false, NewForwardRuntimeReporter(rec));
    if (!fw) return fail(Wrap(fw.error(), tcp ? "create TCP forwarder" : "create UDP forwarder"));

    // Stopped before the new forwarder starts, so a rule that keeps its port does not compete with
    // itself for it.
    oldFw->Stop();
    (oldProtocol == "tcp" ? forwards_[*oldKey].TCPForward : forwards_[*oldKey].UDPForward).reset();
    cleanupForwardKeyIfEmpty(*oldKey);
    // Looked up only now: when both keys are equal, the cleanup above may just have erased the
    // slot, and a reference taken earlier would dangle.
    Forward& slot = forwards_[newKey];
    (tcp ? slot.TCPForward : slot.UDPForward) = *fw;
    // A disabled rule stays registered in the stopped state without being started, which is how
    // disabling a rule works.
    if (on) {
      startGuarded(**fw, rec->Fixed().Protocol, newKey);
      log_->Info("forward rule updated", ForwardFields(&rec->Fixed()));
    }
    return {};
  }();
  if (!r && r.error().Is(ErrKind::ShutDown)) return r;
  return finishWithSave(std::move(r));
}

void ForwardService::StopAll() {
  std::lock_guard lk(mu_);
  // Set before anything stops. Stopping a TCP forwarder marks its record disabled and the map is
  // cleared below, so a later save would otherwise write an empty rule list.
  shutDown_ = true;
  // Counts exports, so a TCP and a UDP rule on one export count as one.
  size_t count = forwards_.size();
  for (auto& [key, fw] : forwards_) {
    for (ForwarderPtr* p : {&fw.TCPForward, &fw.UDPForward}) {
      if (!*p) continue;
      (*p)->Stop();
      log_->Info("forwarder stopped", ForwardFields(&(*p)->Record()->Fixed()));
    }
  }
  forwards_.clear();
  log_->Info("all forwarders stopped", {log::F("forward_count", count)});
}

// The returned pointers share ownership, so a record stays readable after the lock is released,
// even if its rule is deleted meanwhile.
std::optional<std::vector<RecordPtr>> ForwardService::ListAllForwarders() {
  std::lock_guard lk(mu_);
  if (forwards_.empty()) return std::nullopt;
  std::vector<RecordPtr> out;
  for (const auto& [key, fw] : forwards_) {
    if (fw.TCPForward) out.push_back(fw.TCPForward->Record());
    if (fw.UDPForward) out.push_back(fw.UDPForward->Record());
  }
  return out;
}

Result<Forward> ForwardService::GetForwardersByPort(std::string_view protocol, uint64_t port, std::string_view netType,
                                                    std::string_view addr) {
  std::lock_guard lk(mu_);
  auto key = ResolveForwardKey(forwards_, protocol, port, netType, addr);
  if (!key) return Fail(key.error());
  // Returns a copy of the slot pair, which keeps the forwarders alive but does not prevent another
  // call from stopping them.
  return forwards_.at(*key);
}

// Call with neither mutex held. The save runs even when op failed, and then op's error is the one
// returned; a failed save becomes NotSaved just when op itself succeeded.
Status ForwardService::finishWithSave(Status op) {
  Status st = SaveForwardsToFile();
  if (st) return op;
  log_->Error("failed to save config file", {log::Err(st.error())});
  if (!op) return op;
  return Fail(NotSaved(st.error()));
}

Status ForwardService::keepPendingBackupLocked() {
  if (pendingBackup_.empty()) return {};
  if (auto st = BackupForwardConfig(env_.opts.ruleFile, env_.opts.backupDir, pendingBackup_, *log_); !st) return st;
  // Cleared only after the copy succeeded; until then the reason remains and the next save tries
  // again.
  pendingBackup_.clear();
  return {};
}

// Locks fileMu_ itself, so the caller must hold neither mutex. After a load that did not fail it
// returns at once.
Status ForwardService::ensureWritable() {
  std::lock_guard fl(fileMu_);
  if (!loadFailed_) return {};
  // The file that failed to load is about to be replaced; keep it first.
  auto st = keepPendingBackupLocked();
  if (!st) return Fail(Wrap(st.error(), "the rule file could not be loaded nor kept, changes are refused"));
  loadFailed_ = false;
  return {};
}

Status ForwardService::SaveForwardsToFile() {
  // Comes before the lock below because it takes the same mutex.
  if (auto st = ensureWritable(); !st) return st;
  std::lock_guard fl(fileMu_);
  // A file whose copy could not be made at load is replaced only once it is.
  if (auto st = keepPendingBackupLocked(); !st) return Fail(Wrap(st.error(), "the rule file was not replaced"));
  std::vector<model::ForwardItem> items;
  {
    // mu_ is held for the snapshots and not for the write, so slow storage does not block the
    // registry; fileMu_ stays held so that two saves cannot interleave.
    std::lock_guard lk(mu_);
    if (shutDown_) return refused();
    for (const auto& [key, fw] : forwards_) {
      if (fw.TCPForward) items.push_back(fw.TCPForward->Record()->Snapshot());
      if (fw.UDPForward) items.push_back(fw.UDPForward->Record()->Snapshot());
    }
  }
  // Records that did not register are written back with the others. If two records claim the same
  // TCP export, the first is registered, the second is refused as existing, and both stay in the
  // file.
  items.insert(items.end(), unregistered_.begin(), unregistered_.end());
  const auto& path = env_.opts.ruleFile;
  if (auto st = WriteRuleFileAtomic(path, EncodeForwardItems(items, undecodable_), *log_, env_.deps.ruleFileWrite); !st)
    return st;
  log_->Debug("forward config saved",
              {log::F("forward_count", items.size() + undecodable_.size()), log::F("path", path.string())});
  return {};
}

Status ForwardService::LoadForwardsFromFile() {
  {
    std::lock_guard lk(mu_);
    if (shutDown_) return refused();
  }
  const auto& path = env_.opts.ruleFile;
  log_->Info("loading forward config", {log::F("path", path.string())});
  RemoveStaleTempFiles(path, *log_);
  // Leaves the registry empty and makes the next changing call copy the file first, so one new
  // rule cannot replace a file full of unread ones.
  auto markFailed = [&](Error e) {
    std::lock_guard fl(fileMu_);
    loadFailed_ = true;
    pendingBackup_ = kReasonLoadFailure;
    return Fail(std::move(e));
  };
  auto res = DecodeCompatibleForwardItemsFile(
      path, [this] { return CurrentDefaultInterfaceName(env_.deps.hostInterfaceNames, env_.opts.hosts); });
  if (!res) return markFailed(res.error());
  for (const auto& raw : res->undecodable)
    log_->Warn("undecodable forward record kept in the rule file",
               {log::Outside("record", json::Dump(raw)), log::F("path", path.string())});
  // A failed copy stops no rule: the rules run, and the file is left as it
  // is until its copy has been made.
  std::optional<Error> backupFailed;
  {
    std::lock_guard fl(fileMu_);
    undecodable_ = res->undecodable;
    if (!res->backupReason.empty()) {
      pendingBackup_ = res->backupReason;
      // On failure the reason stays pending: the rules below still start, and each later save
      // retries the copy before it writes.
      if (auto st = keepPendingBackupLocked(); !st) backupFailed = st.error();
    }
    // Records left out of the registry are written back, but the file they
    // came from is kept whole before its first rewrite.
    if (pendingBackup_.empty() && !undecodable_.empty()) pendingBackup_ = kReasonLoadFailure;
  }

  for (const auto& item : res->items) {
    log::Fields fields = ForwardFields(&item);
    if (auto st = registerForwarder(item, false); !st) {
      log_->Warn("failed to register forward during load", log::Append({fields, {log::Err(st.error())}}));
      // Kept for the next save: the registry has no slot for it, the file does.
      std::lock_guard fl(fileMu_);
      unregistered_.push_back(item);
      continue;
    }
    log_->Debug("forward registered during load", fields);
    // item is the record as read, since registration filled in its defaults on a copy. An absent
    // flag therefore has to count as enabled here as well.
    if (item.Enabled.Exists && !item.Enabled.Value) {
      log_->Debug("skip starting disabled forward during load", fields);
      continue;
    }
    // Started by its exact key: resolving by the arguments could find two
    // rules when the export address is empty.
    Status st;
    {
      // The lock was released after registration, so the shutdown flag is checked again before
      // anything is started.
      std::lock_guard lk(mu_);
      st = shutDown_ ? refused()
                     : startLocked(MakeForwardKey(item), item.Protocol, item.LanExport.NetType, item.LanExport.Addr);
    }
    if (!st)
      log_->Warn("failed to start forward during load, rule retained", log::Append({fields, {log::Err(st.error())}}));
    else
      log_->Info("forward started during load", fields);
  }

  // Returned after the rules have started and before the rewrite, so the file is not touched while
  // its copy is still owed.
  if (backupFailed) return Fail(*backupFailed);
  if (res->needsRewrite)
    if (auto st = SaveForwardsToFile(); !st) return st;
  log_->Info("forward config loaded",
             {log::F("forward_count", res->items.size()), log::F("needs_rewrite", res->needsRewrite),
              log::F("backup_reason", res->backupReason)});
  return {};
}

}  // namespace pf::forward
