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

// The root is resolved at each request, so the tree may appear later.
Handler FileServer(std::string root);

// The type of a file name by its extension, or empty.
std::string TypeByExtension(std::string_view name);

}  // namespace pf::server
