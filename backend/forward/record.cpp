/*
 * Fills in, reads and updates the changing part of a rule while forwarders report on it. The free
 * functions work on a bare item and take no lock. The RuleRecord methods hold the record's mutex,
 * and SetRuntimeState calls the free function under it. A forwarder reaches that path through the
 * callback made at the end.
 */
#include "backend/forward/record.h"

namespace pf::forward {

void SetForwardRuntimeState(model::ForwardItem& f, std::string_view status, std::string_view message, bool markError) {
  f.RuntimeStatus =
      status.empty() ? kits::Optional<std::string>::None() : kits::Optional<std::string>::Some(std::string(status));
  f.RuntimeMessage =
      message.empty() ? kits::Optional<std::string>::None() : kits::Optional<std::string>::Some(std::string(message));
  // A report without markError also clears the time of an earlier error.
  f.LastErrorAt = markError ? Time::Now() : Time();
}

bool EnsureForwardItemTimestamps(model::ForwardItem& f) {
  bool changed = false;
  if (f.CreatedAt.IsZero()) {
    f.CreatedAt = Time::Now();
    changed = true;
  }
  if (f.UpdatedAt.IsZero()) {
    f.UpdatedAt = f.CreatedAt;
    changed = true;
  }
  return changed;
}

void EnsureForwardItemEnabled(model::ForwardItem& f) {
  if (!f.Enabled.Exists) f.Enabled = kits::Optional<bool>::Some(true);
}

model::ForwardItem RuleRecord::Snapshot() const {
  std::lock_guard lk(mu_);
  return item_;
}

bool RuleRecord::Enabled() const {
  std::lock_guard lk(mu_);
  return item_.Enabled.Exists && item_.Enabled.Value;
}

void RuleRecord::SetEnabled(bool on) {
  std::lock_guard lk(mu_);
  item_.Enabled = kits::Optional<bool>::Some(on);
}

void RuleRecord::SetRuntimeState(std::string_view status, std::string_view message, bool markError) {
  std::lock_guard lk(mu_);
  SetForwardRuntimeState(item_, status, message, markError);
}

StatusReporter NewForwardRuntimeReporter(RecordPtr rec) {
  // The callback shares ownership, so the record lives at least as long as any copy of the
  // callback.
  return [rec = std::move(rec)](std::string_view status, std::string_view message, bool markError) {
    rec->SetRuntimeState(status, message, markError);
  };
}

}  // namespace pf::forward
