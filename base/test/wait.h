#pragma once

// Waiting on a condition in tests, never on a guessed duration: the limit is
// only how long a broken build takes to fail, not how long things take.

#include <chrono>
#include <thread>

namespace pf::test {

// How long a test waits for what must happen before it calls it broken. Long:
// the ThreadSanitizer build on a loaded machine is many times slower than a
// quiet Release, and the limit only bounds how long a real fault takes to
// show.
inline constexpr std::chrono::seconds kPatience{60};

template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace pf::test
