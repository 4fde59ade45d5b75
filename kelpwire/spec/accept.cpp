/*
 * Runs an accept loop that hands connections to a callback one at a time. With a budget set,
 * descriptors are taken before the accept, so a shortage pauses the loop and no connection is
 * accepted without them.
 */
#include <algorithm>

#include "kelpwire/spec/net.h"

namespace kelpwire::spec {

using namespace std::chrono_literals;

namespace {

// A connection of another stack, with the descriptors taken for it.
class StreamIncoming final : public Incoming {
 public:
  StreamIncoming(ConnPtr c, pf::DescriptorBudget::Hold fds) : taken_{std::move(c), std::move(fds)} {}
  // Closes a connection that the callback did not take out with TakeConn.
  ~StreamIncoming() {
    if (taken_.conn) (void)taken_.conn->Close();
  }
  AcceptedConn TakeConn() override { return std::move(taken_); }

 private:
  AcceptedConn taken_;
};

}  // namespace

std::chrono::milliseconds NextBudgetPause(std::chrono::milliseconds last) {
  // From 0 the pauses run 5, 10, 20, 40, 80 and then stay at 100 ms.
  return last == 0ms ? 5ms : std::min(last * 2, std::chrono::milliseconds(100ms));
}

asio::awaitable<pf::Error> AcceptEachOf(Listener& l, pf::Context ended, AcceptOptions o, AcceptFn each) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    pf::DescriptorBudget::Hold fds;
    if (o.budgetPerConnection > 0) {
      fds = pf::DescriptorBudget::TakeProcess(o.budgetPerConnection);
      if (!fds) {
        // pause is 0 only at the first failed try, so one shortage is reported once.
        if (pause == 0ms && o.onBudgetShort) o.onBudgetShort();
        pause = NextBudgetPause(pause);
        co_await pf::SleepUnlessDone(ended, pause);
        if (ended.Done()) break;
        continue;
      }
      pause = 0ms;
    }
    auto c = co_await l.Accept();
    if (!c) {
      (void)l.Close();
      co_return c.error();
    }
    StreamIncoming in(std::move(*c), std::move(fds));
    each(in);
  }
  (void)l.Close();
  co_return pf::Error::Closed();
}

}  // namespace kelpwire::spec
