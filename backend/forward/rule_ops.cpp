/*
 * Runs rule requests against the forwarding service and turns its errors into outcomes for the
 * caller. The awaitable methods hand a lambda to the blocking executor, which keeps the service's
 * calls out of the calling coroutine; the work sits in that lambda or in a lower-case method it
 * calls. Errors are sorted by OutcomeOf, except where create picks the outcome itself. The lambdas
 * hold references, so the arguments and the RuleOperations object must stay alive until the
 * awaited call ends.
 */
#include "backend/forward/rule_ops.h"

#include "base/blocking.h"

namespace pf::forward {

namespace {

// The first kind that matches wins, and an error of no listed kind becomes Refused.
RuleOutcome OutcomeOf(const Error& e) {
  // A client's mistake stays one whatever the step it surfaced in.
  if (e.Is(ErrKind::InvalidArgument)) return RuleOutcome::Invalid;
  if (e.Is(ErrKind::NotSaved)) return RuleOutcome::NotSaved;
  if (e.Is(ErrKind::PretestFailed)) return RuleOutcome::PretestFailed;
  if (e.Is(ErrKind::NotFound)) return RuleOutcome::NotFound;
  if (e.Is(ErrKind::Ambiguous)) return RuleOutcome::Ambiguous;
  if (e.Is(ErrKind::Exists)) return RuleOutcome::Clash;
  return RuleOutcome::Refused;
}

std::unexpected<RuleFailure> Failed(RuleOutcome o, const Error& e) { return std::unexpected(RuleFailure{o, e}); }
std::unexpected<RuleFailure> Failed(const Error& e) { return Failed(OutcomeOf(e), e); }

RuleResult<> Outcome(const Status& st) {
  if (!st) return Failed(st.error());
  return {};
}

// An empty or zero filter field matches anything: protocol tcp with port 8080 and nothing else
// finds such rules on every net type and address. A wholly empty filter matches all rules.
bool Matches(const RuleKey& filter, const model::ForwardItem& f) {
  if (!filter.Protocol.empty() && f.Protocol != filter.Protocol) return false;
  if (filter.Port != 0 && f.LanExport.Port != filter.Port) return false;
  if (!filter.NetType.empty() && f.LanExport.NetType != filter.NetType) return false;
  if (!filter.Addr.empty() && f.LanExport.Addr != filter.Addr) return false;
  return true;
}

}  // namespace

RuleKey KeyOf(const model::ForwardItem& rule) {
  return RuleKey{rule.Protocol, rule.LanExport.Port, rule.LanExport.NetType, rule.LanExport.Addr};
}

RuleOperations::RuleOperations(ForwardService& forwards, boost::asio::any_io_executor blocking)
    : forwards_(forwards), blocking_(std::move(blocking)) {}

boost::asio::awaitable<RuleResult<>> RuleOperations::Pretest(const model::ForwardItem& rule) {
  auto work = [&] { return Outcome(forwards_.PretestForwarder(rule)); };
  co_return co_await RunBlocking(blocking_, work);
}

RuleResult<> RuleOperations::create(const model::ForwardItem& input) {
  model::ForwardItem rule = input;
  if (!rule.Enabled.Exists) rule.Enabled = kits::Optional<bool>::Some(true);
  // Nothing is registered until the pretest passes. Apart from a client's mistake, a failure here
  // is reported as PretestFailed, whatever kind OutcomeOf found.
  if (auto st = forwards_.PretestForwarder(rule); !st) {
    RuleOutcome o = OutcomeOf(st.error());
    return Failed(o == RuleOutcome::Invalid ? o : RuleOutcome::PretestFailed, st.error());
  }
  Status registered = forwards_.RegisterForwarder(rule);
  // A NotSaved error does not stop the creation: an enabled rule is still started and the error is
  // returned at the end. If the start fails as well, NotStarted is what the caller gets.
  if (!registered && !IsNotSavedErr(registered.error())) return Failed(registered.error());
  if (rule.Enabled.Value) {
    RuleKey k = KeyOf(rule);
    if (auto st = forwards_.StartForwarders(k.Protocol, k.Port, k.NetType, k.Addr); !st)
      return Failed(RuleOutcome::NotStarted, st.error());
  }
  return Outcome(registered);
}

boost::asio::awaitable<RuleResult<>> RuleOperations::Create(const model::ForwardItem& rule) {
  auto work = [&] { return create(rule); };
  co_return co_await RunBlocking(blocking_, work);
}

boost::asio::awaitable<RuleResult<>> RuleOperations::Update(const model::ForwardItem& rule, const RuleKey& old) {
  auto work = [&] { return Outcome(forwards_.UpdateTarget(rule, old.Protocol, old.Port, old.NetType, old.Addr)); };
  co_return co_await RunBlocking(blocking_, work);
}

RuleResult<> RuleOperations::setEnabled(const RuleKey& filter, bool on) {
  auto found = findForwardItems(filter);
  if (found.empty()) return Failed(RuleOutcome::NotFound, Error("forward not found", ErrKind::NotFound));
  // Only the first match changes, even when the filter fits several rules. The key is then taken
  // from the rule found, so the update names that rule and not the looser filter.
  model::ForwardItem changed = std::move(found.front());
  changed.Enabled = kits::Optional<bool>::Some(on);
  RuleKey k = KeyOf(changed);
  return Outcome(forwards_.UpdateTarget(std::move(changed), k.Protocol, k.Port, k.NetType, k.Addr));
}

boost::asio::awaitable<RuleResult<>> RuleOperations::SetEnabled(const RuleKey& filter, bool on) {
  auto work = [&] { return setEnabled(filter, on); };
  co_return co_await RunBlocking(blocking_, work);
}

boost::asio::awaitable<RuleResult<>> RuleOperations::Delete(const RuleKey& key) {
  auto work = [&] { return Outcome(forwards_.StopForwarders(key.Protocol, key.Port, key.NetType, key.Addr)); };
  co_return co_await RunBlocking(blocking_, work);
}

boost::asio::awaitable<RuleResult<RuleSlots>> RuleOperations::Get(const RuleKey& key) {
  auto work = [&]() -> RuleResult<RuleSlots> {
    auto fw = forwards_.GetForwardersByPort(key.Protocol, key.Port, key.NetType, key.Addr);
    if (!fw) return Failed(fw.error());
    // Only whether each forwarder exists leaves the lambda, not the pointers.
    return RuleSlots{fw->TCPForward != nullptr, fw->UDPForward != nullptr};
  };
  co_return co_await RunBlocking(blocking_, work);
}

std::vector<model::ForwardItem> RuleOperations::findForwardItems(const RuleKey& filter) {
  std::vector<model::ForwardItem> out;
  auto all = forwards_.ListAllForwarders();
  if (!all) return out;
  // Matches reads only fields fixed at registration, so it needs no guard, and the locked copy is
  // made just for the rules that match.
  for (const auto& rec : *all)
    if (Matches(filter, rec->Fixed())) out.push_back(rec->Snapshot());
  return out;
}

boost::asio::awaitable<std::vector<model::ForwardItem>> RuleOperations::FindForwardItems(const RuleKey& filter) {
  auto work = [&] { return findForwardItems(filter); };
  co_return co_await RunBlocking(blocking_, work);
}

boost::asio::awaitable<std::optional<std::vector<model::ForwardItem>>> RuleOperations::List() {
  auto work = [&]() -> std::optional<std::vector<model::ForwardItem>> {
    auto all = forwards_.ListAllForwarders();
    // nullopt tells a failed listing from one without rules, which gives an empty vector.
    if (!all) return std::nullopt;
    std::vector<model::ForwardItem> out;
    out.reserve(all->size());
    for (const auto& rec : *all) out.push_back(rec->Snapshot());
    return out;
  };
  co_return co_await RunBlocking(blocking_, work);
}

}  // namespace pf::forward
