// The control tools: where a rule can listen, whether its target answers,
// and the stored SSH servers. Errors reach the caller with their own text.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>

#include "backend/mcpserver/manager.h"
#include "backend/ssher/store.h"

namespace pf::mcpserver {

namespace {

std::vector<ExportChoice> Choices(const std::vector<model::TargetNetTypeOption>& options) {
  std::vector<ExportChoice> out;
  for (const auto& o : options) out.push_back({o.Value, o.Label});
  return out;
}

Error NotWired() { return Error("the control tools are not available"); }

// A decimal unsigned 64-bit id, or nothing.
std::optional<uint64_t> ReadID(const std::string& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

template <class T>
T Manager::runIO(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(deps_.io, std::move(task), boost::asio::use_future).get();
}

Result<SimpleActionOutput> Manager::testForwardTarget(const std::string&, const ForwardItemInput& in) {
  const auto& c = deps_.control;
  if (!deps_.io || !c.getNetstack) return Fail(NotWired());
  auto failed = runIO(server::ProbeForwardTarget(toForwardItem(in), Context::Background(), c, nullptr));
  if (failed) return Fail(failed->error);
  return SimpleActionOutput{true, ""};
}

Result<LookupExportsOutput> Manager::lookupForwardExports(const std::string& uid, const NoInput&) {
  static const log::LoggerPtr logger = log::GetLogger("mcpserver");
  server::LookupExportsRequest req;
  req.userID = uid;
  req.fallbackValue = uid;
  req.log = logger.get();
  auto got = server::LookupExports(req, deps_.control.settings);
  if (!got) return Fail(got.error().error);
  LookupExportsOutput out;
  out.UserID = got->userID;
  out.Interfaces = Choices(got->interfaces);
  out.VirtualInterfaces = Choices(got->virtualInterfaces);
  out.Domains = Choices(got->domains);
  out.Nodrels = Choices(got->nodrels);
  out.SSHItems = Choices(got->sshItems);
  return out;
}

Result<Json> Manager::listSSHItems(const std::string&, const NoInput&) {
  Json out = Json::object();
  out["items"] = model::ToListJson(ssher::GetList());
  return out;
}

Result<SimpleActionOutput> Manager::saveSSHItem(const std::string&, const SSHItemInput& in) {
  const auto& c = deps_.control;
  if (!deps_.io || !c.checkSSHDConfig || !c.saveSSHConfig) return Fail(NotWired());
  model::SSHItem item;
  if (!in.ID.empty())
    if (auto id = ReadID(in.ID)) item.Model.ID = *id;
  item.UserID = in.UserID;
  item.User = in.User;
  item.Value = in.Value;
  item.SType = in.SType;
  item.ServerIP = in.ServerIP;
  item.ServerPort = in.ServerPort;
  auto check = runIO(c.checkSSHDConfig(item));
  Status st = check.error ? Status(Fail(Error(check.error->Message))) : c.saveSSHConfig(item);
  std::fill(item.Value.begin(), item.Value.end(), '\0');
  if (!st) return Fail(st.error());
  return SimpleActionOutput{true, ""};
}

Result<SimpleActionOutput> Manager::removeSSHItem(const std::string&, const SSHItemIDInput& in) {
  if (in.ID.empty()) return Fail("id is required");
  if (auto st = ssher::Remove(in.ID); !st) return Fail(st.error());
  return SimpleActionOutput{true, ""};
}

}  // namespace pf::mcpserver
