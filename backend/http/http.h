// The request and response types every handler of the control service sees,
// and the helpers they share: the plain-text error form, JSON bodies, query
// values and the path helpers of the router and the file server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace pf::http {

namespace asio = boost::asio;
using pf::TrimSpace;
using Fields = boost::beast::http::fields;

// Request header fields in the order received; names compare without
// regard to case. Values may be as long as the header limit allows.
class Headers {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  // The first value, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body as it arrives, for handlers that read it themselves.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 at the end of the body. Fails when the
  // client goes away or the body is malformed (chunked framing).
  virtual asio::awaitable<Result<size_t>> Read(char* buf, size_t n) = 0;
};

// One request. Its body is read whole before the handler runs, except on
// rows that stream it (Router::HandleStream), where it arrives by `stream`.
struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as received: path and query
  std::string path;       // the decoded path
  std::string raw_query;  // what follows the first "?", undecoded
  Headers headers;
  std::string body;
  // The unread body; null when the body is in `body` (or there is none).
  std::shared_ptr<BodyReader> stream;
  // The most ReadBody takes (the layer sets its path's limit).
  size_t body_limit = SIZE_MAX;
  std::string remote_addr;  // "ip:port", IPv6 in brackets
  // Path variables of the route that matched, by name.
  std::map<std::string, std::string, std::less<>> vars;
  // Ends when the client goes away or the server closes the connection.
  Context ctx;

  // The first value of a query key, decoded; nullopt when the key is absent.
  std::optional<std::string> Query(std::string_view key) const;
  // The first value of a header, or empty.
  std::string Header(std::string_view name) const;
  // The path variable, or empty.
  std::string Var(std::string_view name) const;
  // Reads what is left of the stream into body; nothing to do without one.
  // A body past body_limit fails with kind InvalidArgument.
  asio::awaitable<Status> ReadBody();
};

// Where a handler writes its answer. Headers may change until the status is
// sent; the first WriteHeader (or the first Write, as 200) fixes the status
// and later calls are ignored. The body is kept until the handler returns
// unless the handler flushes it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Sends what has been written so far and streams the rest; for long
  // answers such as event streams. Fails when the client is gone.
  virtual asio::awaitable<Status> Flush() = 0;
  // Gives up an answer that cannot be finished (its length is promised and
  // the rest cannot be had): nothing more is sent and the connection
  // closes, so the client sees a cut answer, never a whole one.
  virtual void Abort() = 0;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// The plain-text error answer: drops Content-Length, sets the text type and
// nosniff, writes the status and then msg with a line end.
void WriteError(ResponseWriter& w, std::string_view msg, int status);
// One JSON value and a line end, with <, > and & escaped inside strings.
void WriteJson(ResponseWriter& w, const Json& v);
// The standard reason phrase, or "status code N".
std::string StatusText(int status);

// The type the first bytes of a body suggest (text/plain; charset=utf-8 for
// JSON, for instance); application/octet-stream when nothing fits.
std::string DetectContentType(std::string_view data);

// Query text split into decoded key/value pairs in order; pairs that do not
// decode, or that hold a ";", are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// Percent-decoding of a path (no "+" rule); nullopt for a bad escape.
std::optional<std::string> UnescapePath(std::string_view s);
// Percent-encoding of a path for a Location header.
std::string EscapePath(std::string_view s);
// The canonical form of a path: no empty, "." or ".." segments, rooted.
std::string CleanPath(std::string_view p);

// The host of an authority ("host[:port]", an IPv6 address in brackets or
// bare) in lower case without brackets; nullopt when it is not one.
std::optional<std::string> AuthorityHost(std::string_view authority);
// Whether a Host value names this machine's loopback: localhost, an address
// of 127.0.0.0/8 or ::1, or own_host (the listener's own name), with or
// without a port.
bool IsLoopbackHost(std::string_view host, std::string_view own_host = {});
// Whether an Origin is an http or https origin whose host is loopback as
// above.
bool IsLoopbackOrigin(std::string_view origin, std::string_view own_host = {});

}  // namespace pf::http
