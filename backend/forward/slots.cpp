/*
 * Gives the replaceable steps of the forwarding code their initial functions. The two factories
 * build the TCP and UDP forwarders, the SSH and relay functions return an error until others are
 * assigned, and the rest ask the system. They are plain globals without a lock, so an assignment
 * must not run alongside a call.
 */
#include <unistd.h>

#include "backend/forward/forwarder.h"
#include "backend/forward/tcp_forwarder.h"
#include "backend/forward/udp_forwarder.h"
#include "backend/kits/interfaces.h"

namespace pf::forward {

ForwarderFactory newTCPForwarder = [](const Env& env, RecordPtr rec, bool pretest,
                                      StatusReporter reporter) -> Result<ForwarderPtr> {
  auto fw = NewTCPForward(env, std::move(rec), pretest, std::move(reporter));
  if (!fw) return Fail(fw.error());
  return ForwarderPtr(std::move(*fw));
};

ForwarderFactory newUDPForwarder = [](const Env& env, RecordPtr rec, bool pretest,
                                      StatusReporter reporter) -> Result<ForwarderPtr> {
  auto fw = NewUDPForwarder(env, std::move(rec), pretest, std::move(reporter));
  if (!fw) return Fail(fw.error());
  return ForwarderPtr(std::move(*fw));
};

// Returns an error because calling an empty std::function would throw; the bind attempt can then
// report it like any other failure.
std::function<Result<model::SSHItem>(const std::string&)> loadSSHItem =
    [](const std::string&) -> Result<model::SSHItem> { return Fail("ssh export is not available"); };

std::function<Result<SSHConnPtr>(const model::SSHItem&)> newSSHConn = [](const model::SSHItem&) -> Result<SSHConnPtr> {
  return Fail("ssh export is not available");
};

std::function<Result<kelpwire::spec::NetstackPtr>(const Context&, const std::string&)> getNetstack =
    [](const Context&, const std::string&) -> Result<kelpwire::spec::NetstackPtr> {
  return Fail("relay lookup is not available");
};

std::function<Result<std::vector<std::string>>()> hostInterfaceNames = []() -> Result<std::vector<std::string>> {
  auto items = kits::Interfaces();
  if (!items) return Fail(items.error());
  std::vector<std::string> names;
  for (const auto& it : *items) names.push_back(it.Name);
  return names;
};

// Passes the system's result through, so a short count or -1 with errno is the caller's to handle.
std::function<ssize_t(int, const void*, size_t)> ruleFileWrite = [](int fd, const void* buf, size_t n) {
  return ::write(fd, buf, n);
};

}  // namespace pf::forward
