// One forward rule: where the box listens, where traffic goes, and its
// runtime state. The record of the rule file, the registry and the API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/kits/interfaces.h"
#include "backend/kits/optional.h"
#include "base/json.h"
#include "base/time.h"

namespace pf::model {

// Export net types.
inline constexpr std::string_view kNetSSH = "SSH";
inline constexpr std::string_view kNetDomain = "DOMAIN";
inline constexpr std::string_view kNetNodrel = "NODREL";
inline constexpr std::string_view kNetInterface = "INTERFACE";
inline constexpr std::string_view kNetWildcard = "WILDCARD_ADDR";
inline constexpr std::string_view kNetVirtualInterface = "VIRTUAL_INTERFACE";

// Runtime states.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusRetrying = "retrying";
inline constexpr std::string_view kStatusPortOccupied = "port_occupied";

struct LanExport {
  std::string NetType;
  std::string Addr;
  uint64_t Port = 0;
  friend bool operator==(const LanExport&, const LanExport&) = default;
};

struct TargetIngress {
  std::string NetType;
  std::string Addr;
  uint64_t Port = 0;
  friend bool operator==(const TargetIngress&, const TargetIngress&) = default;
};

// A target seen from a user's device; carried as JSON text in TargetIngress.Addr.
struct TargetNodrelItem {
  std::string Nodrel;
  std::string IP;
  uint64_t Port = 0;
  std::string Protocol;
  friend bool operator==(const TargetNodrelItem&, const TargetNodrelItem&) = default;
};

struct ForwardItem {
  kits::Optional<bool> Enabled;
  std::string Protocol;
  bool IsRange = false;
  std::optional<std::vector<int64_t>> RangePort;  // nullopt: no list (null)
  kits::Optional<std::string> RuntimeStatus;
  kits::Optional<std::string> RuntimeMessage;
  Time LastErrorAt;
  std::string UserID;
  bool MultiInstance = false;
  model::LanExport LanExport;
  model::TargetIngress TargetIngress;
  kits::Optional<std::string> Comment;
  Time CreatedAt;
  Time UpdatedAt;

  // The listening address of a single-port rule; a virtual interface is
  // hosts' host alias.
  std::string LanExportAddr(const kits::Settings& hosts) const;
  // The listening address of one port of a range.
  std::string LanExportAddrPort(int64_t port, const kits::Settings& hosts) const;
  // The dial address of the target.
  std::string TargetCombAddr() const;
  // The dial address of the target with the given port in place of its own.
  std::string TargetCombAddrPort(int64_t port) const;

 private:
  std::string ExportAddr(const std::string& port, bool range, const kits::Settings& hosts) const;
  std::string TargetAddr(std::optional<int64_t> port) const;
};

Json ToJson(const LanExport& e);
Json ToJson(const TargetIngress& t);
Json ToJson(const TargetNodrelItem& t);
// All fourteen keys, in field order.
Json ToJson(const ForwardItem& f);

Status FromJson(const Json& v, LanExport& e);
Status FromJson(const Json& v, TargetIngress& t);
Status FromJson(const Json& v, TargetNodrelItem& t);
Status FromJson(const Json& v, ForwardItem& f);

// Decodes one whole JSON document into a fresh record.
Result<ForwardItem> ParseForwardItem(std::string_view text);
// Reads the first JSON value of text as a target item; what follows is ignored.
Result<TargetNodrelItem> ParseTargetNodrelItem(std::string_view text);

}  // namespace pf::model
