// Host interfaces a rule can listen on, and the container host.
//
// The box publishes its outbound addresses under a platform host name; the
// interfaces that carry one of them are the ones offered as exports. The
// container host is reached through a second platform name, the host alias,
// and shows up as the one virtual interface "jvk_docker".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pf::kits {

struct InterfaceItem {
  std::string Name;  // "name"
  std::string IP;    // "ip"; for the virtual interface, the host alias name itself

  friend bool operator==(const InterfaceItem&, const InterfaceItem&) = default;
};

Json ToJson(const InterfaceItem& it);
// An array, empty (never null) for no items.
Json ToJson(const std::vector<InterfaceItem>& items);

inline constexpr std::string_view kVirtualInterfaceName = "jvk_docker";

// Platform host names (never addresses), a value the lookups are given: the
// main program builds one from its environment, tests name their own. The
// defaults are the deployment's.
inline constexpr std::string_view kDefaultOutboundName = "outbound.jvkapp.internal";
inline constexpr std::string_view kDefaultHostAlias = "host.jvkapp.internal";
struct Settings {
  std::string outboundName{kDefaultOutboundName};  // publishes the outbound addresses
  std::string hostAlias{kDefaultHostAlias};        // the container host
};

// The host interfaces, in the system's order, that carry one of the outbound
// addresses (of s.outboundName), each with the first such address in its own
// address order. No match is an empty list, not an error. Logs "ips [...]"
// once per call.
Result<std::vector<InterfaceItem>> Interfaces(const Settings& s);

// The first IPv4 address of the named host interface, dotted decimal.
Result<std::string> InterfaceIP4(std::string_view name);

// The virtual interfaces that exist: "jvk_docker" when s.hostAlias
// resolves, none when it resolves to no address.
Result<std::vector<InterfaceItem>> VirtualInterfaces(const Settings& s);

// The first address s.hostAlias resolves to, of either family, for
// "jvk_docker"; an error for any other name.
Result<std::string> VirtualInterfaceIP4(std::string_view name, const Settings& s);

}  // namespace pf::kits
