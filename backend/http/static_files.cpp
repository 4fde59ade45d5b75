#include "backend/http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "base/blocking.h"

namespace pf::http {

namespace {

using boost::beast::http::field;

struct Resolved {
  int status = 0;  // 0: found
  std::string real;
  struct stat st {};
};

// The real path of name below root, or why it cannot be served.
Resolved Resolve(const std::string& root, const std::string& name) {
  Resolved r;
  char buf[PATH_MAX];
  if (!::realpath(root.c_str(), buf)) {
    r.status = 404;
    return r;
  }
  std::string real_root = buf;
  std::string full = real_root + name;
  if (name.find('\0') != std::string::npos || !::realpath(full.c_str(), buf)) {
    r.status = errno == EACCES ? 403 : 404;
    return r;
  }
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

std::string HttpDate(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& s) {
  struct tm tm {};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string to) {
  if (!r.raw_query.empty()) to += "?" + r.raw_query;
  w.Header().set(field::location, to);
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

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Opened without blocking (a FIFO swapped in after the resolve would hang
// the open) and checked on the descriptor itself.
int OpenRegular(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : ENOENT;
    ::close(fd);
    return -err;
  }
  return fd;
}

// What a request for a file gets: everything that touches the file system,
// worked out on the blocking pool.
struct Answer {
  enum Kind { kRedirect, kError, kFile } kind = kError;
  int status = 404;      // kError
  std::string location;  // kRedirect
  std::string name;      // kFile: the file's name in the tree, for its type
  OpenFile file;         // kFile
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
  std::string name = CleanPath(upath);

  Resolved res = Resolve(root, name);
  if (res.status) return Failure(res.status);
  if (S_ISDIR(res.st.st_mode)) {
    if (!r.path.ends_with('/')) return Redirect(BaseName(r.path) + "/");
    Resolved index = Resolve(root, (name == "/" ? "" : name) + "/index.html");
    if (index.status || !S_ISREG(index.st.st_mode)) return Failure(index.status == 403 ? 403 : 404);
    res = std::move(index);
    name = (name == "/" ? "" : name) + "/index.html";
  } else if (r.path.ends_with('/')) {
    return Redirect("../" + BaseName(r.path));
  }
  if (!S_ISREG(res.st.st_mode)) return Failure(404);

  struct stat st {};
  int fd = OpenRegular(res.real, st);
  if (fd < 0) return Failure(fd == -EACCES ? 403 : fd == -ENOENT ? 404 : 500);
  Answer a;
  a.kind = Answer::kFile;
  a.name = std::move(name);
  a.file.fd.Reset(fd);
  a.file.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec > 0) a.file.modified = st.st_mtim.tv_sec;
  return a;
}

asio::awaitable<void> ServeFile(const std::string& root, const asio::any_io_executor& blocking, ResponseWriter& w,
                                Request& r) {
  if (r.path.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    co_return;
  }
  auto find = [&root, &r] { return FindFile(root, r); };
  Answer a = co_await RunBlocking(blocking, find);

  switch (a.kind) {
    case Answer::kRedirect:
      LocalRedirect(w, r, std::move(a.location));
      co_return;
    case Answer::kError:
      FileError(w, a.status);
      co_return;
    case Answer::kFile:
      break;
  }
  co_await ServeFileContent(w, r, a.name, std::move(a.file), blocking);
}

// ---- conditional and range requests ----

enum class Cond { None, True, False };

// Whether an entity-tag list header ("*" or quoted tags) holds "*":
// nullopt when the header is absent or empty. No tag of our own is sent,
// so "*" is the only thing that can match.
std::optional<bool> TagListHasStar(const Request& r, std::string_view header) {
  auto v = r.headers.Get(header);
  if (!v) return std::nullopt;
  std::string t = TrimSpace(*v);
  if (t.empty()) return std::nullopt;
  std::string_view rest = t;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (TrimSpace(rest.substr(0, comma)) == "*") return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

Cond CheckIfMatch(const Request& r) {
  auto star = TagListHasStar(r, "If-Match");
  return !star ? Cond::None : *star ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(const Request& r) {
  auto star = TagListHasStar(r, "If-None-Match");
  return !star ? Cond::None : *star ? Cond::False : Cond::True;
}

Cond CheckDate(const Request& r, std::string_view header, std::optional<time_t> modified, bool unmodified) {
  std::string v = r.Header(header);
  if (v.empty() || !modified) return Cond::None;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::None;
  bool not_after = *modified <= *t;
  if (unmodified) return not_after ? Cond::True : Cond::False;
  return not_after ? Cond::False : Cond::True;
}

// If-Range: a date that equals the modification time keeps the range; an
// entity tag never matches (none is sent).
bool RangeStands(const Request& r, std::optional<time_t> modified) {
  std::string v = r.Header("If-Range");
  if (v.empty() || (r.method != "GET" && r.method != "HEAD")) return true;
  if (v.starts_with('"') || v.starts_with("W/")) return false;
  auto t = ParseHttpDate(v);
  return t && modified && *t == *modified;
}

struct Span {
  uint64_t start, length;
};

enum class RangeResult { Whole, Spans, Invalid, NoOverlap };

// The spans of a Range header, read in place. Spans that overlap or touch
// are merged, and a merged span takes the place of the first it holds; the
// rest keep the order asked. Overlaps that add up past the content, or
// more than kMaxRangeParts once merged, give Whole: the content sent once,
// never amplified.
RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<Span>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::Invalid;
  auto number = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  // Disjoint spans, none touching the next, by their first byte; order is
  // the place in the header of the first span each holds.
  struct Merged {
    uint64_t first, last;
    size_t order;
  };
  std::vector<Merged> merged;
  bool no_overlap = false, too_many = false;
  uint64_t asked = 0;  // what the spans add up to as asked, held at size + 1
  size_t order = 0;
  std::string_view rest = header.substr(kPrefix.size());
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string spec = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return RangeResult::Invalid;
    std::string first = TrimSpace(std::string_view(spec).substr(0, dash)),
                last = TrimSpace(std::string_view(spec).substr(dash + 1));
    uint64_t a = 0, b = 0;
    if (first.empty()) {
      // The last b bytes.
      if (!number(last, b)) return RangeResult::Invalid;
      if (b == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      a = size - std::min(b, size);
      b = size - 1;
    } else {
      if (!number(first, a)) return RangeResult::Invalid;
      if (a >= size) {
        no_overlap = true;
        continue;
      }
      b = size - 1;
      if (!last.empty()) {
        uint64_t end = 0;
        if (!number(last, end) || end < a) return RangeResult::Invalid;
        b = std::min(end, size - 1);
      }
    }
    // The header is still read to its end: a later span may be invalid.
    if (too_many) continue;
    asked = std::min(asked + (b - a + 1), size + 1);
    // The merged spans this one overlaps or touches are a run [lo, hi).
    auto lo = std::partition_point(merged.begin(), merged.end(), [a](const Merged& m) { return m.last + 1 < a; });
    auto hi = std::partition_point(lo, merged.end(), [b](const Merged& m) { return m.first <= b + 1; });
    if (lo == hi) {
      merged.insert(lo, {a, b, order++});
      too_many = merged.size() > kMaxRangeParts;
      continue;
    }
    lo->first = std::min(lo->first, a);
    lo->last = std::max(std::prev(hi)->last, b);
    for (auto it = std::next(lo); it != hi; ++it) lo->order = std::min(lo->order, it->order);
    merged.erase(std::next(lo), hi);
    ++order;
  }
  if (too_many || asked > size) return RangeResult::Whole;
  if (merged.empty()) return no_overlap ? RangeResult::NoOverlap : RangeResult::Whole;
  std::sort(merged.begin(), merged.end(), [](const Merged& x, const Merged& y) { return x.order < y.order; });
  out.reserve(merged.size());
  for (const auto& m : merged) out.push_back({m.first, m.last - m.first + 1});
  return RangeResult::Spans;
}

std::string RangeBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b += kHex[rd() & 15];
  return b;
}

}  // namespace

namespace {

// What a body answer sends: spans of the content, each after its framing
// when there are several, then a closing text. The framing is made as each
// part goes out, so an answer holds its span list and nothing of its body.
struct Plan {
  bool send = false;  // false: the answer is complete as set on w
  std::vector<Span> spans;
  std::string boundary;  // several parts: multipart/byteranges
  std::string type;
  uint64_t size = 0;

