// The rule operations both front ends (the HTTP rule API and the MCP rule
// tools) call: each front end decodes its input into these types, awaits one
// operation and encodes its outcome, so the sequence of registry calls of an
// operation exists once.
//
// Every operation runs its registry work on the blocking pool and resumes
// the caller on its own executor. Pass named objects as arguments (see
// RunBlocking on temporaries in co_await).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "backend/forward/service.h"
#include "backend/model/forward_item.h"
#include "base/error.h"

namespace pf::forward {

// How a caller names a rule. As a registry key, protocol and port must
// match and an empty NetType or Addr lets the registry pick the only rule
// that fits the rest; as a filter, every empty text and port 0 match all.
struct RuleKey {
  std::string Protocol;
  uint64_t Port = 0;
  std::string NetType;
  std::string Addr;
};

// The key of the rule's own protocol and export.
RuleKey KeyOf(const model::ForwardItem& rule);

// Why an operation did not end in a saved change.
enum class RuleOutcome {
  NotSaved,       // the change is in effect until restart, the rule file was not written
  Invalid,        // the input can never make a rule (the caller's mistake)
  PretestFailed,  // the rule's export could not be bound, or the rule is not one the registry runs
  NotFound,       // no rule fits the key
  Ambiguous,      // more than one rule fits the key
  Clash,          // the export already holds a rule of that protocol
  NotStarted,     // created and kept, but its start failed
  Refused,        // any other refusal of the registry (shut down, rule file not writable, ...)
};

struct RuleFailure {
  RuleOutcome outcome;
  Error error;  // the registry's text, passed on unchanged
};

template <class T = void>
using RuleResult = std::expected<T, RuleFailure>;

// The protocol slots of the export a key resolved to.
struct RuleSlots {
  bool TCP = false;
  bool UDP = false;
};

class RuleOperations {
 public:
  // forwards outlives this value; blocking is where its calls run.
  RuleOperations(ForwardService& forwards, boost::asio::any_io_executor blocking);

  // Binds the rule's export once and releases it; keeps nothing.
  boost::asio::awaitable<RuleResult<>> Pretest(const model::ForwardItem& rule);
  // Pretests, registers and saves the rule, then starts it when it is
  // enabled (absent counts as enabled). A registration that holds but was not
  // saved still starts the rule, so what runs is what the registry lists;
  // the failed save is the outcome only when the start succeeded.
  boost::asio::awaitable<RuleResult<>> Create(const model::ForwardItem& rule);
  // Replaces the rule that old resolves to with rule and saves.
  boost::asio::awaitable<RuleResult<>> Update(const model::ForwardItem& rule, const RuleKey& old);
  // Replaces the first rule that filter matches with a copy whose enabled
  // flag is on; NotFound ("forward not found") when none matches.
  boost::asio::awaitable<RuleResult<>> SetEnabled(const RuleKey& filter, bool on);
  // Stops and removes the rule that key resolves to, and saves.
  boost::asio::awaitable<RuleResult<>> Delete(const RuleKey& key);
  // The slots of the export that key resolves to.
  boost::asio::awaitable<RuleResult<RuleSlots>> Get(const RuleKey& key);
  // The rules that filter matches, in the registry's order; never null.
  boost::asio::awaitable<std::vector<model::ForwardItem>> FindForwardItems(const RuleKey& filter);
  // Every rule, TCP before UDP per export; nullopt with no rules at all.
  boost::asio::awaitable<std::optional<std::vector<model::ForwardItem>>> List();

 private:
  RuleResult<> create(const model::ForwardItem& rule);
  RuleResult<> setEnabled(const RuleKey& filter, bool on);
  std::vector<model::ForwardItem> findForwardItems(const RuleKey& filter);

  ForwardService& forwards_;
  boost::asio::any_io_executor blocking_;
};

}  // namespace pf::forward
