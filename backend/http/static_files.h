// Files of a directory tree by their request path, for any method.
//
// A file is answered with its bytes (none for HEAD), its type by extension
// (else from its first bytes) and Last-Modified, with conditional and range
// requests answered as ServeContent says;
// a directory by its "index.html", a directory named without its trailing
// slash by a redirect to it, and a request naming "index.html" by a redirect
// to its directory. Nothing outside the tree is ever served: the path is
// cleaned, and any path or symbolic link that resolves outside the root is
// not found. Missing files and directories without an index are 404.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "backend/http/http.h"
#include "base/fd.h"

namespace pf::http {

// Parts a range answer may have once its spans are merged; a request for
// more gets the whole content.
inline constexpr size_t kMaxRangeParts = 200;

// The root is resolved at each request, so the tree may appear later. The
// file system is read on blocking, never on the connection's thread.
Handler FileServer(std::string root, asio::any_io_executor blocking);

// Answers r with content as the file server answers a file: Last-Modified
// (when known) and Accept-Ranges; If-Match and If-Unmodified-Since (412),
// If-None-Match and If-Modified-Since (304); Range with one part (206 and
// Content-Range) or several (206, multipart/byteranges), none satisfiable
// (416), honouring If-Range; no body for HEAD. Spans that overlap or touch
// are merged; more than 200 parts after that, or overlaps that add up past
// the content, get the whole content (200). A Content-Type already set
// stands; else the name's extension, else the first bytes decide it.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::optional<time_t> modified,
                  std::string_view content);

// An open regular file and what its status tells.
struct OpenFile {
  UniqueFd fd;
  uint64_t size = 0;
  std::optional<time_t> modified;
};

// ServeContent for an open file: only the bytes answered are read, a chunk
// (64 KiB) at a time on blocking, each sent before the next is read, so a
// slow reader holds one chunk. A file that ends early cuts the answer.
asio::awaitable<void> ServeFileContent(ResponseWriter& w, const Request& r, std::string_view name, OpenFile file,
                                       asio::any_io_executor blocking);

// The type of a file name by its extension, or empty.
std::string TypeByExtension(std::string_view name);

}  // namespace pf::http
