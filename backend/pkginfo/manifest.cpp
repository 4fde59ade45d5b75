/*
 * Finds a deployment's manifest, renders its template and turns the declared ports into a list of
 * services. The steps build on each other: ManifestPath and ReadManifestFile give the text,
 * parseXvdManifest renders it, and buildServicesFromManifest takes the decoded manifest.
 * fillManifestAppID has to run before that last step, since the application id goes into each
 * service's domain and decides which routes match. Input that does not fit is mostly skipped or
 * logged there, so one bad port does not lose the others.
 */
#include "backend/pkginfo/manifest.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include "backend/tmpl/template.h"
#include "base/fd.h"

namespace pf::pkginfo {

std::string ServiceDomain(std::string_view service, std::string_view appid, std::string_view suffix) {
  return std::string(service) + "." + std::string(appid) + "." + std::string(suffix);
}

std::optional<std::string> ManifestPath(const std::string& composeDir, std::string_view k) {
  // Refused before joining: a slash or ".." could lead out of composeDir, and a NUL would cut the
  // path short in a system call. With "/c" and "dep-1" the result is "/c/dep-1/pkg/manifest.yml".
  if (k.empty() || k == "." || k == ".." || k.find('/') != std::string_view::npos ||
      k.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::filesystem::path p = std::filesystem::path(composeDir) / std::string(k) / "pkg" / "manifest.yml";
  return p.lexically_normal().string();
}

Result<std::string> ReadManifestFile(const std::string& path) { return ReadRegularFile(path, kMaxManifestBytes); }

namespace {

// The manifest template data: six empty maps, so every lookup in them is
// the empty text.
const tmpl::Value& TemplateData() {
  static const tmpl::Value data(tmpl::Dict{
      {"S", tmpl::Value(tmpl::Dict{})},
      {"SysParams", tmpl::Value(tmpl::Dict{})},
      {"U", tmpl::Value(tmpl::Dict{})},
      {"UserParams", tmpl::Value(tmpl::Dict{})},
      {"M", tmpl::Value(tmpl::Dict{})},
      {"Manifest", tmpl::Value(tmpl::Dict{})},
  });
  return data;
}

const tmpl::FuncMap& ManifestFuncs() {
  // Secrets are the platform's to fill in at deployment; here they are empty.
  static const tmpl::FuncMap funcs = [] {
    tmpl::Func empty = [](const std::vector<tmpl::Value>& args) -> Result<tmpl::Value> {
      if (args.size() != 1) return Fail("wrong number of args: want 1 got " + std::to_string(args.size()));
      return tmpl::Value("");
    };
    // Both spellings must be registered, because a template that calls an unknown function already
    // fails to parse.
    return tmpl::FuncMap{{"stable_secret", empty}, {"stable_secrt", empty}};
  }();
  return funcs;
}

// A whole decimal port number.
std::optional<uint64_t> PortNumber(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow through ec and trailing text through p, so "65536", "80/udp" and
  // "" all give nullopt. 0 passes; parseRoutePort refuses it itself.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return v;
}

void AppendUniquePort(model::Service& s, model::PortItem p) {
  for (const auto& have : s.Port)
    if (have == p) return;
  s.Port.push_back(std::move(p));
}

// An empty or unknown name falls back to "app". buildServicesFromManifest inserts that entry
// first, so the lookup finds it with its name and domain set. The reference stays valid when other
// services are inserted.
model::Service& ServiceOrApp(std::map<std::string, model::Service>& services, const std::string& name) {
  if (!name.empty())
    if (auto it = services.find(name); it != services.end()) return it->second;
  return services["app"];
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The host and port of an absolute URL ("scheme://[user@]host[:port]/..."),
// by the usual URL rules; nullopt when it does not parse or has no
// authority.
std::optional<std::pair<std::string, std::string>> UrlHostPort(std::string_view u) {
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  // The fragment goes before the query is looked for, as a "?" after "#" belongs to the fragment.
  if (auto h = u.find('#'); h != std::string_view::npos) u = u.substr(0, h);
  // Without a scheme, rest stays the whole text: "/path" is then refused for lack of "//", while
  // "//host:80" still goes through.
  std::string_view rest = u;
  // Scheme: a letter, then letters, digits, "+", "-", ".".
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      rest = u.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view auth = rest.substr(2);
  auth = auth.substr(0, auth.find('/'));
  // The last "@" ends the user part, so an earlier one counts as part of the user information.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  for (char c : auth)
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}')
      return std::nullopt;
  std::string_view host = auth, port;
  // Brackets hold an IPv6 address, whose own colons must not be taken for the port's: "[::1]:80"
  // gives host "::1" and port "80". After the bracket only a colon or the end may follow.
  if (auth.starts_with("[")) {
    size_t end = auth.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, end - 1);
    std::string_view tail = auth.substr(end + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  // An empty port, as in "host:" or "host", passes here and comes back as empty text, which
  // PortNumber then refuses.
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;  // invalid port
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

Result<std::string> parseXvdManifest(std::string_view text, const log::Logger& log) {
  // Parsing checks syntax and function names, while Execute fills in values. Both failures keep
  // the underlying error as the second argument, but only this one is logged here.
  auto t = tmpl::Template::Parse("manifest.yml", text, ManifestFuncs());
  if (!t) {
    log.Error(log::Join("new template", t.error().Text()));
    return Fail(Error("template create " + t.error().Text(), t.error()));
  }
  auto out = t->Execute(TemplateData());
  if (!out) return Fail(Error("template execute " + out.error().Text(), out.error()));
  return std::move(*out);
}

std::vector<model::Service> buildServicesFromManifest(const model::AppManifest& m, std::string_view suffix,
                                                      const log::Logger& log) {
  std::map<std::string, model::Service> services;
  model::Service app;
  app.Name = "app";
  app.Domain = ServiceDomain("app", m.AppID, suffix);
  // Inserted first, so that "app" exists even in a manifest without services; an entry of that
  // name in the manifest replaces it below.
  services["app"] = std::move(app);
  for (const auto& [name, item] : m.Services) {
    model::Service s;
    s.Name = name;
    s.Domain = ServiceDomain(name, m.AppID, suffix);
    s.NetworkMode = item.NetworkMode;
    for (const auto& text : item.Ports) {
      std::string_view rest = text;
      for (;;) {
        size_t colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        if (auto n = PortNumber(piece))
          AppendUniquePort(s, {"tcp", *n});
        else
          log.Error("port str to num", {log::F("port", piece.substr(0, 256))});
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
      }
    }
    services[name] = std::move(s);
  }
  // Runs after all services are in the map, since a name not found there would send the port to
  // "app". Within a service the order is its own ports, then ingress, then routes.
  for (const auto& in : m.Application.Ingress) {
    if (in.Port > 65535) {
      log.Error("ingress port out of range", {log::F("port", in.Port)});
      continue;
    }
    AppendUniquePort(ServiceOrApp(services, in.Service), {in.Protocol, in.Port});
  }
  for (const auto& route : m.Application.Routes) {
    auto found = parseRoutePort(route, m.AppID, suffix);
    if (!found) continue;
    AppendUniquePort(ServiceOrApp(services, found->first), found->second);
  }
  std::vector<model::Service> out;
  for (auto& [name, s] : services) out.push_back(std::move(s));  // the map keeps byte order
  return out;
}

std::optional<std::pair<std::string, model::PortItem>> parseRoutePort(std::string_view route, std::string_view appid,
                                                                      std::string_view suffix) {
  size_t eq = route.find('=');
  // The first "=" divides path from URL, so later ones stay in the URL.
  if (eq == std::string_view::npos) return std::nullopt;
  auto hp = UrlHostPort(TrimSpace(route.substr(eq + 1)));
  if (!hp) return std::nullopt;
  auto port = PortNumber(hp->second);
  // No default is taken from the scheme: a URL without an explicit port gives nothing.
  if (!port || *port == 0) return std::nullopt;
  std::string ending = "." + std::string(appid) + "." + std::string(suffix);
  const std::string& host = hp->first;
  // For appid "cloud.a" and suffix "box", ending is ".cloud.a.box". The host "web.cloud.a.box"
  // leaves "web", while ".cloud.a.box" is refused because no service name would remain. The
  // comparison is case-sensitive.
  if (host.size() <= ending.size() || !host.ends_with(ending)) return std::nullopt;
  return std::pair{host.substr(0, host.size() - ending.size()), model::PortItem{"tcp", *port}};
}

void fillManifestAppID(model::AppManifest& m, std::string_view appid) {
  if (m.AppID.empty()) m.AppID = std::string(appid);
}

}  // namespace pf::pkginfo
