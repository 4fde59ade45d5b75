/*
 * Reads an application manifest from YAML into model structs and writes the application records as
 * JSON. ParseAppManifest first checks that the text holds a document, then loads it and hands the
 * root to ReadManifest, which descends through one reader per level. The readers return a Status
 * and stop at the first value of the wrong kind, with its line in the message; missing or null
 * values keep the struct's defaults. Exceptions from the YAML library are turned into errors at
 * the top, so callers deal with a Result.
 */
#include "backend/model/app.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

namespace pf::model {

namespace {

// Tells "no document at all" from a document that is null.
class DocumentProbe : public YAML::EventHandler {
 public:
  // The callbacks do nothing, since HasDocument needs just the return value of HandleNextDocument.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// False for text that is empty or holds nothing but comments. The first document is really parsed
// here, so malformed text may throw, which ParseAppManifest catches.
bool HasDocument(std::string_view text) {
  // The parser reads from this stream, so it has to outlive p.
  std::istringstream in{std::string(text)};
  YAML::Parser p(in);
  DocumentProbe probe;
  return p.HandleNextDocument(probe);
}

Error KindError(const YAML::Node& n, std::string_view key, std::string_view want) {
  return Error(fmt::format("yaml: line {}: cannot unmarshal into {} of type {}", n.Mark().line + 1, key, want));
}

// Each reader leaves out as it was for a null or missing node.
Status Read(const YAML::Node& n, std::string& out, std::string_view key) {
  // A missing key is tested first, because asking such a node for its type throws.
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) return Fail(KindError(n, key, "string"));
  // The scalar's text is taken as written, so an unquoted 123 is read as "123".
  out = n.Scalar();
  return {};
}

Status Read(const YAML::Node& n, bool& out, std::string_view key) {
  if (!n || n.IsNull()) return {};
  // Decoded into a local, so out is unchanged when the text is no boolean.
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Fail(KindError(n, key, "bool"));
  out = v;
  return {};
}

Status Read(const YAML::Node& n, uint64_t& out, std::string_view key) {
  if (!n || n.IsNull()) return {};
  // A non-scalar gives an empty string here, and the reference keeps that temporary alive to the
  // end of the function.
  const std::string& s = n.IsScalar() ? n.Scalar() : std::string();
  uint64_t v = 0;
  // yaml-cpp's own conversion wraps a negative text into a large number.
  if (!n.IsScalar() || s.empty() || s[0] == '-' || !YAML::convert<uint64_t>::decode(n, v))
    return Fail(KindError(n, key, "uint64"));
  out = v;
  return {};
}

// Calls item for each entry and fills a local vector first, so out stays as it was if one entry
// fails. A null entry keeps the default value: a list of a and ~ gives "a" and "".
template <class T>
Status ReadList(const YAML::Node& n, std::vector<T>& out, std::string_view key,
                Status (*item)(const YAML::Node&, T&, std::string_view)) {
  if (!n || n.IsNull()) return {};
  if (!n.IsSequence()) return Fail(KindError(n, key, "list"));
  std::vector<T> items(n.size());
  for (size_t i = 0; i < n.size(); ++i)
    if (auto st = item(n[i], items[i], key); !st) return st;
  out = std::move(items);
  return {};
}

// Callers rule out missing and null nodes first, so those never reach this error.
Status NeedMap(const YAML::Node& n, std::string_view key) {
  if (!n.IsMap()) return Fail(KindError(n, key, "map"));
  return {};
}

// The unnamed last parameter is there to match the item signature ReadList expects.
Status ReadIngress(const YAML::Node& n, IngressItem& out, std::string_view) {
  if (!n || n.IsNull()) return {};
  if (auto st = NeedMap(n, "ingress"); !st) return st;
  if (auto st = Read(n["protocol"], out.Protocol, "protocol"); !st) return st;
  if (auto st = Read(n["port"], out.Port, "port"); !st) return st;
  return Read(n["service"], out.Service, "service");
}

// Gives the string overload of Read a name of its own to pass to ReadList.
Status ReadText(const YAML::Node& n, std::string& out, std::string_view key) { return Read(n, out, key); }

Status ReadServiceItem(const YAML::Node& n, ManifestServiceItem& out) {
  if (!n || n.IsNull()) return {};
  if (auto st = NeedMap(n, "services"); !st) return st;
  if (auto st = ReadList(n["ports"], out.Ports, "ports", &ReadText); !st) return st;
  return Read(n["network_mode"], out.NetworkMode, "network_mode");
}

Status ReadApplication(const YAML::Node& n, ManifestApplication& out) {
  if (!n || n.IsNull()) return {};
  if (auto st = NeedMap(n, "application"); !st) return st;
  if (auto st = Read(n["multi_instance"], out.MultiInstance, "multi_instance"); !st) return st;
  if (auto st = Read(n["user_app"], out.UserApp, "user_app"); !st) return st;
  if (auto st = ReadList(n["ingress"], out.Ingress, "ingress", &ReadIngress); !st) return st;
  return ReadList(n["routes"], out.Routes, "routes", &ReadText);
}

// Keys that are not looked up here are ignored, so a manifest may carry more than this model
// knows.
Status ReadManifest(const YAML::Node& root, AppManifest& m) {
  if (!root || root.IsNull()) return {};
  if (auto st = NeedMap(root, "AppManifest"); !st) return st;
  if (auto st = Read(root["package"], m.AppID, "package"); !st) return st;
  if (auto st = ReadApplication(root["application"], m.Application); !st) return st;
  const YAML::Node services = root["services"];
  if (!services || services.IsNull()) return {};
  if (auto st = NeedMap(services, "services"); !st) return st;
  for (const auto& kv : services) {
    std::string name;
    if (auto st = Read(kv.first, name, "services"); !st) return st;
    ManifestServiceItem item;
    if (auto st = ReadServiceItem(kv.second, item); !st) return st;
    // A service with a null body still gets an entry with default values, and a repeated name
    // overwrites the earlier one.
    m.Services[name] = std::move(item);
  }
  return {};
}

// Lists in the JSON form are null rather than [] when they have no entries.
Json NullWhenEmpty(Json arr) { return arr.empty() ? Json(nullptr) : arr; }

}  // namespace

Json ToJson(const PortItem& p) {
  Json j = Json::object();
  j["protocol"] = p.Protocol;
  j["port"] = p.Port;
  return j;
}

Json ToJson(const Service& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["domain"] = s.Domain;
  Json ports = Json::array();
  for (const auto& p : s.Port) ports.push_back(ToJson(p));
  j["port"] = NullWhenEmpty(std::move(ports));
  j["network_mode"] = s.NetworkMode;
  j["ssres"] = s.SSres;
  return j;
}

// A null pointer keeps its place as null. An empty list gives [] here; the RunningAppInfo overload
// turns that into null.
Json ToJson(const std::vector<std::shared_ptr<Service>>& services) {
  Json a = Json::array();
  for (const auto& s : services) a.push_back(s ? ToJson(*s) : Json(nullptr));
  return a;
}

Json ToJson(const RunningAppInfo& a) {
  Json j = Json::object();
  j["name"] = a.Name;
  j["appid"] = a.Appid;
  j["icon"] = a.Icon;
  j["jvkdomain"] = a.JvkDomain;
  j["domain"] = a.Domain;
  j["running"] = a.Running;
  j["multi_instance"] = a.MultiInstance;
  j["services"] = NullWhenEmpty(ToJson(a.Services));
  j["manifest"] = a.Manifest;
  return j;
}

// Unlike the lists inside a record, an empty application list stays [].
Json ToJson(const std::vector<RunningAppInfo>& apps) {
  Json arr = Json::array();
  for (const auto& a : apps) arr.push_back(ToJson(a));
  return arr;
}

Result<AppManifest> ParseAppManifest(std::string_view text) {
  try {
    // Load returns a null node both for no document and for a document that is null, so they are
    // told apart beforehand: empty text is an Eof error, while "~" yields a manifest with default
    // values.
    if (!HasDocument(text)) return Fail(Error::Eof());
    // Load reads the first document only; what follows it is not looked at.
    std::istringstream in{std::string(text)};
    YAML::Node root = YAML::Load(in);
    AppManifest m;
    if (auto st = ReadManifest(root, m); !st) return Fail(st.error());
    return m;
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("yaml: {}", e.what())));
  } catch (const std::exception& e) {
    // Conversions and allocations of the reader throw other kinds too.
    return Fail(Error(fmt::format("yaml: {}", e.what())));
  }
}

}  // namespace pf::model
