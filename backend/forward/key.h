// The identity of a rule slot, and how operations find the rule they name.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backend/forward/forwarder.h"
#include "backend/model/forward_item.h"
#include "base/error.h"

namespace pf::forward {

// The export (port, net type, address). The protocol is not part of it, so
// one key holds at most one TCP and one UDP rule.
struct ForwardKey {
  uint64_t Port = 0;
  std::string NetType;
  std::string Addr;
  friend auto operator<=>(const ForwardKey&, const ForwardKey&) = default;
};

ForwardKey MakeForwardKey(const model::ForwardItem& f);

// The two protocol slots of one key; nullptr is an absent slot.
struct Forward {
  ForwarderPtr TCPForward;
  ForwarderPtr UDPForward;
};

// "tcp" with a TCP slot or "udp" with a UDP slot; any other text is false.
bool HasForwardProtocol(const Forward& f, std::string_view protocol);

using ForwardMap = std::map<ForwardKey, Forward>;

// The one key that (protocol, port, netType, addr) names; netType and addr
// may be empty (not given). The errors are the texts callers show to users.
Result<ForwardKey> ResolveForwardKey(const ForwardMap& m, std::string_view protocol, uint64_t port,
                                     std::string_view netType, std::string_view addr);

}  // namespace pf::forward
