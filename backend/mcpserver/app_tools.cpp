// The application tools: the box's applications, the ports their running
// containers listen on, and one application's manifest, running services
// and platform record; and the output forms of those records.
#include <google/protobuf/descriptor.h>

#include "backend/mcpserver/manager.h"
#include "sdk/pbjson.h"

namespace pf::mcp {

namespace {

Json Type(std::string_view t) { return Json{{"type", t}}; }
Json UInt() { return Json{{"type", "integer"}, {"minimum", 0}}; }
// Null and an array are both valid, so a reader of the schema must be ready for either.
// List(Type("string")) gives {"type": ["null", "array"], "items": {"type": "string"}}.
Json List(Json items) {
  Json s{{"type", Json::array({"null", "array"})}};
  s["items"] = std::move(items);
  return s;
}
// Widens a single type name into a pair: {"type": "string"} becomes {"type": ["null", "string"]},
// with the other keys kept. The argument's type must still be one name; a schema from List already
// holds an array there and would end up with an array inside an array.
Json Ref(Json s) {
  s["type"] = Json::array({"null", s["type"]});
  return s;
}
// A closed object whose members are all required, in this order.
Json Object(std::initializer_list<std::pair<const char*, Json>> members) {
  // Both are filled in one pass, so required names exactly the keys of properties. As the object
  // is also closed, an encoder whose output adds or drops a member no longer matches its schema.
  Json props = Json::object(), required = Json::array();
  for (const auto& [k, v] : members) {
    props[k] = v;
    required.push_back(k);
  }
  return Json{{"type", "object"}, {"properties", props}, {"required", required}, {"additionalProperties", false}};
}

// Shared by the services of an application and the items of the port list, so a change here
// changes the schema of both.
Json PortItemSchema() { return Object({{"protocol", Type("string")}, {"port", UInt()}}); }

// The form MessageToJson writes: fields by their schema names, every one
// of them left out when empty, optional fields and messages held by
// reference, enumerations as numbers.
Json MessageSchema(const google::protobuf::Descriptor& d, int depth) {
  using FD = google::protobuf::FieldDescriptor;
  Json props = Json::object();
  for (int i = 0; i < d.field_count(); ++i) {
    const FD& f = *d.field(i);
    Json s;
    // The cases cover every C++ type protobuf has, so s is set on leaving the switch. Bytes fields
    // share CPPTYPE_STRING and are described as strings too.
    switch (f.cpp_type()) {
      case FD::CPPTYPE_STRING:
        s = Type("string");
        break;
      case FD::CPPTYPE_BOOL:
        s = Type("boolean");
        break;
      case FD::CPPTYPE_UINT32:
      case FD::CPPTYPE_UINT64:
        s = UInt();
        break;
      case FD::CPPTYPE_INT32:
      case FD::CPPTYPE_INT64:
      case FD::CPPTYPE_ENUM:
        s = Type("integer");
        break;
      case FD::CPPTYPE_FLOAT:
      case FD::CPPTYPE_DOUBLE:
        s = Type("number");
        break;
      // The top message has depth 0, so nesting is spelled out down to depth 8. A message field
      // found there becomes a plain object that admits any members; without the bound, a message
      // that contains itself would recurse forever.
      case FD::CPPTYPE_MESSAGE:
        // Recursive schemas end where no platform record nests this deep.
        s = depth < 8 ? MessageSchema(*f.message_type(), depth + 1) : Type("object");
        break;
    }
    // Maps must be tested first, because protobuf also reports a map field as repeated: it is a
    // list of generated entry messages with the fields key and value. The switch has therefore
    // built the entry's schema, and only its value part is kept. A map from string to bool becomes
    // an object or null whose additionalProperties is {"type": "boolean"}, where the next branch
    // would describe a list of entries.
    if (f.is_map()) {
      Json value = s["properties"]["value"];
      s = Json{{"type", Json::array({"null", "object"})}, {"additionalProperties", value}};
    } else if (f.is_repeated()) {
      s = List(std::move(s));
    } else if (f.has_presence()) {
      s = Ref(std::move(s));
    }
    props[f.name()] = std::move(s);
  }
  // No required list is written, unlike in Object: the encoder leaves empty fields out, so
  // requiring them would reject valid records.
  Json out{{"type", "object"}};
  if (!props.empty()) out["properties"] = std::move(props);
  out["additionalProperties"] = false;
  return out;
}

}  // namespace

// This list and model::ToJson describe the same form separately, so a member added to or removed
// from one needs the same change in the other.
Json Codec<model::Service>::Schema() {
  return Object({{"name", Type("string")},
                 {"domain", Type("string")},
                 {"port", List(PortItemSchema())},
                 {"network_mode", Type("string")},
                 {"ssres", Type("string")}});
}
Json Codec<model::Service>::Encode(const model::Service& v) { return model::ToJson(v); }

// The services entry nests both helpers: the list itself may be null, and so may each element in
// it.
Json Codec<model::RunningAppInfo>::Schema() {
  return Object({{"name", Type("string")},
                 {"appid", Type("string")},
                 {"icon", Type("string")},
                 {"jvkdomain", Type("string")},
                 {"domain", Type("string")},
                 {"running", Type("boolean")},
                 {"multi_instance", Type("boolean")},
                 {"services", List(Ref(Codec<model::Service>::Schema()))},
                 {"manifest", Type("string")}});
}
Json Codec<model::RunningAppInfo>::Encode(const model::RunningAppInfo& v) { return model::ToJson(v); }

Json Codec<pkginfo::ServiceItem>::Schema() {
  return Object(
      {{"appid", Type("string")}, {"name", Type("string")}, {"ports", List(PortItemSchema())}, {"ss", Type("string")}});
}
Json Codec<pkginfo::ServiceItem>::Encode(const pkginfo::ServiceItem& v) { return pkginfo::ToJson(v); }

// Built from the message's own descriptor, so a field added to the message shows up here without
// an edit, unlike in the hand-written schemas above.
Json Codec<cloud::tovrile::apis::sys::AppInfo>::Schema() {
  return MessageSchema(*cloud::tovrile::apis::sys::AppInfo::descriptor(), 0);
}
Json Codec<cloud::tovrile::apis::sys::AppInfo>::Encode(const cloud::tovrile::apis::sys::AppInfo& v) {
  return sdk::MessageToJson(v);
}

}  // namespace pf::mcp

