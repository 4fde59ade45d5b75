// A registered rule's record, shared by the registry and the rule's forwarder.
//
// Forwarder tasks report runtime state at any time and without the registry
// lock, so the fields that change after registration (Enabled, RuntimeStatus,
// RuntimeMessage, LastErrorAt) sit behind a guard of the record's own. Every
// other field is fixed once the record is registered and may be read freely.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "backend/model/forward_item.h"

namespace pf::forward {

class RuleRecord {
 public:
  explicit RuleRecord(model::ForwardItem item) : item_(std::move(item)) {}

  // Only the fixed fields of the returned record may be read through it;
  // use Snapshot() for the changing ones.
  const model::ForwardItem& Fixed() const { return item_; }
  // A whole copy, the changing fields taken under the guard.
  model::ForwardItem Snapshot() const;

  bool Enabled() const;  // absent counts as false
  void SetEnabled(bool on);
  // status/message empty make the field absent; markError records the time.
  void SetRuntimeState(std::string_view status, std::string_view message, bool markError);

 private:
  mutable std::mutex mu_;
  model::ForwardItem item_;
};
using RecordPtr = std::shared_ptr<RuleRecord>;

// (status, message, markError): how a forwarder reports its rule's state.
using StatusReporter = std::function<void(std::string_view status, std::string_view message, bool markError)>;

// The callback the registry hands a forwarder; it writes only this record.
StatusReporter NewForwardRuntimeReporter(RecordPtr rec);

// On a record that is not shared yet.
void SetForwardRuntimeState(model::ForwardItem& f, std::string_view status, std::string_view message, bool markError);
// Zero CreatedAt becomes now, then a zero UpdatedAt becomes CreatedAt.
// True when either changed.
bool EnsureForwardItemTimestamps(model::ForwardItem& f);
// Absent Enabled becomes present true.
void EnsureForwardItemEnabled(model::ForwardItem& f);

}  // namespace pf::forward
