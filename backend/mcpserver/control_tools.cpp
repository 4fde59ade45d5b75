// The control tools: where a rule can listen, whether its target answers,
// and the stored SSH servers. Errors reach the caller with their own text.
#include <algorithm>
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
  // The whole text must be digits: "12" gives 12, while "12a" stops at the letter and gives
  // nothing. Empty text, a sign, a leading space and 18446744073709551616, one past the largest
  // value, give nothing as well.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

boost::asio::awaitable<Result<SimpleActionOutput>> Manager::testForwardTarget(std::string, ForwardItemInput in) {
  const auto& c = deps_.control;
  if (!c.getNetstack) co_return Fail(NotWired());
  // The pass is a local of the coroutine, so its place among the probes stays taken until the
  // probe has answered and the coroutine ends.
  auto pass = lanes().probes.Enter();
  if (!pass) co_return Fail(lanes().probes.Busy());
  auto probe = server::ProbeForwardTarget(toForwardItem(in), Context::Background(), c, nullptr);
  auto failed = co_await std::move(probe);
  // The sense is the reverse of the other results here: a value means the probe failed, and an
  // empty one means success.
  if (failed) co_return Fail(failed->error);
  co_return SimpleActionOutput{true, ""};
}

boost::asio::awaitable<Result<LookupExportsOutput>> Manager::lookupForwardExports(std::string uid, NoInput) {
  // Static, so the logger outlives each call; the request below holds only a raw pointer to it.
  static const log::LoggerPtr logger = log::GetLogger("mcpserver");
  server::LookupExportsRequest req;
  req.userID = uid;
  req.fallbackValue = uid;
  req.log = logger.get();
  const server::ControlSettings& settings = deps_.control.settings;
  auto lookup = [&] { return server::LookupExports(req, settings); };
  auto ran = co_await RunOnLane(lanes().exports, lookup);
  if (!ran) co_return Fail(lanes().exports.Admission().Busy());
  auto& got = *ran;
  if (!got) co_return Fail(got.error().error);
  LookupExportsOutput out;
  out.UserID = got->userID;
  out.Interfaces = Choices(got->interfaces);
  out.VirtualInterfaces = Choices(got->virtualInterfaces);
  out.Domains = Choices(got->domains);
  out.Nodrels = Choices(got->nodrels);
  out.SSHItems = Choices(got->sshItems);
  co_return out;
}

Result<Json> Manager::listSSHItems(const std::string&, const NoInput&) {
  Json out = Json::object();
  out["items"] = model::ToListJson(ssher::GetList());
  return out;
}

boost::asio::awaitable<Result<SimpleActionOutput>> Manager::saveSSHItem(std::string, SSHItemInput in) {
  const auto& c = deps_.control;
  // Both routines are required up front, so no server is contacted for a check whose outcome could
  // not be saved.
  if (!c.checkSSHDConfig || !c.saveSSHConfig) co_return Fail(NotWired());
  model::SSHItem item;
  if (!in.ID.empty())
    if (auto id = ReadID(in.ID)) item.Model.ID = *id;
  item.UserID = in.UserID;
  item.User = in.User;
  item.Value = in.Value;
  item.SType = in.SType;
  item.ServerIP = in.ServerIP;
  item.ServerPort = in.ServerPort;
  // Wiped as soon as item has its own copy, because in stays in the coroutine frame across the
  // waits below. Each later way out wipes item's copy too, including the refusal when the lane is
  // full.
  std::fill(in.Value.begin(), in.Value.end(), '\0');
  auto pass = lanes().sshChecks.Enter();
  if (!pass) {
    std::fill(item.Value.begin(), item.Value.end(), '\0');
    co_return Fail(lanes().sshChecks.Busy());
  }
  // The check consumes its argument, so it gets a copy; item is still needed for the save.
  model::SSHItem checked = item;
  auto checking = c.checkSSHDConfig(std::move(checked));
  auto check = co_await std::move(checking);
  // A placeholder that starts as a failure; both branches below replace it.
  Status st = Fail(Error(""));
  if (check.error) {
    st = Fail(Error(check.error->Message));
  } else {
    // Reached only after a passed check. The save runs on the blocking executor and reads item by
    // reference, so item may be wiped only after the wait has ended.
    auto save = [&] { return c.saveSSHConfig(item); };
    st = co_await RunBlocking(deps_.blocking, save);
  }
  std::fill(item.Value.begin(), item.Value.end(), '\0');
  if (!st) co_return Fail(st.error());
  co_return SimpleActionOutput{true, ""};
}

Result<SimpleActionOutput> Manager::removeSSHItem(const std::string&, const SSHItemIDInput& in) {
  // An empty id is refused here and never reaches the store.
  if (in.ID.empty()) return Fail("id is required");
  if (auto st = ssher::Remove(in.ID); !st) return Fail(st.error());
  return SimpleActionOutput{true, ""};
}

}  // namespace pf::mcpserver
