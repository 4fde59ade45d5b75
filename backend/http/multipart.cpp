/*
 * Parses multipart/form-data bodies incrementally, so a body may arrive in pieces of any size.
 * ReadMultipartForm takes the boundary from the Content-Type and passes the bytes to
 * MultipartParser::Feed, which appends them to buf_ and repeats Step until it makes no more
 * progress. Step goes from Preamble through alternating Headers and Body to Done; StartPart reads
 * a header block and picks the sink that PartData then writes to. Finish has to succeed before
 * Take hands the form over, since only the closing delimiter shows that the body is complete.
 */
#include "backend/http/multipart.h"

#include <boost/beast/core/string.hpp>

namespace pf::http {

namespace {

constexpr size_t kMaxPadding = 256;  // blanks allowed after a boundary

Error Malformed(std::string text) { return Error("multipart: " + std::move(text), ErrKind::InvalidArgument); }

// Accepts visible ASCII other than the listed separators. Blanks, controls and bytes from 0x7f up
// end a token, so a parameter value holding them has to be quoted.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Folds ASCII letters only, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

// Cuts the longest run of token characters off the front of s. The result is empty when s starts
// with anything else, which the callers check, and it views the same memory as s.
std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

}  // namespace

Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v) {
  std::string_view s = v;
  SkipBlanks(s);
  std::string_view type = Token(s);
  if (type.empty()) return Fail(Malformed("no media type"));
  std::string mt = Lower(type);
  // The subtype is optional because a Content-Disposition value such as form-data is parsed here
  // too.
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    std::string_view sub = Token(s);
    if (sub.empty()) return Fail(Malformed("expected a subtype"));
    mt += "/" + Lower(sub);
  }
  std::map<std::string, std::string> params;
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) break;
    if (s[0] != ';') return Fail(Malformed("expected ; in the media type"));
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) break;  // one trailing ";" passes
    std::string key = Lower(Token(s));
    if (key.empty()) return Fail(Malformed("a parameter without a name"));
    SkipBlanks(s);
    if (s.empty() || s[0] != '=') return Fail(Malformed("a parameter without a value"));
    s.remove_prefix(1);
    SkipBlanks(s);
    std::string value;
    if (!s.empty() && s[0] == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s[0];
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value. A backslash as the last character leaves the value unterminated.
        if (c == '\\') {
          if (s.empty()) break;
          c = s[0];
          s.remove_prefix(1);
        }
        value += c;
      }
      if (!closed) return Fail(Malformed("an unterminated quoted value"));
    } else {
      std::string_view t = Token(s);
      if (t.empty()) return Fail(Malformed("an empty parameter value"));
      value = t;
    }
    if (!params.emplace(key, std::move(value)).second) return Fail(Malformed("a parameter given twice"));
  }
  return std::pair{std::move(mt), std::move(params)};
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt) return Fail(mt.error());
  // The type was lowered by ParseMediaType, so its case does not matter; the boundary's value
  // keeps its case, since it is compared byte for byte.
  if (mt->first != "multipart/form-data") return Fail(Malformed("not a multipart/form-data body"));
  auto it = mt->second.find("boundary");
  if (it == mt->second.end() || it->second.empty()) return Fail(Malformed("no boundary"));
  if (it->second.size() > 200) return Fail(Malformed("boundary too long"));
  return it->second;
}

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return std::nullopt;
}

