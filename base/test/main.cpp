// The main of every test binary: a child mode when PF_TEST_CHILD names one,
// the tests otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/test/child.h"

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("PF_TEST_CHILD")) {
    auto it = pf::test::ChildModes().find(mode);
    if (it == pf::test::ChildModes().end()) {
      std::fprintf(stderr, "no child mode %s\n", mode);
      return 2;
    }
    return it->second();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
