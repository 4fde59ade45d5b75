/*
 * Turns rules, errors, escaped exceptions and shed work into what the forwarders log or branch on,
 * with no state beyond the counter each ShedLog guards by its own mutex.
 */
#include "backend/forward/util.h"

#include <memory>
#include <utility>

#include "backend/forward/key.h"

namespace pf::forward {

log::Fields ForwardFields(const model::ForwardItem* f) {
  if (f == nullptr) return {log::F("forward_item_nil", true)};
  log::Fields out{
      log::F("protocol", f->Protocol),
      log::F("is_range", f->IsRange),
      log::F("user_id", f->UserID),
      log::F("multi_instance", f->MultiInstance),
      log::F("export_net_type", f->LanExport.NetType),
      log::F("export_addr", f->LanExport.Addr),
      log::F("export_port", f->LanExport.Port),
      log::F("target_net_type", f->TargetIngress.NetType),
      log::F("target_addr", f->TargetIngress.Addr),
      log::F("target_port", f->TargetIngress.Port),
  };
  // Bounds are read only from a list of exactly two; any other range rule still logs
  // is_range=true, just without them.
  if (f->IsRange && f->RangePort && f->RangePort->size() == 2) {
    out.push_back(log::F("range_start", (*f->RangePort)[0]));
    out.push_back(log::F("range_end", (*f->RangePort)[1]));
  }
  return out;
}

log::Fields ForwardFieldsWithListenPort(const model::ForwardItem* f, int64_t listenPort) {
  log::Fields out = ForwardFields(f);
  out.push_back(log::F("listen_port", listenPort));
  return out;
}

log::Fields ForwardKeyFields(const ForwardKey& k) {
  return {log::F("export_port", k.Port), log::F("export_net_type", k.NetType), log::F("export_addr", k.Addr)};
}

bool IsAddressInUseErr(const Error* e) { return e != nullptr && e->Is(ErrKind::AddrInUse); }

// handleDatagram replaces the route and retries only on this; a closed error carrying a cause is
// logged and its datagram given up.
bool IsClosedErr(const Error& e) { return e.Kind() == ErrKind::Closed && e.Cause() == nullptr; }

bool IsTimeoutErr(const Error& e) { return e.Kind() == ErrKind::Timeout; }

void LogTaskFailure(const log::Logger& log, std::string_view failed, std::exception_ptr e, std::source_location loc) {
  // A task that ends normally also lands here, and rethrowing an empty pointer is undefined.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log.Error(failed, {log::F("panic", x.what())}, loc);
  } catch (...) {
    log.Error(failed, {log::F("panic", "unknown exception")}, loc);
  }
}

// The first call returns 1; 40 more within the minute return nothing, and one at 60 seconds
// returns 41. No timer runs, so a remainder waits for the next call.
std::optional<uint64_t> ShedLog::Note(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  ++count_;
  if (last_ && now - *last_ < kEvery) return std::nullopt;
  last_ = now;
  return std::exchange(count_, 0);
}

}  // namespace pf::forward
