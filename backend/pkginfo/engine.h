// A client of the container engine's HTTP API on its Unix socket: the two
// calls the port discovery makes, with API version negotiation.
//
// Every call is bounded by the call limit (connect, request and answer
// together), and all calls of one client by the query limit from its
// creation: a listing and its inspections share one deadline. Answers are decoded strictly, and only for what is read:
// a missing or wrong-typed member fails that call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pf::pkginfo {

struct EngineSettings {
  std::string socketPath = "/jvkapp/run/jvk-docker/docker.sock";
  std::chrono::milliseconds callTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds queryTimeout = std::chrono::seconds(30);
};

// The newest API version this client speaks.
inline constexpr std::string_view kEngineAPIVersion = "1.43";

struct ContainerSummary {
  std::string id;
};

struct ContainerDetails {
  std::map<std::string, std::string> labels;
  int64_t pid = 0;  // of the container's main process; 0 when not running
};

class EngineClient {
 public:
  // Fails for a socket path that cannot be a Unix socket address.
  static Result<std::unique_ptr<EngineClient>> New(EngineSettings s);
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // The running containers, in the engine's order.
  Result<std::vector<ContainerSummary>> ContainerList();
  Result<ContainerDetails> ContainerInspect(std::string_view id);
  // Whether the query's time is up: every call fails from then on.
  bool QueryOver() const { return std::chrono::steady_clock::now() >= deadline_; }
  // The version the calls use once negotiated (tests).
  const std::string& Version() const { return version_; }
  // Closes the idle connection to the engine.
  void Close();

  struct Answer {
    unsigned status = 0;
    std::string body;
    std::string apiVersion;  // the "API-Version" header
  };

 private:
  explicit EngineClient(EngineSettings s);
  Result<Answer> Get(const std::string& target);
  boost::asio::awaitable<Result<Answer>> ExchangeTask(const std::string& target, bool& fresh);
  Status Negotiate();
  Result<std::string> Call(const std::string& path);

  EngineSettings s_;
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::io_context io_;
  std::optional<boost::asio::local::stream_protocol::socket> conn_;
  std::string version_;
};

}  // namespace pf::pkginfo
