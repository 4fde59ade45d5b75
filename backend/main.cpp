// portferry: the port-forwarding service.
//
// Start-up opens the database, connects to the platform API gateway (waiting
// until it answers), loads and starts the stored rules and serves the
// control API. SIGINT or SIGTERM shut the HTTP server down first and only
// then stop every forwarder, so no request can change a rule, or write the
// rule file, after the forwarders have stopped and the file keeps every rule
// with its enabled flag for the next start.
//
// Exit status: 0 after an orderly shutdown or for -h/-help; 1 after a fatal
// log line or when the HTTP listener could not be opened or failed; 2 for a
// malformed command line, a numeric setting out of its range or a failed
// connection to the platform gateway.
//
// Settings from the environment (all optional):
//   DEBUG=1                    debug-level logging for every module
//   PORTFERRY_HOST_ALIAS       the platform's host alias: the listen host and
//                              the container host of "jvk_docker" exports
//   PORTFERRY_OUTBOUND_NAME    the name of the box's outbound addresses
//   PORTFERRY_SHUTDOWN_WAIT_MS how long shutdown lets requests in progress run
//   PORTFERRY_APP_DOMAIN_SUFFIX the platform's name suffix for application
//                              hosts ("app.<appid>.<suffix>")
//   PORTFERRY_FETCH_BASE_URL   where the platform fetches generated packages
//                              (default "http://<host alias>:53443")
//   PORTFERRY_STORE_URL        the store service ("https://host[:port]");
//                              unset, mobile builds fail "store host not
//                              configured"
//   PORTFERRY_STORE_CA_FILE    a CA file for the store in place of the
//                              system's (tests)
//   PORTFERRY_STORE_TIMEOUT_MS, PORTFERRY_INSTALL_TIMEOUT_MS
//                              the store request's limit (20 s) and the
//                              package installation's (300 s)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "backend/db/db.h"
#include "backend/forward/service.h"
#include "backend/kits/interfaces.h"
#include "backend/mcpserver/manager.h"
#include "backend/mcpserver/mcp/streamable_http.h"
#include "backend/pkginfo/app.h"
#include "backend/server/server.h"
#include "backend/ssher/export.h"
#include "base/blocking.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/log.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/io_pool.h"
#include "sdk/gateway/portal.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDbPathDefault = "/jvkapp/var";

