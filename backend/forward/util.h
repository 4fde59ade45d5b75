// Log fields of a rule and the close/error helpers that the registry, the
// rule file and the forwarders share.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "backend/model/forward_item.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace pf::forward {

struct ForwardKey;

// The field set of every log line about a rule; nullptr gives
// forward_item_nil=true.
log::Fields ForwardFields(const model::ForwardItem* f);
log::Fields ForwardFieldsWithListenPort(const model::ForwardItem* f, int64_t listenPort);
log::Fields ForwardKeyFields(const ForwardKey& k);

// A failed bind on a port that is taken, anywhere in the chain.
bool IsAddressInUseErr(const Error* e);
// The closed-connection error itself, not one that merely wraps it.
bool IsClosedErr(const Error& e);
bool IsTimeoutErr(const Error& e);

// Logs an exception that escaped a detached task as failed, with its text
// under "panic"; nothing when e is empty.
void LogTaskFailure(const log::Logger& log, std::string_view failed, std::exception_ptr e,
                    std::source_location loc = std::source_location::current());

// Runs aw as a detached task on ex: an exception escaping it is logged as
// failed, never fatal, with the caller of SpawnTask as the line's caller.
template <class Awaitable>
void SpawnTask(const boost::asio::any_io_executor& ex, Awaitable aw, log::LoggerPtr log, std::string_view failed,
               std::source_location loc = std::source_location::current()) {
  boost::asio::co_spawn(ex, std::move(aw),
                        [log = std::move(log), failed = std::string(failed), loc](std::exception_ptr e) {
                          LogTaskFailure(*log, failed, e, loc);
                        });
}

// What a rule sheds for want of descriptors (datagrams dropped, accepts
// paused), logged at most once a minute with the count since the last line,
// so a flood writes a line a minute, not one per datagram.
class ShedLog {
 public:
  static constexpr auto kEvery = std::chrono::minutes(1);
  // Counts one; when a line is due, the count it reports.
  std::optional<uint64_t> Note(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t count_ = 0;
};

template <class C>
concept Closable = requires(C& c) {
  { c.Close() } -> std::convertible_to<Status>;
};

// Closes c; a failure is a warning with fields and "error", except when the
// resource was closed already.
template <Closable C>
void CloseWithLog(const log::Logger& logger, C* c, std::string_view message, const log::Fields& fields = {}) {
  if (c == nullptr) return;
  Status st = c->Close();
  if (st || st.error().Is(ErrKind::Closed)) return;
  logger.Warn(message, log::Append({fields, {log::Err(st.error())}}));
}

}  // namespace pf::forward
