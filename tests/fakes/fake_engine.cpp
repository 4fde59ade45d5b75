/*
 * Serves a scripted container engine over HTTP on a Unix socket: a ping, a container list and an
 * inspect call per container. Start binds the socket and runs one io_context on one thread, where
 * Accept spawns a Serve coroutine per connection and Answer builds each reply from what Current
 * returns. The setters may run on other threads and share Impl's fields with that thread under mu,
 * so a change shows from the next request on. A state file, when set, is read again for each
 * request and takes precedence over the containers set in code.
 */
#include "tests/fakes/fake_engine.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"

namespace pf::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

// Members are destroyed in reverse order, so the stalled sockets and the acceptor go before the
// io_context they are bound to. The thread must be joined before that happens.
struct FakeEngine::Impl {
  asio::io_context io;
  local::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  std::string apiVersion = "1.41";
  std::vector<Container> containers;
  std::string stateFile;
  Mode mode = Mode::Serve;
  std::optional<std::string> rawList;
  std::map<std::string, std::string> rawInspect;
  std::vector<std::string> targets;
  std::vector<std::shared_ptr<local::socket>> stalled;

  struct State {
    std::string apiVersion;
    std::vector<Container> containers;
    std::optional<Mode> mode;  // the state file's, over the one set
  };

  // Takes mu itself and holds it while reading the file, so callers must not already hold it.
  State Current() {
    std::lock_guard lock(mu);
    State s{apiVersion, containers, std::nullopt};
    if (stateFile.empty()) return s;
    std::ifstream in(stateFile);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = json::Parse(ss.str());
    // Text that is not a JSON object means an engine without containers; it does not fall back to
    // the ones set in code. Version and mode still come from the setters.
    if (!j || !j->is_object()) return State{apiVersion, {}, std::nullopt};
    s.apiVersion = j->value("api_version", apiVersion);
    // Other values leave mode unset, and Answer then uses the one from SetMode.
    if (const std::string stall = j->value("stall", ""); stall == "all")
      s.mode = Mode::Stall;
    else if (stall == "inspect")
      s.mode = Mode::StallInspect;
    s.containers.clear();
    const Json list = j->value("containers", Json::array());
    for (const auto& c : list) {
      if (!c.is_object()) continue;
      Container k;
      k.id = c.value("id", "");
      k.pid = c.value("pid", int64_t{0});
      const Json labels = c.value("labels", Json::object());
      for (const auto& [key, v] : labels.items())
        if (v.is_string()) k.labels[key] = v.get<std::string>();
      s.containers.push_back(std::move(k));
    }
    return s;
  }

