#include "backend/autogen/manifest.h"

#include <fmt/format.h>

#include "base/text.h"

namespace pf::autogen {

namespace {

// Printable past ASCII: everything but the C1 controls, format and
// separator characters, private use and non-characters.
bool PrintableNonAscii(char32_t c) {
  if (c < 0xA0) return false;
  if (c == 0xAD || c == 0x061C || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;  // spaces other than ' ', and marks
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xF0000) return false;                  // private use planes
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;  // tags and selectors
  return true;
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (n == 1) {
      char c = static_cast<char>(cp);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7f)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
          else
            out += c;
      }
    } else if (PrintableNonAscii(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ForwardInjectScript(std::string_view upstream) {
  return "ctx.proxy.to(" + QuoteString(upstream) +
         ", {\n"
         "  via: ctx.net.via.host(),\n"
         "  use_target_host: true,\n"
         "});";
}

YamlNode ForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                         std::string_view packageId, bool skipAuth) {
  using N = YamlNode;
  std::vector<YamlEntry> app;
  app.push_back({"subdomain", N::Text(std::string(subdomain))});
  if (skipAuth) app.push_back({"public_path", N::List({N::Text("/")})});
  app.push_back({"routes", N::List({N::Text("/=" + std::string(upstream))})});
  app.push_back({"health_check", N::Map({{"disable", N::Bool(true)}})});
  app.push_back({"injects", N::List({N::Map({
                                {"id", N::Text("forward-via-host-network")},
                                {"on", N::Text("request")},
                                {"auth_required", N::Bool(false)},
                                {"when", N::List({N::Text("/*")})},
                                {"do", N::Literal(ForwardInjectScript(upstream))},
                            })})});
  return N::Map({
      {"jvk-sdk-version", N::Text("0.1")},
      {"package", N::Text(std::string(packageId))},
      {"version", N::Text("0.0.1-autogen")},
      {"name", N::Text(std::string(name))},
      {"description", N::Text("Auto generated forward application")},
      {"application", N::Map(std::move(app))},
      {"ext_config", N::Map({{"disable_grpc_web_on_root", N::Bool(true)}})},
  });
}

Result<std::string> buildForwardManifest(std::string_view subdomain, std::string_view name, std::string_view upstream,
                                         std::string_view packageId, bool skipAuth) {
  return EmitYaml(ForwardManifest(subdomain, name, upstream, packageId, skipAuth));
}

}  // namespace pf::autogen
