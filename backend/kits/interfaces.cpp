/*
 * Finds which network interfaces carry the addresses a host name resolves to, and answers for one
 * virtual interface that stands for a second host name. Resolver results and interface addresses
 * both pass through AddrText, so they can be compared as plain text. Interfaces needs both
 * sources, InterfaceIP4 only the address listing, and the two virtual functions only the resolver.
 * The two host names are process-wide and are read and changed under one mutex.
 */
#include "backend/kits/interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/log.h"

namespace pf::kits {

namespace {

// Fetched on first use, so it does not depend on the order in which other files' statics are set
// up.
const log::LoggerPtr& Log() {
  static const log::LoggerPtr lg = log::GetLogger("Kits");
  return lg;
}

// mu guards both strings; take it for any read or write of them.
struct Settings {
  std::mutex mu;
  std::string outbound{kDefaultOutboundName};
  std::string host_alias{kDefaultHostAlias};
};

Settings& TheSettings() {
  static Settings s;
  return s;
}

// The space after the name is part of the message, and the tests compare the whole text.
Error NotFoundIP4(std::string_view name) { return Error(fmt::format("not found ip4 in device {} ", name)); }

bool IsV4Mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// The address in the form people write it: dotted decimal for IPv4 and for
// IPv4-mapped IPv6, the compressed form for other IPv6; no zone.
std::string AddrText(const sockaddr* sa) {
  // Zeroed, so an address of any other family gives empty text. The size fits the longest IPv6
  // form, and so IPv4 too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IsV4Mapped(a6))
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  }
  return buf;
}

// Every address the name resolves to, in resolver order, each once.
Result<std::vector<std::string>> LookupIP(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // errno has a meaning only for EAI_SYSTEM; the other codes have their own texts.
    std::string why = rc == EAI_SYSTEM ? std::generic_category().message(errno) : gai_strerror(rc);
    return Fail(fmt::format("lookup {}: {}", name, why));
  }
  // Taken over only after success, since a failed lookup leaves no list to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    std::string t = AddrText(p->ai_addr);
    // Duplicates are compared as text, so an IPv4 address and its mapped form count as one. The
    // linear search keeps the resolver's order.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

// One listing of all interface addresses, kept for the length of one call.
struct IfAddrs {
  ifaddrs* head = nullptr;
  // head stays null when the listing failed. A copy of this struct would free the list twice, so
  // it is passed by reference.
  ~IfAddrs() {
    if (head) ::freeifaddrs(head);
  }
};

Status ListAddrs(IfAddrs& a) {
  if (::getifaddrs(&a.head) != 0)
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "getifaddrs"));
  return {};
}

// ifa_name carries an IPv4 label such as "eth0:1" for secondary addresses
// added with one; those still belong to "eth0".
bool BelongsTo(const ifaddrs* ifa, std::string_view name) {
  // An interface can be listed without an address. This check also protects IsIP and the other
  // readers of ifa_addr, which must run after it.
  if (!ifa->ifa_name || !ifa->ifa_addr) return false;
  std::string_view n(ifa->ifa_name);
  // For "eth0", "eth0:1" matches but "eth01" does not. The size test comes first so that the index
  // stays inside the label.
  return n == name || (n.size() > name.size() && n.starts_with(name) && n[name.size()] == ':');
}

bool IsIP(const ifaddrs* ifa) { return ifa->ifa_addr->sa_family == AF_INET || ifa->ifa_addr->sa_family == AF_INET6; }

// Logs a failed lookup and still returns it, so both virtual functions report it the same way.
Result<std::vector<std::string>> ResolveHostAlias(const std::string& alias) {
  auto ips = LookupIP(alias);
  if (!ips) Log()->Error(log::Join("lookup", alias), {log::Err(ips.error())});
  return ips;
}

}  // namespace

Json ToJson(const InterfaceItem& it) {
  Json j = Json::object();
  j["name"] = it.Name;
  j["ip"] = it.IP;
  return j;
}

Json ToJson(const std::vector<InterfaceItem>& items) {
  Json a = Json::array();
  for (const auto& it : items) a.push_back(ToJson(it));
  return a;
}