// Null when no file was kept under that name. The pointer leads into files and is good only as
// long as that entry exists.
const FormFile* MultipartForm::File(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

// The body is read as if it began with a line end, so the first delimiter
// is found like every later one.
MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delim_("\r\n--" + boundary), limits_(std::move(limits)), buf_("\r\n") {}

// With the boundary ab, delim_ is 6 bytes long: for \r\n--ab\r\n at the front of buf_, at is 6 and
// consumed becomes 8, where the part's headers start. For \r\n--abc the c gives 0, so a longer
// word that begins with the boundary does not split a part.
int MultipartParser::AfterDelimiter(size_t at, size_t& consumed) const {
  const size_t n = buf_.size();
  if (at >= n) return -1;
  if (buf_[at] == '-') {
    if (at + 1 >= n) return -1;
    return buf_[at + 1] == '-' ? 2 : 0;
  }
  size_t i = at;
  while (i < n && (buf_[i] == ' ' || buf_[i] == '\t')) {
    // The cap also bounds buf_: an endless run of blanks would otherwise keep asking for more
    // bytes.
    if (i - at >= kMaxPadding) return 0;
    ++i;
  }
  if (i >= n) return -1;
  if (buf_[i] != '\r') return 0;
  if (i + 1 >= n) return -1;
  if (buf_[i + 1] != '\n') return 0;
  consumed = i + 2;
  return 1;
}

Status MultipartParser::PartData(std::string_view d) {
  if (d.empty()) return {};
  switch (sink_) {
    case Sink::Drop:
      break;
    case Sink::Value:
      memory_ += d.size();
      // The total covers the names and values of text fields; file contents have their own limits
      // and are not counted.
      if (memory_ > limits_.max_memory) return Fail(Malformed("message too large"));
      form_.values.back().second.append(d);
      break;
    case Sink::File: {
      // With a limit of 10 and 8 bytes held, room is 2: of 5 new bytes 2 are kept and the file is
      // marked truncated. The inner min keeps the unsigned subtraction from wrapping.
      size_t room = file_limit_ - std::min(file_limit_, file_->data.size());
      file_->data.append(d.substr(0, room));
      if (d.size() > room) file_->truncated = true;
      break;
    }
  }
  return {};
}

Status MultipartParser::StartPart(std::string_view block) {
  if (++parts_ > limits_.max_parts) return Fail(Malformed("too many parts"));
  // Header lines, with folded lines joined to the one before.
  std::vector<std::pair<std::string, std::string>> headers;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) return Fail(Malformed("a stray line break in a header"));
    // Reading line[0] relies on Step, which ends the block at the first blank line, so no line
    // here is empty.
    if (line[0] == ' ' || line[0] == '\t') {
      if (headers.empty()) return Fail(Malformed("a folded line without a header"));
      std::string_view more = line;
      SkipBlanks(more);
      headers.back().second += " ";
      headers.back().second += more;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(Malformed("a header without a name"));
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(c)) return Fail(Malformed("a bad header name"));
    std::string_view value = line.substr(colon + 1);
    SkipBlanks(value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(name), std::string(value));
  }
  auto get = [&](std::string_view n) -> std::optional<std::string> {
    for (const auto& [k, v] : headers)
      if (boost::beast::iequals(k, n)) return v;
    return std::nullopt;
  };

  // Dropping is set first, so each early return below skips the part's data without failing the
  // whole form.
  sink_ = Sink::Drop;
  file_ = nullptr;
  auto cd = get("Content-Disposition");
  if (!cd) return {};
  auto disp = ParseMediaType(*cd);
  // A part that does not say its field is skipped, as are parts whose
  // disposition cannot be read.
  if (!disp || disp->first != "form-data") return {};
  auto name = disp->second.find("name");
  if (name == disp->second.end() || name->second.empty()) return {};
  auto filename = disp->second.find("filename");
  // An empty filename counts as none, and the part becomes a text field.
  if (filename != disp->second.end() && !filename->second.empty()) {
    auto limit = limits_.files.find(name->second);
    if (limit == limits_.files.end() || form_.files.contains(name->second)) return {};
    FormFile& f = form_.files[name->second];
    f.filename = filename->second;
    f.content_type = get("Content-Type").value_or("");
    // Later insertions do not move elements of a std::map, so the pointer holds while the part's
    // data arrives.
    file_ = &f;
    file_limit_ = limit->second;
    sink_ = Sink::File;
    return {};
  }
  memory_ += name->second.size();
  if (memory_ > limits_.max_memory) return Fail(Malformed("message too large"));
  form_.values.emplace_back(name->second, "");
  sink_ = Sink::Value;
  return {};
}

