/*
 * Holds the routines that Deps starts out with: adapters that return the concrete forwarders as
 * ForwarderPtr, routines that refuse SSH and relay work, and the lookup of interface names.
 */
#include "backend/forward/forwarder.h"
#include "backend/forward/tcp_forwarder.h"
#include "backend/forward/udp_forwarder.h"
#include "backend/kits/interfaces.h"

namespace pf::forward {

// The concrete pointer is unwrapped and converted to the base pointer by hand; an error passes
// through unchanged.
Result<ForwarderPtr> NewTCPForwarderPtr(const Env& env, RecordPtr rec, bool pretest, StatusReporter reporter) {
  auto fw = NewTCPForward(env, std::move(rec), pretest, std::move(reporter));
  if (!fw) return Fail(fw.error());
  return ForwarderPtr(std::move(*fw));
}

Result<ForwarderPtr> NewUDPForwarderPtr(const Env& env, RecordPtr rec, bool pretest, StatusReporter reporter) {
  auto fw = NewUDPForwarder(env, std::move(rec), pretest, std::move(reporter));
  if (!fw) return Fail(fw.error());
  return ForwarderPtr(std::move(*fw));
}

// A function that fails gives the caller an ordinary error, where an empty std::function would
// throw.
Result<model::SSHItem> NoSSHItem(const std::string&) { return Fail("ssh export is not available"); }

Result<SSHConnPtr> NoSSHConn(const model::SSHItem&) { return Fail("ssh export is not available"); }

Result<kelpwire::spec::NetstackPtr> NoNetstack(const Context&, const std::string&) {
  return Fail("relay lookup is not available");
}

// Keeps the order of the source list, since legacy rule files listen on the first name.
Result<std::vector<std::string>> KitsInterfaceNames() {
  auto items = kits::Interfaces();
  if (!items) return Fail(items.error());
  std::vector<std::string> names;
  for (const auto& it : *items) names.push_back(it.Name);
  return names;
}

}  // namespace pf::forward
