/*
 * Builds the key of a rule's export and finds the one key a request means. A request with both net
 * type and address is looked up directly; any other is matched against the whole map and succeeds
 * only if exactly one rule fits.
 */
#include "backend/forward/key.h"

#include <fmt/format.h>

namespace pf::forward {

ForwardKey MakeForwardKey(const model::ForwardItem& f) {
  return ForwardKey{f.LanExport.Port, f.LanExport.NetType, f.LanExport.Addr};
}

bool HasForwardProtocol(const Forward& f, std::string_view protocol) {
  if (protocol == "tcp") return f.TCPForward != nullptr;
  if (protocol == "udp") return f.UDPForward != nullptr;
  return false;
}

Result<ForwardKey> ResolveForwardKey(const ForwardMap& m, std::string_view protocol, uint64_t port,
                                     std::string_view netType, std::string_view addr) {
  if (!netType.empty() && !addr.empty()) {
    // A missing key and a key whose slot for this protocol is empty are both NotFound, with
    // different texts.
    auto it = m.find(ForwardKey{port, std::string(netType), std::string(addr)});
    if (it == m.end())
      return Fail(Error(
          fmt::format("no forwarders found for protocol={} port={} net_type={} addr={}", protocol, port, netType, addr),
          ErrKind::NotFound));
    if (!HasForwardProtocol(it->second, protocol))
      return Fail(
          Error(fmt::format("no {} forwarder found for port={} net_type={} addr={}", protocol, port, netType, addr),
                ErrKind::NotFound));
    return it->first;
  }

  const ForwardKey* found = nullptr;
  int count = 0;
  for (const auto& [k, fw] : m) {
    if (k.Port != port) continue;
    if (!netType.empty() && k.NetType != netType) continue;
    if (netType.empty() && !addr.empty() && k.Addr != addr) continue;
    if (!HasForwardProtocol(fw, protocol)) continue;
    // Counting goes on past the first match to detect ambiguity. With TCP rules at (80, n, a) and
    // (80, n, b), port 80 and n give 2 and fail; adding a takes the direct lookup.
    if (++count == 1) found = &k;
  }
  if (count == 1) return *found;
  // The texts for an ambiguous request name the part the user has to add: the address if the net
  // type was given, otherwise the net type.
  if (!netType.empty()) {
    if (count == 0)
      return Fail(Error(fmt::format("no forwarders found for protocol={} port={} net_type={}", protocol, port, netType),
                        ErrKind::NotFound));
    return Fail(Error(fmt::format("ambiguous forward rule for protocol={} port={} net_type={}, addr is required",
                                  protocol, port, netType),
                      ErrKind::Ambiguous));
  }
  if (count == 0) return Fail(Error(fmt::format("no {} forwarders found for {}", protocol, port), ErrKind::NotFound));
  if (!addr.empty())
    return Fail(Error(fmt::format("ambiguous forward rule for protocol={} port={} addr={}, net_type is required",
                                  protocol, port, addr),
                      ErrKind::Ambiguous));
  return Fail(Error(fmt::format("ambiguous forward rule for protocol={} port={}, net_type is required", protocol, port),
                    ErrKind::Ambiguous));
}

}  // namespace pf::forward