  // The answer to one request: status, body, and the version header.
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::string version;
    bool stall = false;
  };

  Reply Answer(const std::string& target) {
    // Must come before the locked block below: Current locks the same non-recursive mutex.
    State st = Current();
    Mode m;
    std::optional<std::string> raw_list;
    std::map<std::string, std::string> raw_inspect;
    {
      std::lock_guard lock(mu);
      // Recorded before the reply is chosen, so pings, failures and stalled requests are listed
      // too.
      targets.push_back(target);
      m = mode;
      raw_list = rawList;
      raw_inspect = rawInspect;
    }
    if (st.mode) m = *st.mode;
    // Tested ahead of the modes, so a ping succeeds even while the engine stalls or fails.
    if (target == "/_ping") return {200, "OK", st.apiVersion};
    if (m == Mode::Stall) return {200, "", "", true};
    if (m == Mode::Fail) return {500, R"({"message":"engine failure"})", st.apiVersion};
    // The complete target must match: "/v1.41/containers/json" gives the list, whereas the same
    // path with a query string ends in the 404 at the bottom. Any numeric version is accepted.
    static const std::regex list(R"(^/v[0-9]+\.[0-9]+/containers/json$)");
    static const std::regex inspect(R"(^/v[0-9]+\.[0-9]+/containers/([^/]+)/json$)");
    std::smatch sm;
    if (std::regex_match(target, list)) {
      if (raw_list) return {200, *raw_list, st.apiVersion};
      Json a = Json::array();
      for (const auto& c : st.containers) a.push_back({{"Id", c.id}, {"Names", {"/" + c.id}}, {"State", "running"}});
      return {200, json::Dump(a), st.apiVersion};
    }
    if (std::regex_match(target, sm, inspect)) {
      if (m == Mode::StallInspect) return {200, "", "", true};
      std::string id = sm[1];
      // Checked before the container search, so a canned body also works for an id that is not in
      // the list.
      if (auto it = raw_inspect.find(id); it != raw_inspect.end()) return {200, it->second, st.apiVersion};
      for (const auto& c : st.containers) {
        if (c.id != id) continue;
        Json labels = Json::object();
        for (const auto& [k, v] : c.labels) labels[k] = v;
        Json j = {{"Id", c.id},
                  {"Config", {{"Labels", labels}, {"Image", "fake"}}},
                  {"State", {{"Status", "running"}, {"Running", true}, {"Pid", c.pid}}}};
        return {200, json::Dump(j), st.apiVersion};
      }
      return {404, R"({"message":"No such container: )" + id + "\"}", st.apiVersion};
    }
    return {404, R"({"message":"page not found"})", st.apiVersion};
  }

  // The shared pointer keeps the socket open for as long as this coroutine runs. Errors arrive as
  // values through as_tuple, so a client that disconnects ends the loop without an exception.
  asio::awaitable<void> Serve(std::shared_ptr<local::socket> s) {
    // Lives across requests because a read may take in bytes of the next request, which the
    // following pass needs.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(*s, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      Reply r = Answer(std::string(req.target()));
      if (r.stall) {
        // Without this second owner the socket would close on return, and the client would see an
        // end of stream instead of a hang.
        std::lock_guard lock(mu);
        stalled.push_back(s);  // held open, unanswered, until the fake ends
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
      res.set(http::field::content_type, "application/json");
      if (!r.version.empty()) res.set("API-Version", r.version);
      res.body() = r.body;
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the assignment of the body.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*s, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto s = std::make_shared<local::socket>(io);
      auto [ec] = co_await acceptor.async_accept(*s, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, Serve(s), asio::detached);
    }
  }
};

Result<std::unique_ptr<FakeEngine>> FakeEngine::Start(const std::string& socketPath) {
  std::unique_ptr<FakeEngine> e(new FakeEngine());
  e->impl_ = std::make_shared<Impl>();
  auto& impl = *e->impl_;
  std::error_code rm;
  // A socket file left at this path would make bind fail. The error is ignored.
  std::filesystem::remove(socketPath, rm);
  boost::system::error_code ec;
  impl.acceptor.open(local(), ec);
  if (!ec) impl.acceptor.bind(local::endpoint(socketPath), ec);
  if (!ec) impl.acceptor.listen(64, ec);
  if (ec) return Fail("fake engine: listen on " + socketPath + ": " + ec.message());
  // Queued before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(impl.io, impl.Accept(), asio::detached);
  // The thread borrows Impl by reference; the destructor's join keeps that reference valid.
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return e;
}

FakeEngine::~FakeEngine() {
  if (!impl_) return;
  // Makes run() return without waiting for open connections; otherwise the join could block on the
  // pending accept.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeEngine::SetApiVersion(std::string v) {
  std::lock_guard lock(impl_->mu);
  impl_->apiVersion = std::move(v);
}
void FakeEngine::SetContainers(std::vector<Container> cs) {
  std::lock_guard lock(impl_->mu);
  impl_->containers = std::move(cs);
}
void FakeEngine::SetStateFile(std::string path) {
  std::lock_guard lock(impl_->mu);
  impl_->stateFile = std::move(path);
}
void FakeEngine::SetMode(Mode m) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = m;
}
// Passing nullopt brings back the list generated from the containers.
void FakeEngine::SetRawList(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mu);
  impl_->rawList = std::move(body);
}
void FakeEngine::SetRawInspect(const std::string& id, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->rawInspect[id] = std::move(body);
}
// Returns a copy in order of arrival, which later requests do not change.
std::vector<std::string> FakeEngine::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace pf::fakes
