// The README declares every bound the service adds, with the values the code
// uses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "backend/autogen/icon.h"
#include "backend/forward/forwarder.h"
#include "backend/http/http_server.h"
#include "backend/http/multipart.h"
#include "backend/mcpserver/mcp/streamable_http.h"
#include "base/json.h"
#include "kelpwire/spec/bind.h"

namespace {

// The list of bounds, its white space folded to single blanks.
std::string BoundsList() {
  std::ifstream in(PF_SOURCE_DIR "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string readme = ss.str();
  size_t at = readme.find("Bounds it adds");
  // The empty result is what the test's first assertion catches.
  if (at == std::string::npos) return "";
  std::string out;
  // The inner find goes to the first bullet after the heading and the outer one to the blank line
  // behind it, so a blank line between heading and list does not cut the text short. Without a
  // closing blank line, substr runs to the end of the file.
  for (char c : readme.substr(at, readme.find("\n\n", readme.find("\n- ", at)) - at)) {
    bool blank = c == ' ' || c == '\n';
    // A blank is added only after a non-blank, so a line wrapped as "4\n  MiB" becomes "4 MiB" and
    // the phrases below match wherever the README breaks its lines.
    if (!blank || (!out.empty() && out.back() != ' ')) out += blank ? ' ' : c;
  }
  return out;
}

TEST(Readme, DeclaresEveryBoundWithItsValue) {
  const std::string list = BoundsList();
  ASSERT_FALSE(list.empty()) << "README.md has no list of bounds";
  // Default-constructed options supply the numbers, so changing a default without the README fails
  // here.
  const pf::http::HttpServerOptions http;
  const pf::mcp::TransportOptions mcp;
  const pf::http::MultipartLimits form;
  const pf::forward::Options fwd;
  // Shifting by 20 turns bytes into whole MiB, by 10 into KiB, rounding down: 8388608 >> 20 is 8.
  // The wording around each number must match the README too.
  const std::string want[] = {
      fmt::format("JSON bodies {} MiB (413)", http.body_limit >> 20),
      fmt::format("on `/mcp` {} MiB (413 with a JSON-RPC error)", mcp.max_body >> 20),
      fmt::format("not read past {} MiB (413)", (2 * mcp.max_body) >> 20),
      fmt::format("Header blocks {} MiB (431)", http.header_limit >> 20),
      fmt::format("JSON nesting {} levels", pf::json::kMaxDepth),
      fmt::format("nesting {} levels", mcp.max_depth),
      "Rule comments 4096 bytes (400",
      fmt::format("leave {} descriptors", fwd.rangeDescriptorReserve),
      fmt::format("`PORTFERRY_UDP_ROUTE_LIMIT` ({})", fwd.udpRouteLimit),
      fmt::format("Name lookups of a rule's target: {} in flight per rule, within {} for all rules",
                  kelpwire::spec::kRuleLookups, kelpwire::spec::kForwardLookups),
      fmt::format("at most {} MiB of RGBA", pf::autogen::kMaxIconPixelsBytes >> 20),
      fmt::format("{} parts, {} KiB of headers a part", form.max_parts, form.max_part_header >> 10),
      fmt::format("MCP sessions: {} at once", mcp.sessions.max_sessions),
      fmt::format("{} hours idle", std::chrono::duration_cast<std::chrono::hours>(mcp.sessions.idle).count()),
      fmt::format("`PORTFERRY_HALF_CLOSE_IDLE_MS` ({} s)",
                  std::chrono::duration_cast<std::chrono::seconds>(fwd.halfCloseIdle).count()),
  };
  // EXPECT rather than ASSERT, so one run names every phrase that is missing.
  for (const auto& w : want) EXPECT_NE(list.find(w), std::string::npos) << "not in the README: " << w << "\n" << list;
}

}  // namespace
