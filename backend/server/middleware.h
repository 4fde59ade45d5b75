// What every handler of the control service shares besides the HTTP types:
// the request log around the router, logged closes and removals, and the
// query helpers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/http/http.h"
#include "base/error.h"
#include "base/log.h"

namespace pf::server {

namespace asio = boost::asio;

// The handlers speak the HTTP layer's types by their short names.
using http::Fields;
using http::Handler;
using http::Headers;
using http::Request;
using http::ResponseWriter;
using http::StatusText;
using http::WriteError;
using http::WriteJson;

// The logger "http", made on first use.
log::LoggerPtr HttpLog();

// Logs "Incoming request" before and "Completed request" after next, with
// the status next set last (200 when it set none) and the time it took.
Handler LoggingMiddleware(Handler next, log::LoggerPtr log);

// Runs close when given; a failure is logged at warn level with msg, the
// fields and "error".
void CloseWithLog(const std::function<Status()>& close, std::string_view msg, const log::Fields& fields = {});
// Removes a file; a failure other than a missing file is logged at warn
// level as "failed to remove temp file" with the fields, path and error.
void RemoveFileWithLog(const std::string& path, const log::Fields& fields = {});

// The trimmed first value of a query key, or empty.
std::string ParseStringQuery(const Request& r, std::string_view key);
// The same, which must be empty or an export net type: "invalid %s: %s".
Result<std::string> ParseExportTypeQuery(const Request& r, std::string_view key);

}  // namespace pf::server