// Outside Body the bytes are simply discarded. PartData runs before the erase because its view
// points into buf_. With n of 0 progressed stays false, which ends the loop in Feed until more
// data comes.
Status MultipartParser::Consume(size_t n, bool& progressed) {
  if (n == 0) return {};
  if (state_ == State::Body)
    if (auto st = PartData(std::string_view(buf_).substr(0, n)); !st) return st;
  buf_.erase(0, n);
  progressed = true;
  return {};
}

Status MultipartParser::Step(bool& progressed) {
  progressed = false;
  switch (state_) {
    case State::Done:
      buf_.clear();
      return {};
    case State::Preamble:
    case State::Body: {
      size_t p = buf_.find(delim_);
      if (p == std::string::npos) {
        // Keep what could be the start of a delimiter.
        size_t keep = std::min(buf_.size(), delim_.size() - 1);
        // With a 6-byte delim_ and 12 bytes buffered, 7 go and 5 stay, enough to complete a
        // delimiter split between two reads.
        return Consume(buf_.size() - keep, progressed);
      }
      size_t consumed = 0;
      int r = AfterDelimiter(p + delim_.size(), consumed);
      // Too short to tell: the data before the candidate can go already.
      if (r < 0) return Consume(p, progressed);
      // Not a delimiter after all: its first byte is data.
      if (r == 0) return Consume(p + 1, progressed);
      // p lies before the line end that delim_ begins with, so that line end does not become part
      // of the data.
      if (state_ == State::Body)
        if (auto st = PartData(std::string_view(buf_).substr(0, p)); !st) return st;
      if (r == 2) {
        state_ = State::Done;
        buf_.clear();
      } else {
        buf_.erase(0, consumed);
        state_ = State::Headers;
      }
      progressed = true;
      return {};
    }
    case State::Headers: {
      size_t end;
      size_t header_len;
      // A blank line straight after the delimiter means a part without headers; it still counts
      // towards max_parts, and its data is dropped.
      if (buf_.starts_with("\r\n")) {
        end = 2;
        header_len = 0;
      } else {
        size_t p = buf_.find("\r\n\r\n");
        // A header block whose end is found but lies past the limit fails as well, because buf_ is
        // then larger than the limit too.
        if (p == std::string::npos || p + 4 > limits_.max_part_header) {
          if (buf_.size() > limits_.max_part_header) return Fail(Malformed("part header too large"));
          return {};
        }
        end = p + 4;
        // The last header keeps its line end and the blank line is left out: for "A: b" p is 4,
        // header_len 6 and end 8.
        header_len = p + 2;
      }
      if (auto st = StartPart(std::string_view(buf_).substr(0, header_len)); !st) return st;
      buf_.erase(0, end);
      state_ = State::Body;
      progressed = true;
      return {};
    }
  }
  return {};
}

// Bytes after the closing delimiter are ignored. One call may pass through several parts, since
// the loop ends only when Step needs more input or buf_ is empty.
Status MultipartParser::Feed(std::string_view data) {
  if (state_ == State::Done) return {};
  buf_.append(data);
  for (;;) {
    bool progressed = false;
    if (auto st = Step(progressed); !st) return st;
    if (!progressed || buf_.empty()) return {};
  }
}

Status MultipartParser::Finish() {
  if (state_ != State::Done) return Fail(Malformed("unexpected end of body"));
  return {};
}

asio::awaitable<Result<MultipartForm>> ReadMultipartForm(Request& r, const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(r.Header("Content-Type"));
  if (!boundary) co_return Fail(boundary.error());
  MultipartParser parser(std::move(*boundary), limits);
  if (!r.stream) {
    if (auto st = parser.Feed(r.body); !st) co_return Fail(st.error());
  } else {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto n = co_await r.stream->Read(buf.data(), buf.size());
      if (!n) co_return Fail(n.error());
      // A read of 0 bytes is the end of the body. Reading goes on to that point even after the
      // closing delimiter, so the stream is used up on success.
      if (*n == 0) break;
      if (auto st = parser.Feed(std::string_view(buf.data(), *n)); !st) co_return Fail(st.error());
    }
  }
  if (auto st = parser.Finish(); !st) co_return Fail(st.error());
  co_return parser.Take();
}

}  // namespace pf::http
