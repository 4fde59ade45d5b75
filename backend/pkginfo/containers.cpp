/*
 * Finds out which ports the processes in running containers listen on. The engine supplies the
 * containers with their labels and process ids; a host tool then lists the sockets in each one's
 * network namespace, and the parser turns that listing into sorted protocol and port pairs.
 * Failing to reach the engine or list its containers fails the query, but trouble with a single
 * container only costs that container its entry or its ports. The raw listing stays next to the
 * parsed ports in each item.
 */
#include "backend/pkginfo/containers.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "backend/pkginfo/process.h"

namespace pf::pkginfo {

Json ToJson(const ServiceItem& s) {
  Json j = Json::object();
  j["appid"] = s.appid;
  j["name"] = s.name;
  Json ports = Json::array();
  for (const auto& p : s.ports) ports.push_back(model::ToJson(p));
  j["ports"] = ports.empty() ? Json(nullptr) : std::move(ports);
  j["ss"] = s.ss;
  return j;
}

Json ToJson(const std::vector<ServiceItem>& items) {
  if (items.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : items) a.push_back(ToJson(s));
  return a;
}

ContainerPorts::ContainerPorts(ContainerSettings s) : s_(std::move(s)), log_(log::GetLogger("AppInfo")) {}

Result<std::vector<ServiceItem>> ContainerPorts::JvkContainerSSINFO(const std::string& appid, bool filter) const {
  auto client = EngineClient::New(s_.engine);
  if (!client) {
    Error e = Wrap(client.error(), "failed to create Docker client");
    log_->Error("", {log::Err(e)});
    return Fail(e);
  }
  auto list = (*client)->ContainerList();
  if (!list) {
    Error e = Wrap(list.error(), "failed to list containers");
    log_->Error("", {log::Err(e)});
    (*client)->Close();
    return Fail(e);
  }
  log_->Infof("找到 {} 个运行中的容器:\n", list->size());
  std::vector<ServiceItem> out;
  for (const auto& c : *list) {
    // A failed inspection drops this container only. Once the client reports its query over, the
    // loop stops, and the items gathered so far are still returned as a success.
    auto details = (*client)->ContainerInspect(c.id);
    if (!details) {
      log_->Errorf("无法获取容器 {} 的详细信息: {}\n", c.id.substr(0, 12), details.error().Text());
      // The rest would fail the same way, at once.
      if ((*client)->QueryOver()) break;
      continue;
    }
    auto label = [&](std::string_view key) {
      auto it = details->labels.find(std::string(key));
      return it == details->labels.end() ? std::string() : it->second;
    };
    ServiceItem item;
    item.name = label(kServiceLabel);
    item.appid = label(kAppIdLabel);
    // The older label counts only when the newer one is missing or empty.
    if (item.appid.empty()) item.appid = label(kAppIdLabelOld);
    // Filtering comes before the tool runs, so no process is started for other applications'
    // containers.
    if (filter && item.appid != appid) continue;
    // On failure the item stays, with an empty listing and therefore no ports.
    auto ss = nsenterWithSS(details->pid);
    if (!ss)
      log_->Error(log::Join("nsenter with ss", ss.error().Text()));
    else
      item.ss = std::move(*ss);
    item.ports = parseSSResult(item.ss, *log_);
    out.push_back(std::move(item));
  }
  (*client)->Close();
  return out;
}

// Only the network namespace is entered (-n), so ss itself comes from the caller's file system and
// the container need not have it.
Result<std::string> ContainerPorts::nsenterWithSS(int64_t pid) const {
  ToolRun run =
      RunTool({s_.nsenter, "-t", std::to_string(pid), "-n", "ss", "-ntulp"}, ToolOptions{.timeout = s_.toolTimeout});
  if (!run.status) return Fail(Error(run.err + " ," + run.status.error().Text(), run.status.error()));
  return std::move(run.out);
}

namespace {

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// bytes outside ASCII.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Splits at runs of white space, so column padding yields no empty fields. The results are views
// into s and must not outlive it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// host:port with an IPv6 host in brackets, by the usual rules: one colon
// outside brackets, brackets only around the whole host.
bool SplitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // The last colon separates the port. In "[::1]:80" it is at 5, right after the bracket at 4,
  // giving host "::1" and port "80".
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 == hp.size() || end + 1 != i) return false;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An IPv6 host without brackets, such as "::1:80", is ambiguous and refused.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // For a bracketed host, j and k start past the opening and the closing bracket, so only stray
  // extra ones are caught.
  if (hp.find('[', j) != std::string_view::npos) return false;
  if (hp.find(']', k) != std::string_view::npos) return false;
  port = hp.substr(i + 1);
  return true;
}

}  // namespace

std::vector<model::PortItem> parseSSResult(std::string_view text, const log::Logger& log) {
  std::vector<std::string_view> lines;
  // Text ending in a newline gives a last empty line, which the loop below skips. Empty text gives
  // one line and ends in the warning.
  for (size_t b = 0;;) {
    size_t e = text.find('\n', b);
    lines.push_back(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  std::vector<model::PortItem> out;
  if (lines.size() < 2) {
    log.Warn(log::Join("get ssresult is empty", text));
    return out;
  }
  std::set<std::string> seen;
  for (size_t n = 1; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    if (IsBlank(line)) continue;
    auto f = Fields(line);
    if (f.size() < 5) continue;
    std::string_view host, port;
    if (!SplitHostPort(f[4], host, port) || host.empty()) continue;
    if (host.starts_with("127.")) continue;
    uint64_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number, so "*" and "80x" are dropped. The wide type lets 70000
    // parse and then fail the range test.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) continue;
    std::string key = std::string(f[0]) + "/" + std::to_string(p);
    if (!seen.insert(key).second) continue;
    out.push_back({std::string(f[0]), p});
  }
  // Port first, then protocol: tcp 80, udp 53 and tcp 53 come out as tcp 53, udp 53, tcp 80.
  std::sort(out.begin(), out.end(), [](const model::PortItem& a, const model::PortItem& b) {
    return a.Port != b.Port ? a.Port < b.Port : a.Protocol < b.Protocol;
  });
  return out;
}

}  // namespace pf::pkginfo
