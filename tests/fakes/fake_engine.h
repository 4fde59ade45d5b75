// A stand-in for the box's container engine: a small HTTP/1.1 server on a
// Unix socket that answers the engine API's ping, container list and
// container inspection with scripted containers, and fails or stalls on
// request. Written from the engine API's public reference; it serves only
// what the port discovery asks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pf::fakes {

class FakeEngine {
 public:
  struct Container {
    std::string id;
    std::map<std::string, std::string> labels;
    int64_t pid = 0;
  };
  enum class Mode {
    Serve,         // answer
    Fail,          // 500 with an error message, for every call but the ping
    Stall,         // read the request and never answer, for every call but the ping
    StallInspect,  // the same for container inspections only
  };

  static Result<std::unique_ptr<FakeEngine>> Start(const std::string& socketPath);
  ~FakeEngine();

  // "" leaves the API-Version header out of the ping's answer.
  void SetApiVersion(std::string v);
  void SetContainers(std::vector<Container> cs);
  // When set, read before every answer instead of the scripted state:
  // {"api_version": "1.41", "containers": [{"id", "labels", "pid"}]}, and
  // "stall": "all" or "inspect" for the mode Stall or StallInspect.
  void SetStateFile(std::string path);
  void SetMode(Mode m);
  // Bodies that replace what the fake would write: the list, or one
  // container's inspection.
  void SetRawList(std::optional<std::string> body);
  void SetRawInspect(const std::string& id, std::string body);
  // Request targets received, in order.
  std::vector<std::string> Targets() const;

  struct Impl;

 private:
  FakeEngine() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pf::fakes
