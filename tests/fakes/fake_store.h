// The store stand-in (fake_store.py) run as a child process for a test:
// HTTPS on 127.0.0.1 with the test PKI's store certificate, its records and
// script in a folder of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pf::fakes {

class FakeStore {
 public:
  // script: the path of fake_store.py.
  static Result<std::unique_ptr<FakeStore>> Start(const std::string& script, const std::string& cert,
                                                  const std::string& key, const std::filesystem::path& dir);
  ~FakeStore();

  // "https://127.0.0.1:PORT".
  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The next answers: "201", "404", "500" or "silent", and their body.
  void Answer(const std::string& what, const std::string& body = "") const;
  // Every request so far, in order, as the script records them.
  std::vector<Json> Requests() const;

 private:
  FakeStore() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace pf::fakes
