// The streamable HTTP transport of MCP (revisions 2025-03-26, 2025-06-18 and
// 2025-11-25) in front of one Server, answering every POST with one JSON body.
//
// POST carries one JSON-RPC message or, on revision 2025-03-26 (the one the
// request names, else its session's), a batch of them (400 on later ones). initialize starts a session and
// answers with its id in "Mcp-Session-Id"; it cannot be batched. Every other
// body must name a live session (400 without one, 404 for an id that is
// unknown or ended) and may carry "MCP-Protocol-Version", which must be a
// revision served, though not necessarily the session's (400). Requests are answered 200 with the response, a
// batch with the array of its responses; notifications and responses, and a
// batch of only those, 202 with no body. DELETE ends the session it names (204). GET, and every
// other method, is answered 405: no stand-alone event stream is offered,
// since the server never sends anything a client did not ask for.
//
// Refused before parsing: an Accept that does not take application/json
// (406), a body of another type (415), a body over the size bound (413).
// Requests are served on the executor of the HTTP request that carried them;
// tool actions await what they wait on. "Host" and "Origin" are the HTTP
// layer's to check (on a loopback listener).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/http.h"
#include "backend/mcpserver/mcp/server.h"
#include "backend/mcpserver/mcp/sessions.h"

namespace pf::mcp {

struct TransportOptions {
  size_t max_body = 4 << 20;
  int max_depth = 64;
  SessionLimits sessions;
};

class StreamableHTTP {
 public:
  StreamableHTTP(const Server& server, TransportOptions opt);
  StreamableHTTP(const StreamableHTTP&) = delete;
  StreamableHTTP& operator=(const StreamableHTTP&) = delete;

  // What one request is answered with.
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Json> body;  // sent as application/json
  };

  // The handler to mount; it must not outlive this transport.
  http::Handler Handler();
  // Serves one request on the caller's executor; r outlives it.
  boost::asio::awaitable<Answer> Serve(const http::Request& r);

  SessionTable& Sessions() { return sessions_; }

 private:
  boost::asio::awaitable<Answer> post(const http::Request& r);
  Answer initialize(const Message& m, const http::Request& r);
  Answer remove(const http::Request& r);

  const Server& server_;
  TransportOptions opt_;
  SessionTable sessions_;
};

}  // namespace pf::mcp