std::string ParseCommandLine(int argc, char** argv) {
  std::string dbpath;
  pf::FlagSet flags(argc > 0 ? argv[0] : "portferry");
  flags.String("dbpath", kDbPathDefault, "sqlite db file", &dbpath);
  flags.ParseOrExit(argc, argv);
  return dbpath;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The numeric settings and the values their uses can take. Times stay far
// below what would overflow a steady_clock deadline; zero only where it
// means something (shutdown: close at once).
constexpr int64_t kHourMs = 3600 * 1000;
constexpr pf::NumberSetting kNumberSettings[] = {
    {"PORTFERRY_SHUTDOWN_WAIT_MS", 0, kHourMs, "milliseconds"},
    {"PORTFERRY_HALF_CLOSE_IDLE_MS", 1, 7 * 24 * kHourMs, "milliseconds"},
    {"PORTFERRY_UDP_ROUTE_LIMIT", 1, 1 << 20, "routes"},
    {"PORTFERRY_STORE_TIMEOUT_MS", 1, kHourMs, "milliseconds"},
    {"PORTFERRY_INSTALL_TIMEOUT_MS", 1, 24 * kHourMs, "milliseconds"},
};

// Ends start-up with status 2 and the sentence of the first numeric
// setting its use cannot take, before anything else is done.
void CheckNumberSettings() {
  for (const auto& s : kNumberSettings) {
    std::string v = Env(std::string(s.name).c_str());
    if (v.empty()) continue;
    if (auto n = pf::ParseNumberSetting(s, v); !n) {
      std::fprintf(stderr, "%s\n", n.error().Text().c_str());
      std::exit(2);
    }
  }
}

// A numeric setting from the environment (checked at start), or def when
// unset; a name outside the table is never read.
int64_t NumberEnv(std::string_view name, int64_t def) {
  for (const auto& s : kNumberSettings) {
    if (s.name != name) continue;
    std::string v = Env(std::string(name).c_str());
    if (v.empty()) return def;
    auto n = pf::ParseNumberSetting(s, v);
    return n ? *n : def;
  }
  return def;
}

// A time in milliseconds from the environment, or the default when unset.
std::chrono::milliseconds EnvMs(const char* name, std::chrono::milliseconds def) {
  return std::chrono::milliseconds(NumberEnv(name, def.count()));
}

std::chrono::milliseconds ShutdownWait() { return EnvMs("PORTFERRY_SHUTDOWN_WAIT_MS", 10s); }

pf::server::PackageSettings Packages(const pf::kits::Settings& hosts) {
  pf::server::PackageSettings p;
  p.publish.fetchBaseUrl = Env("PORTFERRY_FETCH_BASE_URL");
  if (p.publish.fetchBaseUrl.empty())
    p.publish.fetchBaseUrl = "http://" + hosts.hostAlias + ":" + std::to_string(pf::server::kListenPort);
  p.publish.installTimeout = EnvMs("PORTFERRY_INSTALL_TIMEOUT_MS", p.publish.installTimeout);
  p.apkStore.baseUrl = Env("PORTFERRY_STORE_URL");
  p.apkStore.caFile = Env("PORTFERRY_STORE_CA_FILE");
  p.apkStore.timeout = EnvMs("PORTFERRY_STORE_TIMEOUT_MS", p.apkStore.timeout);
  return p;
}

// The forwarding engine's executors and routines: rules exporting on stored
// SSH servers reach them through the SSH store, rules on users' devices
// through the portal-named relay.
pf::forward::Env ForwardEnv(asio::any_io_executor io, asio::any_io_executor blocking, pf::forward::Options opts,
                            const pf::gateway::Settings& platform, const pf::ssher::Settings& ssh) {
  pf::forward::Env env{std::move(io), std::move(blocking), std::move(opts), {}};
  pf::ssher::WireExport(env.deps, ssh);
  env.deps.getNetstack = [platform](const pf::Context& limit,
                                    const std::string& target) -> pf::Result<kelpwire::spec::NetstackPtr> {
    return pf::gateway::GetNetstack(platform, limit, target);
  };
  return env;
}

// Who ended serving: nobody yet, a signal, or the listener by itself.
enum class Ending { None, Signal, Listener };

struct Shutdown {
  std::atomic<Ending> ending{Ending::None};
  std::promise<void> done;
};

asio::awaitable<void> SignalTask(asio::signal_set& signals, pf::server::Server& srv,
                                 std::shared_ptr<pf::http::HttpServer> http, pf::log::LoggerPtr log, Shutdown& sd,
                                 asio::any_io_executor blocking) {
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  Ending none = Ending::None;
  if (!sd.ending.compare_exchange_strong(none, Ending::Signal)) co_return;
  // Later signals stay queued on the set and change nothing.
  if (auto st = co_await http->Shutdown(ShutdownWait()); !st)
    log->Fatal("Shutdown http server failed", {pf::log::Err(st.error())});
  co_await pf::RunBlocking(blocking, [&srv] { srv.Stop(); });
  sd.done.set_value();
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-splice must fail that one write, not end the
  // service: splice(2) has no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  std::string dbpath = ParseCommandLine(argc, argv);
  CheckNumberSettings();
  pf::db::InitDB(dbpath);

  pf::kits::Settings hosts;
  if (auto v = Env("PORTFERRY_HOST_ALIAS"); !v.empty()) hosts.hostAlias = v;
  if (auto v = Env("PORTFERRY_OUTBOUND_NAME"); !v.empty()) hosts.outboundName = v;

  auto log = pf::log::GetLogger("main");
  log->Info("Start Portferry Server");
  // Every session and listener takes descriptors: use all the system allows.
  if (auto before = pf::RaiseFileLimit(); !before) {
    log->Warn("failed to raise the open file limit", {pf::log::Err(before.error())});
  } else {
    auto now = pf::GetFileLimit();
    log->Info("open file limit", {pf::log::F("soft_before", before->soft), pf::log::F("hard", before->hard),
                                  pf::log::F("soft", now ? now->soft : before->soft)});
  }

  // One thread per CPU the process may use, each with a context of its own;
  // rules and sessions spread over them.
  kelpwire::spec::IoPool pool(kelpwire::spec::IoPool::DefaultThreads());
  auto io = pool.Executor();
  asio::thread_pool blocking(16);
  // Package installs and store requests wait long; they get threads of their
  // own, so a run of them never holds up the downloads they wait for.
  asio::thread_pool waits(8);

  // The platform's fixed paths; the SSH key file and known hosts beside the
  // database.
  const pf::gateway::Settings platform;
  const pf::ssher::Settings ssh;
  pf::forward::Options forward_opts;
  forward_opts.hosts = hosts;
  forward_opts.halfCloseIdle =
      std::chrono::milliseconds(NumberEnv("PORTFERRY_HALF_CLOSE_IDLE_MS", forward_opts.halfCloseIdle.count()));
  forward_opts.udpRouteLimit = static_cast<size_t>(
      std::max<int64_t>(1, NumberEnv("PORTFERRY_UDP_ROUTE_LIMIT", static_cast<int64_t>(forward_opts.udpRouteLimit))));
  pf::forward::ForwardService forwards(ForwardEnv(io, blocking.get_executor(), forward_opts, platform, ssh));
  // Waits for the gateway; a failure has ended the process with status 2.
  pf::pkginfo::AppSettings app_settings;
  app_settings.gateway = platform;
  if (auto v = Env("PORTFERRY_APP_DOMAIN_SUFFIX"); !v.empty()) app_settings.appDomainSuffix = v;
  auto app = pf::pkginfo::NewApp(app_settings);
  // The forwarders' share of the descriptors: the limit, less what is open
  // now (the pool, the database, the gateway) and a reserve for the control
  // API and the platform connections, which the forwarders never take.
  const auto limit = pf::GetFileLimit();
  static pf::DescriptorBudget budget(limit ? limit->soft : 1024, pf::OpenDescriptorCount());
  pf::DescriptorBudget::SetProcess(&budget);
  log->Info("descriptor budget", {pf::log::F("limit", budget.Limit()), pf::log::F("reserve", budget.Reserve()),
                                  pf::log::F("forwarders", budget.Free())});
  if (auto st = forwards.LoadForwardsFromFile(); !st)
    log->Error("failed to load forward config", {pf::log::Err(st.error())});

  // Each front end has its own SSH check and save.
  pf::mcpserver::Deps mcp_deps;
  mcp_deps.forwards = &forwards;
  mcp_deps.blocking = blocking.get_executor();
  mcp_deps.app = app.get();
  // The control routines of both front ends.
  pf::server::ControlDeps control = pf::server::DefaultControlDeps(platform, ssh);
  control.settings.hosts = hosts;
  // One set of lanes for both front ends, so a bound holds across them.
  control.lanes = std::make_shared<pf::server::WorkLanes>();
  mcp_deps.control = control;
  auto mcp = pf::mcpserver::NewManager(std::move(mcp_deps));
  // The server installs through app and asks the store of its settings.
  pf::server::ServerOptions srv_opts;
  srv_opts.mountMCP = [&mcp](pf::http::Router& r) { return mcp->Register(r); };
  srv_opts.control = control;
  srv_opts.packages = Packages(hosts);
  srv_opts.packageDeps.waits = waits.get_executor();
  pf::server::Server srv(forwards, *app, blocking.get_executor(), std::move(srv_opts));

  asio::signal_set signals(io, SIGINT, SIGTERM);

  std::promise<void> http_exit;
  std::string addr = hosts.hostAlias + ":" + std::to_string(pf::server::kListenPort);
  // The MCP transport bounds its bodies itself and answers in JSON-RPC form;
  // the layer's bound behind it only stops what is far past that.
  pf::http::HttpServerOptions http_opt;
  http_opt.body_limits = {{"/mcp", 2 * pf::mcp::TransportOptions{}.max_body}};
  auto http = srv.Start(
      io, addr, [&http_exit] { http_exit.set_value(); }, std::move(http_opt));
  if (!http) log->Fatal("failed to build the route table", {pf::log::Err(http.error())});

  Shutdown sd;
  asio::co_spawn(io, SignalTask(signals, srv, *http, log, sd, blocking.get_executor()), asio::detached);

  http_exit.get_future().wait();
  Ending none = Ending::None;
  int status = 0;
  if (sd.ending.compare_exchange_strong(none, Ending::Listener)) {
    // The listener ended by itself ("failed to start http server" is logged):
    // a supervisor must see the failure.
    status = 1;
    srv.Stop();
  } else {
    sd.done.get_future().wait();
  }

  // Rule-file writes of requests that outlived the shutdown wait finish here.
  blocking.join();
  boost::system::error_code ec;
  signals.cancel(ec);
  // Waits on the outside that outlived the shutdown wait (a silent peer,
  // gateway or engine) are abandoned: joining them could hold the exit for
  // minutes. Everything that must last is written by now.
  if (size_t left = control.lanes->InFlight() + kelpwire::spec::LookupsInFlight(); left > 0) {
    log->Warn("shutdown abandons waits on the outside", {pf::log::F("waits", left)});
    pool.Shutdown(0ms);
    std::fflush(nullptr);
    std::_Exit(status);
  }
  waits.stop();
  waits.join();
  pool.Shutdown(2s);
  return status;
}