// Returns a copy made under the lock, so the caller can run a slow lookup without holding it.
std::string OutboundName() {
  auto& s = TheSettings();
  std::lock_guard lk(s.mu);
  return s.outbound;
}

void SetOutboundName(std::string name) {
  auto& s = TheSettings();
  std::lock_guard lk(s.mu);
  s.outbound = std::move(name);
}

std::string HostAlias() {
  auto& s = TheSettings();
  std::lock_guard lk(s.mu);
  return s.host_alias;
}

void SetHostAlias(std::string name) {
  auto& s = TheSettings();
  std::lock_guard lk(s.mu);
  s.host_alias = std::move(name);
}

Result<std::vector<InterfaceItem>> Interfaces() {
  struct if_nameindex* idx = ::if_nameindex();
  if (!idx) return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "if_nameindex"));
  std::unique_ptr<struct if_nameindex, decltype(&::if_freenameindex)> idx_guard(idx, &::if_freenameindex);

  auto ips = LookupIP(OutboundName());
  if (!ips) return Fail(ips.error());

  std::string joined;
  for (const auto& ip : *ips) joined += (joined.empty() ? "" : " ") + ip;
  Log()->Infof("ips [{}]", joined);

  std::set<std::string> wanted(ips->begin(), ips->end());
  IfAddrs addrs;
  if (auto st = ListAddrs(addrs); !st) return Fail(st.error());

  std::vector<InterfaceItem> items;
  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* p = idx; p->if_index != 0 && p->if_name; ++p) {
    std::string_view name(p->if_name);
    for (ifaddrs* a = addrs.head; a; a = a->ifa_next) {
      if (!BelongsTo(a, name) || !IsIP(a)) continue;
      std::string t = AddrText(a->ifa_addr);
      if (wanted.contains(t)) {
        items.push_back({std::string(name), std::move(t)});
        // Stops at the first match in the interface's own address order, so an interface with two
        // wanted addresses is listed once.
        break;
      }
    }
  }
  return items;
}

Result<std::string> InterfaceIP4(std::string_view name) {
  std::string n(name);
  // An unknown name fails here with the system's error. The "not found ip4" text is kept for an
  // interface that exists but has no IPv4 address.
  if (::if_nametoindex(n.c_str()) == 0)
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "route ip+net: " + n));
  IfAddrs addrs;
  if (auto st = ListAddrs(addrs); !st) return Fail(st.error());
  for (ifaddrs* a = addrs.head; a; a = a->ifa_next) {
    if (!BelongsTo(a, name)) continue;
    const sockaddr* sa = a->ifa_addr;
    if (sa->sa_family == AF_INET ||
        (sa->sa_family == AF_INET6 && IsV4Mapped(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)))
      return AddrText(sa);
  }
  return Fail(NotFoundIP4(name));
}

Result<std::vector<InterfaceItem>> VirtualInterfaces() {
  std::string alias = HostAlias();
  auto ips = ResolveHostAlias(alias);
  if (!ips) return Fail(ips.error());
  std::vector<InterfaceItem> items;
  // The lookup only decides whether the item exists; the addresses it found are dropped.
  if (!ips->empty()) items.push_back({std::string(kVirtualInterfaceName), alias});
  return items;
}

Result<std::string> VirtualInterfaceIP4(std::string_view name) {
  if (name != kVirtualInterfaceName) return Fail(NotFoundIP4(name));
  std::string alias = HostAlias();
  auto ips = ResolveHostAlias(alias);
  if (!ips) return Fail(ips.error());
  // A lookup can succeed with no IPv4 or IPv6 address. VirtualInterfaces gives an empty list then,
  // but here an address is required, so it is an error, logged here because ResolveHostAlias logs
  // only failed lookups.
  if (ips->empty()) {
    Error e(fmt::format("lookup {}: no such host", alias));
    Log()->Error(log::Join("lookup", alias), {log::Err(e)});
    return Fail(e);
  }
  return ips->front();
}

}  // namespace pf::kits