namespace pf::mcpserver {

namespace {

Error NoApp() { return Error("the application-information service is not available"); }

}  // namespace

boost::asio::awaitable<Result<JvkAppListOutput>> Manager::listJvkApps(std::string uid, NoInput) {
  if (!deps_.app) co_return Fail(NoApp());
  const auto ctx = pkginfo::QueryContext(uid);
  // The lambda captures ctx and uid by reference. Both live in this coroutine's frame, which stays
  // alive while the co_await below is suspended.
  auto query = [&] { return deps_.app->GetRunningAppInfo(ctx, uid); };
  // The result has two layers: an empty outer one means the lane admitted no more work and the
  // query gave no answer, while the inner one carries the query's own error.
  auto ran = co_await RunOnLane(lanes().apps, query);
  if (!ran) co_return Fail(lanes().apps.Admission().Busy());
  auto& apps = *ran;
  if (!apps) co_return Fail(apps.error());
  JvkAppListOutput out;
  // With no applications List stays unset instead of holding an empty list; otherwise the records
  // are moved out of the result, not copied.
  if (!apps->empty()) out.List.emplace(std::make_move_iterator(apps->begin()), std::make_move_iterator(apps->end()));
  co_return out;
}

// The user id is left unnamed because the query takes none: the ports are not narrowed to the
// caller.
boost::asio::awaitable<Result<JvkAppPortsOutput>> Manager::listJvkAppPorts(std::string, NoInput) {
  if (!deps_.app) co_return Fail(NoApp());
  auto query = [&] { return deps_.app->Containers().JvkappContainerSSInfos(); };
  auto ran = co_await RunOnLane(lanes().apps, query);
  if (!ran) co_return Fail(lanes().apps.Admission().Busy());
  auto& items = *ran;
  if (!items) co_return Fail(items.error());
  JvkAppPortsOutput out;
  if (!items->empty()) out.Items = std::move(*items);
  co_return out;
}

boost::asio::awaitable<Result<AppManifestOutput>> Manager::getJvkAppManifestServices(std::string uid,
                                                                                     AppManifestServicesInput in) {
  // Checked before a lane is asked for, so a malformed call takes no place from others.
  if (in.AppID.empty()) co_return Fail("appid is required");
  auto query = [&] { return runningAppManifest(uid, in.AppID, in.Multi); };
  auto ran = co_await RunOnLane(lanes().apps, query);
  if (!ran) co_return Fail(lanes().apps.Admission().Busy());
  co_return std::move(*ran);
}

// Called from within the lane by getJvkAppManifestServices. Its result, output or error, is handed
// on whole by that caller.
Result<AppManifestOutput> Manager::runningAppManifest(const std::string& uid, const std::string& appid, bool multi) {
  if (!deps_.app) return Fail(NoApp());
  auto got = deps_.app->RunningAppManifest(uid, appid, multi);
  // The failure wraps an Error with further details; only the inner Error goes to the tool's
  // caller.
  if (!got) return Fail(got.error().error);
  AppManifestOutput out;
  out.Manifest = std::move(got->manifest);
  if (!got->services.empty())
    out.Services.emplace(std::make_move_iterator(got->services.begin()), std::make_move_iterator(got->services.end()));
  out.AppInfo = std::move(got->info);
  return out;
}

}  // namespace pf::mcpserver
