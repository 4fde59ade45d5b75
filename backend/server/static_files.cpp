/*
 * Serves the files below a root directory over HTTP. ServeFile has FindFile do the file system
 * work on the blocking pool, then writes the response from the Answer it gets back. FindFile
 * cleans the path, lets Resolve confine it to the root, replaces a directory by its index.html,
 * and reads the file whole unless the client's copy is still current. Redirects settle one form of
 * each URL: directories end in a slash, files don't, and index.html is reached through its
 * directory.
 */
#include "backend/server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/blocking.h"

namespace pf::server {

namespace {

namespace http = boost::beast::http;

// st can be relied on only while status is 0.
struct Resolved {
  int status = 0;  // 0: found
  std::string real;
  struct stat st {};
};

// The real path of name below root, or why it cannot be served.
Resolved Resolve(const std::string& root, const std::string& name) {
  Resolved r;
  char buf[PATH_MAX];
  // The root is resolved too, so that a root which is itself a link can be compared with the
  // resolved file path.
  if (!::realpath(root.c_str(), buf)) {
    r.status = 404;
    return r;
  }
  std::string real_root = buf;
  // No separator is added, so name has to begin with a slash.
  std::string full = real_root + name;
  // A C string ends at the first NUL, so without this test a name of "/a", NUL, "b" would look up
  // "/a".
  if (name.find('\0') != std::string::npos || !::realpath(full.c_str(), buf)) {
    r.status = errno == EACCES ? 403 : 404;
    return r;
  }
  // The test below needs more than a common prefix: with root "/srv/www", the path "/srv/www2/a"
  // starts with the root but has '2' at index 8 where a slash must be. Root "/" is exempt, as its
  // own slash is already the separator.
  r.real = buf;
  // The tree's own root, or something inside it; a link that leads out is
  // treated like a file that is not there.
  if (r.real != real_root && !(r.real.size() > real_root.size() && r.real.starts_with(real_root) &&
                               (real_root == "/" || r.real[real_root.size()] == '/'))) {
    r.status = 404;
    return r;
  }
  if (::stat(r.real.c_str(), &r.st) != 0) r.status = errno == EACCES ? 403 : 404;
  return r;
}

// HTTP dates are in GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The day and month names follow
// the process locale, which has to yield the English ones.
std::string HttpDate(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Takes only the form HttpDate writes. Another form or trailing text gives nullopt, and FindFile
// then sends the file in full.
std::optional<time_t> ParseHttpDate(const std::string& s) {
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as GMT; mktime would shift the result by the local time zone.
  return ::timegm(&tm);
}

// Keeps the query across the redirect: "./" with the query "v=2" becomes "./?v=2".
void LocalRedirect(ResponseWriter& w, const Request& r, std::string to) {
  if (!r.raw_query.empty()) to += "?" + r.raw_query;
  w.Header().set(http::field::location, to);
  w.WriteHeader(301);
}

void FileError(ResponseWriter& w, int status) {
  if (status == 404)
    WriteError(w, "404 page not found", 404);
  else if (status == 403)
    WriteError(w, "403 Forbidden", 403);
  else
    WriteError(w, "500 Internal Server Error", 500);
}

// Trailing slashes are dropped first, so "/docs/" gives "docs"; "/" alone gives an empty string.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Appends to out, which may hold part of the file when false is returned; FindFile clears it in
// that case.
bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// What a request for a file gets: everything that touches the file system,
// worked out on the blocking pool.
struct Answer {
  enum Kind { kRedirect, kError, kNotModified, kFile } kind = kError;
  int status = 404;      // kError
  std::string location;  // kRedirect
  std::optional<time_t> last_modified;
  std::string name;  // kFile: the file's name in the tree, for its type
  std::string body;  // kFile
};

Answer Redirect(std::string to) {
  Answer a;
  a.kind = Answer::kRedirect;
  a.location = std::move(to);
  return a;
}

Answer Failure(int status) {
  Answer a;
  a.status = status;
  return a;
}

Answer FindFile(const std::string& root, const Request& r) {
  std::string upath = r.path;
  if (upath.empty() || upath[0] != '/') upath = "/" + upath;
  // Used for the lookup only; the trailing-slash tests below go by r.path, the path as the client
  // sent it.
  std::string name = CleanPath(upath);

  Resolved res = Resolve(root, name);
  if (res.status) return Failure(res.status);
  if (S_ISDIR(res.st.st_mode)) {
    // Relative links in the index page resolve against the directory only if the URL ends in a
    // slash. For "/docs" the target "docs/" leads to "/docs/".
    if (!r.path.ends_with('/')) return Redirect(BaseName(r.path) + "/");
    Resolved index = Resolve(root, (name == "/" ? "" : name) + "/index.html");
    // A directory without a regular index.html is answered 404; its contents are not listed.
    if (index.status || !S_ISREG(index.st.st_mode)) return Failure(index.status == 403 ? 403 : 404);
    res = std::move(index);
    name = (name == "/" ? "" : name) + "/index.html";
  } else if (r.path.ends_with('/')) {
    // Relative to the slash form: from "/a.css/" the target "../a.css" leads to "/a.css".
    return Redirect("../" + BaseName(r.path));
  }
  // Opening a FIFO, for one, could hold a pool thread until a writer appears.
  if (!S_ISREG(res.st.st_mode)) return Failure(404);

  Answer a;
  // Whole seconds, because HTTP dates carry no fraction: a file changed at 100.7 still matches a
  // client date of 100.
  time_t mtime = res.st.st_mtim.tv_sec;
  // A time of zero or earlier counts as unknown: no Last-Modified is sent and the file is sent in
  // full.
  if (mtime > 0) {
    a.last_modified = mtime;
    auto ims = r.Header("If-Modified-Since");
    if (!ims.empty() && (r.method == "GET" || r.method == "HEAD")) {
      if (auto t = ParseHttpDate(ims); t && mtime <= *t) {
        a.kind = Answer::kNotModified;
        return a;
      }
    }
  }
  // Read for HEAD as well, since the content length and the detected type are taken from the body.
  if (!ReadFile(res.real, a.body)) {
    a.kind = Answer::kError;
    a.status = errno == EACCES ? 403 : 500;
    a.body.clear();
    return a;
  }
  a.kind = Answer::kFile;
  a.name = std::move(name);
  return a;
}

asio::awaitable<void> ServeFile(const std::string& root, const asio::any_io_executor& blocking, ResponseWriter& w,
                                Request& r) {
  // Decided from the path alone, before any file is looked up: "/docs/index.html" goes to "/docs/"
  // through "./".
  if (r.path.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    co_return;
  }
  // Capturing by reference works because this coroutine, which holds the references and find
  // itself, waits for the result.
  auto find = [&root, &r] { return FindFile(root, r); };
  Answer a = co_await RunBlocking(blocking, find);

  auto& h = w.Header();
  // Set before the switch so that a 304 carries the date as well as a 200.
  if (a.last_modified) h.set(http::field::last_modified, HttpDate(*a.last_modified));
  switch (a.kind) {
    case Answer::kRedirect:
      LocalRedirect(w, r, std::move(a.location));
      co_return;
    case Answer::kError:
      FileError(w, a.status);
      co_return;
    case Answer::kNotModified:
      // A 304 has no body, so headers describing one are removed.
      h.erase(http::field::content_type);
      h.erase(http::field::content_length);
      w.WriteHeader(304);
      co_return;
    case Answer::kFile:
      break;
  }
  // A type set on the response earlier is kept. Otherwise the extension decides, and the content
  // only when the extension is unknown.
  if (h.find(http::field::content_type) == h.end()) {
    std::string type = TypeByExtension(a.name);
    h.set(http::field::content_type, type.empty() ? DetectContentType(a.body) : type);
  }
  h.set(http::field::accept_ranges, "bytes");
  h.set(http::field::content_length, std::to_string(a.body.size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(a.body);
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // The last dot must belong to the last path element: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return {};
}

// The closure owns root and blocking while ServeFile only refers to them, so the handler must
// outlive each request it is serving.
Handler FileServer(std::string root, asio::any_io_executor blocking) {
  return [root = std::move(root), blocking = std::move(blocking)](
             ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await ServeFile(root, blocking, w, r); };
}

}  // namespace pf::server
