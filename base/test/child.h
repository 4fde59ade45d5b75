// Child modes of a test binary: code a test runs in a fresh process of the
// same binary (a fatal path, the environment read at start). The variable
// PF_TEST_CHILD names the mode; the binary then runs it in place of its
// tests and exits with what it returns, so a child mode is no test of its
// own.
#pragma once

#include <map>
#include <string>

namespace pf::test {

using ChildMain = int (*)();

inline std::map<std::string, ChildMain>& ChildModes() {
  static std::map<std::string, ChildMain> modes;
  return modes;
}

inline bool RegisterChildMode(const char* name, ChildMain run) {
  ChildModes().emplace(name, run);
  return true;
}

}  // namespace pf::test

// PF_TEST_CHILD_MODE(Name) { ...; return 0; } defines the mode "Name".
#define PF_TEST_CHILD_MODE(name)                                                                                 \
  int name##ChildMode();                                                                                         \
  [[maybe_unused]] const bool name##ChildModeRegistered = ::pf::test::RegisterChildMode(#name, name##ChildMode); \
  int name##ChildMode()
