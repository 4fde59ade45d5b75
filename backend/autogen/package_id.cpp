#include "backend/autogen/package_id.h"

#include <openssl/evp.h>

#include <cctype>

#include "backend/autogen/icon.h"
#include "base/text.h"

namespace pf::autogen {

namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a host may hold unescaped; bytes past ASCII pass as they are.
bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool UserChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

int Unhex(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Where escapes stand, as a request URI is read: in a path anything may be
// escaped; in a host only bytes past ASCII, since an escaped ASCII
// character could make another host of the same text; in the zone of an
// IPv6 literal "%", a blank or a character a host holds as it is.
enum class Part { Path, Host, Zone };

// Every "%" is followed by two hex digits that the part allows, and the
// characters of a host or zone are those a host holds.
bool ValidEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      const char v = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      if (part == Part::Host && static_cast<unsigned char>(v) < 0x80) return false;
      if (part == Part::Zone && v != '%' && v != ' ' && !(static_cast<unsigned char>(v) < 0x80 && HostChar(v)))
        return false;
      i += 2;
    } else if (part != Part::Path && !HostChar(s[i])) {
      return false;
    }
  }
  return true;
}

bool ValidPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

bool ValidHost(std::string_view h) {
  if (h.starts_with('[')) {
    size_t close = h.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidPort(h.substr(close + 1))) return false;
    // The first "%25" starts the zone.
    std::string_view inside = h.substr(1, close - 1);
    size_t zone = inside.find("%25");
    if (zone == std::string_view::npos) return ValidEscapes(inside, Part::Host);
    return ValidEscapes(inside.substr(0, zone), Part::Host) && ValidEscapes(inside.substr(zone + 3), Part::Zone);
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(h.substr(colon))) return false;
    h = h.substr(0, colon);
  }
  return ValidEscapes(h, Part::Host);
}

std::string HexDigest(std::string_view name, std::string_view icon) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const char zero = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestUpdate(ctx, &zero, 1) == 1 &&
            EVP_DigestUpdate(ctx, icon.data(), icon.size()) == 1 && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string makeAutogenPackageID(std::string_view name, std::string_view icon) {
  const std::string trimmed = TrimSpace(name);
  if (icon.empty()) icon = defaultAutogenIconPNG();
  // SHA-256 over memory cannot fail short of the allocator failing.
  return std::string(kAutogenPackagePrefix) + HexDigest(trimmed, icon).substr(0, 12);
}

bool IsValidSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!IsLowerAlnum(c) && c != '-') return false;
  return true;
}

bool IsValidPackageID(std::string_view s) {
  bool prev_sep = true;  // no separator first
  for (char c : s) {
    if (c == '.' || c == '-') {
      if (prev_sep) return false;
      prev_sep = true;
    } else if (IsLowerAlnum(c)) {
      prev_sep = false;
    } else {
      return false;
    }
  }
  return !prev_sep;
}

bool isValidForwardUpstream(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // A target that is not valid text could not be written into a manifest.
  if (!IsValidUtf8(s)) return false;

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = 0;
  for (; colon < s.size(); ++colon) {
    char c = s[colon];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && colon > 0) continue;
    break;
  }
  if (colon == 0 || colon >= s.size() || s[colon] != ':') return false;
  std::string scheme(s.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;

  std::string_view rest = s.substr(colon + 1);
  // As a request target the query stays part of the text; it only ends the
  // authority.
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!UserChar(c)) return false;
    host = authority.substr(at + 1);
  }
  if (!ValidHost(host)) return false;
  size_t q = path.find('?');
  if (!ValidEscapes(path.substr(0, q), Part::Path)) return false;
  return !host.empty();
}

}  // namespace pf::autogen