  std::string Head(size_t i) const {
    if (boundary.empty()) return {};
    const Span& s = spans[i];
    return (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: bytes " + std::to_string(s.start) + "-" +
           std::to_string(s.start + s.length - 1) + "/" + std::to_string(size) + "\r\nContent-Type: " + type +
           "\r\n\r\n";
  }
  std::string Tail() const { return boundary.empty() ? std::string() : "\r\n--" + boundary + "--\r\n"; }
};

// Sets the status and fields of the answer; sniff gives the content's first
// bytes when its type must be guessed from them.
Plan PlanContent(ResponseWriter& w, const Request& r, std::string_view name, std::optional<time_t> modified,
                 uint64_t size, const std::function<std::string()>& sniff) {
  auto& h = w.Header();
  if (modified) h.set(field::last_modified, HttpDate(*modified));
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  Plan plan;

  Cond ch = CheckIfMatch(r);
  if (ch == Cond::None) ch = CheckDate(r, "If-Unmodified-Since", modified, true);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return plan;
  }
  Cond none_match = CheckIfNoneMatch(r);
  bool not_modified = false;
  if (none_match == Cond::False) {
    if (!get_or_head) {
      w.WriteHeader(412);
      return plan;
    }
    not_modified = true;
  } else if (none_match == Cond::None && get_or_head &&
             CheckDate(r, "If-Modified-Since", modified, false) == Cond::False) {
    not_modified = true;
  }
  if (not_modified) {
    h.erase(field::content_type);
    h.erase(field::content_length);
    w.WriteHeader(304);
    return plan;
  }

