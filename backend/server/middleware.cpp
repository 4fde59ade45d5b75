/*
 * Wraps a handler in start and completion log lines, and gives the other handlers small helpers
 * for cleanup and query parameters. The wrapper passes next a recording writer in place of the
 * real one, so the status is known once next has finished. Cleanup failures end as warnings on the
 * "http" logger and are not returned to the caller.
 */
#include "backend/server/middleware.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace pf::server {

namespace {

// Hands the wrapped writer through and remembers the last status set.
class RecordingWriter final : public ResponseWriter {
 public:
  explicit RecordingWriter(ResponseWriter& inner) : inner_(inner) {}
  Fields& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override { inner_.Write(data); }
  asio::awaitable<Status> Flush() override { return inner_.Flush(); }
  void Abort() override { inner_.Abort(); }
  int StatusCode() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
};

}  // namespace

log::LoggerPtr HttpLog() {
  // A local static is initialised once even when several threads make the first call together.
  static const log::LoggerPtr l = log::GetLogger("http");
  return l;
}

Handler LoggingMiddleware(Handler next, log::LoggerPtr log) {
  return [next = std::move(next), log = std::move(log)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The steady clock ignores changes to the wall clock, so the duration can't come out negative.
    auto start = std::chrono::steady_clock::now();
    log->Info("Incoming request",
              {log::Outside("method", r.method), log::Outside("url", r.target), log::F("remote_addr", r.remote_addr)});
    // Lives in this coroutine's frame, so it stays valid while next is suspended; next must not
    // keep the reference after it ends.
    RecordingWriter rw(w);
    co_await next(rw, r);
    log->Info("Completed request",
              {log::Outside("method", r.method), log::Outside("url", r.target), log::F("status", rw.StatusCode()),
               log::F("duration", std::chrono::steady_clock::now() - start)});
  };
}

void CloseWithLog(const std::function<Status()>& close, std::string_view msg, const log::Fields& fields) {
  // Calling an empty std::function would throw, so having nothing to close is accepted here.
  if (!close) return;
  if (auto st = close(); !st) HttpLog()->Warn(msg, log::Append({fields, {log::Err(st.error())}}));
}

void RemoveFileWithLog(const std::string& path, const log::Fields& fields) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    Error e("remove " + path + ": " + std::strerror(errno));
    HttpLog()->Warn("failed to remove temp file", log::Append({fields, {log::F("path", path), log::Err(e)}}));
  }
}

std::string ParseStringQuery(const Request& r, std::string_view key) {
  auto v = r.Query(key);
  // A missing key and a blank value both come back empty; callers can't tell them apart.
  return v ? TrimSpace(*v) : std::string();
}

Result<std::string> ParseExportTypeQuery(const Request& r, std::string_view key) {
  std::string v = ParseStringQuery(r, key);
  static constexpr std::string_view kTypes[] = {"SSH",       "DOMAIN",        "NODREL",
                                                "INTERFACE", "WILDCARD_ADDR", "VIRTUAL_INTERFACE"};
  // Empty is a valid result: updateForwardHandler uses it to fall back from old_net_type to
  // net_type.
  if (v.empty()) return v;
  for (auto t : kTypes)
    if (v == t) return v;
  // The match is case-sensitive: old_net_type=ssh fails with "invalid old_net_type: ssh".
  return Fail(fmt::format("invalid {}: {}", key, v));
}

}  // namespace pf::server
