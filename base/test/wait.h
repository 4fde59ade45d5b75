#pragma once

// Waiting on a condition in tests, never on a guessed duration: the limit is
// only how long a broken build takes to fail, not how long things take.

#include <chrono>
#include <thread>

namespace pf::test {

template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace pf::test
