// Files of a directory tree by their request path, for any method.
//
// A file is answered with its bytes (none for HEAD), its type by extension
// (else from its first bytes) and Last-Modified, honouring If-Modified-Since;
// a directory by its "index.html", a directory named without its trailing
// slash by a redirect to it, and a request naming "index.html" by a redirect
// to its directory. Nothing outside the tree is ever served: the path is
// cleaned, and any path or symbolic link that resolves outside the root is
// not found. Missing files and directories without an index are 404.
#pragma once

#include <string>

#include "backend/server/http.h"

namespace pf::server {

// The root is resolved at each request, so the tree may appear later. The
// file system is read on blocking, never on the connection's thread.
Handler FileServer(std::string root, asio::any_io_executor blocking);

// The type of a file name by its extension, or empty.
std::string TypeByExtension(std::string_view name);

}  // namespace pf::server
