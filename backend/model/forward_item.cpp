/*
 * Builds the listening and dial addresses of a forward rule and converts the rule and its nested
 * records to and from JSON. The public address methods only choose a port and hand over to
 * ExportAddr or TargetAddr, which branch on the net type. For a NODREL target the address field
 * itself holds JSON, so TargetAddr runs it through ParseTargetNodrelItem and the readers below.
 * Readers receive the position of a key in the list given to json::ReadObject, so each list and
 * its switch must change together.
 */
#include "backend/model/forward_item.h"

#include <fmt/format.h>

#include "backend/kits/interfaces.h"
#include "base/log.h"

namespace pf::model {

namespace {

// The logger is fetched on the first call and then shared; a function-local static avoids
// depending on the initialization order of other globals.
const log::LoggerPtr& Log() {
  static const log::LoggerPtr l = log::GetLogger("Model");
  return l;
}

// A time that was never set is still written as text, "0001-01-01T00:00:00Z", not as null.
Json TimeJson(const Time& t) { return Json(t.Rfc3339Nano()); }

}  // namespace

// Net types are compared with exact letter case, so "nodrel" matches no branch and falls to the
// last return. The port arrives as text, and range tells a port of a range from the rule's own
// port, which matters only for wildcard addresses.
std::string ForwardItem::ExportAddr(const std::string& port, bool range) const {
  const auto& nt = LanExport.NetType;
  if (nt == kNetSSH) return fmt::format("0.0.0.0:{}", port);
  if (nt == kNetDomain) return fmt::format("{}:{}", LanExport.Addr, port);
  if (nt == kNetNodrel) return fmt::format("127.0.0.1:{}", port);
  if (nt == kNetInterface || nt == kNetVirtualInterface) {
    auto ip = nt == kNetInterface ? kits::InterfaceIP4(LanExport.Addr) : kits::VirtualInterfaceIP4(LanExport.Addr);
    if (!ip) {
      // The reason for the failed lookup goes only to the log. The caller gets a fixed text
      // without a port, so a non-empty result is not proof of a usable address.
      Log()->Error("not found ip4, ", {log::Err(ip.error())});
      return "not found ipv4";
    }
    return fmt::format("{}:{}", *ip, port);
  }
  if (nt == kNetWildcard) {
    if (!range && LanExport.Addr == "*") return fmt::format(":{}", port);
    if (!range && LanExport.Addr == "[::]") return fmt::format("[::]:{}", port);
    return fmt::format("0.0.0.0:{}", port);
  }
  return "";
}

std::string ForwardItem::LanExportAddr() const { return ExportAddr(std::to_string(LanExport.Port), false); }

// Passing true selects the range form even when port equals LanExport.Port.
std::string ForwardItem::LanExportAddrPort(int64_t port) const { return ExportAddr(std::to_string(port), true); }

// Without a port the target's own port is used; with one, only the port part of the result
// changes.
std::string ForwardItem::TargetAddr(std::optional<int64_t> port) const {
  if (TargetIngress.NetType == kNetNodrel) {
    // The text is decoded anew on each call, so an edit to TargetIngress.Addr takes effect at
    // once. Text that cannot be decoded is logged and yields no address.
    auto item = ParseTargetNodrelItem(TargetIngress.Addr);
    if (!item) {
      Log()->Error("decode target nodrel item failed", {log::Err(item.error())});
      return "";
    }
    // The port comes from the decoded item, not from TargetIngress.Port: an item port of 22 wins
    // over an ingress port of 80.
    return port ? fmt::format("{}:{}", item->IP, *port) : fmt::format("{}:{}", item->IP, item->Port);
  }
  // A multi-instance target is reached under a per-user host name: user "u1" and address "app"
  // with port 80 give "u1.app:80". NODREL targets have returned already and never get this prefix.
  std::string host = MultiInstance ? fmt::format("{}.{}", UserID, TargetIngress.Addr) : TargetIngress.Addr;
  return port ? fmt::format("{}:{}", host, *port) : fmt::format("{}:{}", host, TargetIngress.Port);
}

std::string ForwardItem::TargetCombAddr() const { return TargetAddr(std::nullopt); }
std::string ForwardItem::TargetCombAddrPort(int64_t port) const { return TargetAddr(port); }

namespace {
// LanExport and TargetIngress share their three fields.
template <class T>
Json EndpointJson(const T& e) {
  Json j = Json::object();
  j["net_type"] = e.NetType;
  j["addr"] = e.Addr;
  j["port"] = e.Port;
  return j;
}
}  // namespace

Json ToJson(const LanExport& e) { return EndpointJson(e); }
Json ToJson(const TargetIngress& t) { return EndpointJson(t); }

Json ToJson(const TargetNodrelItem& t) {
  Json j = Json::object();
  j["nodrel"] = t.Nodrel;
  j["ip"] = t.IP;
  j["port"] = t.Port;
  j["protocol"] = t.Protocol;
  return j;
}

Json ToJson(const ForwardItem& f) {
  Json j = Json::object();
  j["enabled"] = kits::ToJson(f.Enabled);
  j["protocol"] = f.Protocol;
  j["is_range"] = f.IsRange;
  // No list and an empty list stay distinct: nullopt becomes null, an empty vector becomes [].
  j["range_port"] = f.RangePort ? Json(*f.RangePort) : Json(nullptr);
  j["runtime_status"] = kits::ToJson(f.RuntimeStatus);
  j["runtime_message"] = kits::ToJson(f.RuntimeMessage);
  j["last_error_at"] = TimeJson(f.LastErrorAt);
  j["user_id"] = f.UserID;
  j["multi_instance"] = f.MultiInstance;
  j["lan_export"] = ToJson(f.LanExport);
  j["target_ingress"] = ToJson(f.TargetIngress);
  j["comment"] = kits::ToJson(f.Comment);
  j["created_at"] = TimeJson(f.CreatedAt);
  j["updated_at"] = TimeJson(f.UpdatedAt);
  return j;
}

namespace {
// LanExport and TargetIngress share their three fields.
template <class T>
Status ReadEndpoint(const Json& v, T& e, std::string_view type, std::string_view prefix) {
  // An owned string is needed because a string_view cannot be joined to a literal with +. The
  // prefix makes field names such as "lan_export.port".
  std::string pre(prefix);
  return json::ReadObject(v, type, {"net_type", "addr", "port"}, [&](size_t i, const Json& x) -> Status {
    switch (i) {
      case 0:
        return json::Read(x, e.NetType, pre + ".net_type");
      case 1:
        return json::Read(x, e.Addr, pre + ".addr");
      default:
        return json::Read(x, e.Port, pre + ".port");
    }
  });
}
}  // namespace

Status FromJson(const Json& v, LanExport& e) { return ReadEndpoint(v, e, "LanExport", "lan_export"); }
Status FromJson(const Json& v, TargetIngress& t) { return ReadEndpoint(v, t, "TargetIngress", "target_ingress"); }

Status FromJson(const Json& v, TargetNodrelItem& t) {
  return json::ReadObject(v, "TargetNodrelItem", {"nodrel", "ip", "port", "protocol"},
                          [&](size_t i, const Json& x) -> Status {
                            switch (i) {
                              case 0:
                                return json::Read(x, t.Nodrel, "nodrel");
                              case 1:
                                return json::Read(x, t.IP, "ip");
                              case 2:
                                return json::Read(x, t.Port, "port");
                              default:
                                return json::Read(x, t.Protocol, "protocol");
                            }
                          });
}

// The case numbers follow the key list above them, so a key inserted in the middle shifts every
// later case.
Status FromJson(const Json& v, ForwardItem& f) {
  return json::ReadObject(
      v, "ForwardItem",
      {"enabled", "protocol", "is_range", "range_port", "runtime_status", "runtime_message", "last_error_at", "user_id",
       "multi_instance", "lan_export", "target_ingress", "comment", "created_at", "updated_at"},
      [&](size_t i, const Json& x) -> Status {
        switch (i) {
          case 0:
            return kits::FromJson(x, f.Enabled, "enabled");
          case 1:
            return json::Read(x, f.Protocol, "protocol");
          case 2:
            return json::Read(x, f.IsRange, "is_range");
          case 3: {
            // A null leaves RangePort as it was, which is nullopt in the fresh record of
            // ParseForwardItem.
            if (x.is_null()) return {};
            // Reading into a local vector first keeps a bad element, as in [1,"2"], from leaving a
            // partial list in the rule.
            std::vector<int64_t> ports;
            if (auto st = json::Read(x, ports, "range_port"); !st) return st;
            f.RangePort = std::move(ports);
            return {};
          }
          case 4:
            return kits::FromJson(x, f.RuntimeStatus, "runtime_status");
          case 5:
            return kits::FromJson(x, f.RuntimeMessage, "runtime_message");
          case 6:
            return json::Read(x, f.LastErrorAt, "last_error_at");
          case 7:
            return json::Read(x, f.UserID, "user_id");
          case 8:
            return json::Read(x, f.MultiInstance, "multi_instance");
          case 9:
            return FromJson(x, f.LanExport);
          case 10:
            return FromJson(x, f.TargetIngress);
          case 11:
            return kits::FromJson(x, f.Comment, "comment");
          case 12:
            return json::Read(x, f.CreatedAt, "created_at");
          default:
            return json::Read(x, f.UpdatedAt, "updated_at");
        }
      });
}

Result<ForwardItem> ParseForwardItem(std::string_view text) {
  // The whole text must be one document, so {"protocol":"tcp"} {} is refused. A failure at either
  // step returns the error and drops the partly filled record.
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  ForwardItem f;
  if (auto st = FromJson(*v, f); !st) return Fail(st.error());
  return f;
}

Result<TargetNodrelItem> ParseTargetNodrelItem(std::string_view text) {
  auto v = json::ParseFirst(text);
  if (!v) return Fail(v.error());
  TargetNodrelItem t;
  if (auto st = FromJson(*v, t); !st) return Fail(st.error());
  return t;
}

}  // namespace pf::model
