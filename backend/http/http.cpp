/*
 * Turns raw HTTP text into values the server and its handlers can use, and judges whether a host
 * name is loopback. The server decodes a target with UnescapePath and fills a Request, which a
 * handler then reads through Query, Header, Var and ReadBody. On the way out, the response writer
 * takes its reason phrase from StatusText and, when no type was set, guesses one with
 * DetectContentType. No socket is touched directly here: ReadBody pulls its bytes through the
 * BodyReader in the request.
 */
#include "backend/http/http.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cstring>

namespace pf::http {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". One bad escape fails the whole
// text instead of passing through as it stands.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must exist: "%41" passes with i = 0 and size 3, while "%4" stops here
      // before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Upper-cases s but not prefix, so prefix must be given in upper case, as the table in
// DetectContentType does.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// Duplicates are kept side by side; the server relies on this to count Host fields.
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

// The new field goes to the end, not to the old position. Neither argument may point into this
// object's own fields, since the erase runs before the copy is made.
void Headers::Set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const auto& f) { return boost::beast::iequals(f.first, name); });
  Add(name, value);
}

// The view points into fields_, so it holds until the next Add or Set.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (boost::beast::iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (boost::beast::iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

// Parses the whole query again on each call. A key without "=" yields an empty string, which
// differs from nullopt for an absent key.
std::optional<std::string> Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == key) return v;
  return std::nullopt;
}

std::string Request::Header(std::string_view name) const {
  auto v = headers.Get(name);
  return v ? std::string(*v) : std::string();
}

asio::awaitable<Status> Request::ReadBody() {
  if (!stream) co_return Status{};
  // Taking the stream leaves the member null, so a later call returns at once. On a streamed
  // request the server holds its own reference and drains what is left unread.
  auto src = std::move(stream);
  char buf[64 * 1024];
  for (;;) {
    auto n = co_await src->Read(buf, sizeof buf);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Status{};
    // Checked before the append, so body never grows past the limit; a body of exactly body_limit
    // bytes passes.
    if (body.size() + *n > body_limit) co_return Fail(Error("request body too large", ErrKind::InvalidArgument));
    body.append(buf, *n);
  }
}

std::string Request::Var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

void WriteError(ResponseWriter& w, std::string_view msg, int status) {
  auto& h = w.Header();
  // A length set for the abandoned body must go: ConnWriter would keep it on a HEAD answer, and
  // would not chunk a flushed one.
  h.erase(boost::beast::http::field::content_length);
  h.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(msg);
  body += '\n';
  w.Write(body);
}

// Sets no Content-Type. Unless the handler does, ConnWriter guesses from the text, and a body such
// as {"a":1} goes out as text/plain.
void WriteJson(ResponseWriter& w, const Json& v) {
  std::string body = json::Dump(v);
  body += '\n';
  w.Write(body);
}

std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return fmt::format("status code {}", status);
  }
}

std::string DetectContentType(std::string_view data) {
  // The cut also bounds the control byte scan at the end, so a byte past the first 512 has no
  // influence.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() &&
         (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\f' || data[ws] == '\r' || data[ws] == ' '))
    ++ws;
  std::string_view t = data.substr(ws);
  // Markup tags count only when a blank or ">" follows them.
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHtml) {
    // The size test keeps the index in range, so a tag that ends the data does not count. "<PRE>"
    // fails against "<P" because "R" follows.
    if (StartsWithNoCase(t, sig) && t.size() > sig.size() && (t[sig.size()] == ' ' || t[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Binary signatures are matched at the very start of data, not after the skipped blanks.
  auto has = [&](std::string_view sig) { return data.starts_with(sig); };
  if (has("%PDF-")) return "application/pdf";
  if (has("%!PS-Adobe-")) return "application/postscript";
  if (has("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (has("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (has("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit length is needed because a plain literal would end at its first zero byte,
  // leaving an empty prefix that matches everything.
  if (has(std::string_view("\x00\x00\x01\x00", 4)) || has(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (has("BM")) return "image/bmp";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (has("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && has("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (has("\x1F\x8B\x08")) return "application/x-gzip";
  if (has("PK\x03\x04")) return "application/zip";
  if (has(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Control bytes mark the data as binary, except tab, line feed, form feed, carriage return and
  // escape (0x1B). Empty data has none and so counts as text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last part would be parsed forever.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Splits at the first "=", before decoding: "a=b=c" gives "a" and "b=c", and an encoded "%3D"
    // stays part of its key or value.
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto val = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !val) continue;
    out.emplace_back(std::move(*key), std::move(*val));
  }
  return out;
}

std::optional<std::string> UnescapePath(std::string_view s) { return Unescape(s, false); }

// Keeps "/" so a whole path can be passed, and encodes "%" and "?": "/a b?" becomes "/a%20b%3F".
// Expects a decoded path, or existing escapes are encoded twice.
std::string EscapePath(std::string_view s) {
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Keeps a stack of segments that ".." pops; at the root it does nothing. "/a/./b/../c/" gives
// "/a/c", so the trailing slash is lost too. Escapes are not decoded here.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segs) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// "[::1]:80" gives "::1", "Example.com:8080" gives "example.com", and "::1" is taken whole. The
// port is checked for form only and may be empty.
std::optional<std::string> AuthorityHost(std::string_view a) {
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (size_t colon = a.find(':'); colon != std::string_view::npos && a.find(':', colon + 1) == a.npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  // Several colons without brackets: a bare IPv6 address, no port.
  if (host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLoopbackHost(std::string_view value, std::string_view own_host) {
  auto host = AuthorityHost(value);
  if (!host) return false;
  // The comparison is exact, so own_host must already be in the lower-case form AuthorityHost
  // returns.
  if (*host == "localhost" || (!own_host.empty() && *host == own_host)) return true;
  boost::system::error_code ec;
  // Parses literal addresses only and does no name lookup, so other names end as false.
  auto ip = asio::ip::make_address(*host, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip.is_loopback();
}

bool IsLoopbackOrigin(std::string_view origin, std::string_view own_host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() < scheme.size() || !boost::beast::iequals(origin.substr(0, scheme.size()), scheme)) continue;
    std::string_view authority = origin.substr(scheme.size());
    return authority.find_first_of("/?#@") == std::string_view::npos && IsLoopbackHost(authority, own_host);
  }
  return false;
}

}  // namespace pf::http