  if (auto it = h.find(field::content_type); it != h.end()) {
    plan.type = std::string(it->value());
  } else {
    plan.type = TypeByExtension(name);
    if (plan.type.empty()) plan.type = DetectContentType(sniff());
    h.set(field::content_type, plan.type);
  }
  h.set(field::accept_ranges, "bytes");

  // Read where it lies: the header may be most of a megabyte.
  std::string_view range = r.headers.Get("Range").value_or("");
  RangeResult rr = RangeResult::Whole;
  if (!range.empty() && RangeStands(r, modified)) rr = ParseRanges(range, size, plan.spans);
  if (rr == RangeResult::Invalid || rr == RangeResult::NoOverlap) {
    if (rr == RangeResult::NoOverlap) h.set(field::content_range, "bytes */" + std::to_string(size));
    WriteError(w, rr == RangeResult::Invalid ? "invalid range" : "invalid range: failed to overlap", 416);
    return plan;
  }
  plan.size = size;
  plan.send = r.method != "HEAD";
  if (rr == RangeResult::Whole) {
    h.set(field::content_length, std::to_string(size));
    w.WriteHeader(200);
    if (size > 0) plan.spans.push_back({0, size});
    return plan;
  }
  if (plan.spans.size() == 1) {
    const Span& s = plan.spans[0];
    h.set(field::content_range, "bytes " + std::to_string(s.start) + "-" + std::to_string(s.start + s.length - 1) +
                                    "/" + std::to_string(size));
    h.set(field::content_length, std::to_string(s.length));
    w.WriteHeader(206);
    return plan;
  }
  plan.boundary = RangeBoundary();
  uint64_t length = plan.Tail().size();
  for (size_t i = 0; i < plan.spans.size(); ++i) length += plan.Head(i).size() + plan.spans[i].length;
  h.set(field::content_type, "multipart/byteranges; boundary=" + plan.boundary);
  h.set(field::content_length, std::to_string(length));
  w.WriteHeader(206);
  return plan;
}

// What a slow reader holds of a file at a time.
constexpr size_t kFileChunk = 64 * 1024;

}  // namespace

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::optional<time_t> modified,
                  std::string_view content) {
  Plan plan =
      PlanContent(w, r, name, modified, content.size(), [content] { return std::string(content.substr(0, 512)); });
  if (!plan.send) return;
  for (size_t i = 0; i < plan.spans.size(); ++i) {
    w.Write(plan.Head(i));
    w.Write(content.substr(plan.spans[i].start, plan.spans[i].length));
  }
  w.Write(plan.Tail());
}

asio::awaitable<void> ServeFileContent(ResponseWriter& w, const Request& r, std::string_view name, OpenFile file,
                                       asio::any_io_executor blocking) {
  const int fd = file.fd.Get();
  // One chunk, reused, so a stream of them costs no allocation each.
  std::string buf;
  // Reads up to n bytes at off into buf; short only at the file's end or an
  // error.
  auto read_at = [fd, &buf](uint64_t off, size_t n) {
    buf.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(off + got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    buf.resize(got);
    return got;
  };
  std::string head;
  if (w.Header().find(field::content_type) == w.Header().end() && TypeByExtension(name).empty()) {
    auto first = [&] { return read_at(0, 512); };
    (void)co_await RunBlocking(blocking, first);
    head = buf;
  }
  Plan plan = PlanContent(w, r, name, file.modified, file.size, [&head] { return head; });
  if (!plan.send) co_return;
  // What w holds unsent: it goes out once it makes a chunk, so the answer
  // never holds more than one chunk besides the one being read, and small
  // parts share their writes.
  size_t unsent = 0;
  for (size_t i = 0; i < plan.spans.size(); ++i) {
    const std::string part = plan.Head(i);
    w.Write(part);
    unsent += part.size();
    const Span& s = plan.spans[i];
    for (uint64_t off = 0; off < s.length;) {
      if (unsent >= kFileChunk) {
        if (auto st = co_await w.Flush(); !st) co_return;
        unsent = 0;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kFileChunk - unsent, s.length - off));
      auto chunk = [&] { return read_at(s.start + off, n); };
      if (co_await RunBlocking(blocking, chunk) != n) {
        // The file shrank or failed under the answer: its length is sent
        // already, so the cut must show as a cut.
        w.Abort();
        co_return;
      }
      w.Write(buf);
      off += n;
      unsent += n;
    }
  }
  const std::string tail = plan.Tail();
  w.Write(tail);
  unsent += tail.size();
  if (unsent > 0) (void)co_await w.Flush();
}

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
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

Handler FileServer(std::string root, asio::any_io_executor blocking) {
  return [root = std::move(root), blocking = std::move(blocking)](
             ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await ServeFile(root, blocking, w, r); };
}

}  // namespace pf::http
