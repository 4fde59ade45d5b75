/*
 * Checks the forwarding helpers without touching the network: which log fields a forward item
 * yields and in what order, how errors are told apart by kind, and what closing a handle writes to
 * the log. The first two tests are driven by case tables. The last one swaps the process's log
 * output for a string and closes a fake handle that counts its closes.
 */
#include "backend/forward/util.h"

#include <gtest/gtest.h>

#include "backend/forward/key.h"

namespace pf::forward {
namespace {

// Keeps order and duplicates, so the comparisons below also fail on a moved or repeated field.
std::vector<std::string> Keys(const log::Fields& f) {
  std::vector<std::string> k;
  for (const auto& x : f) k.push_back(x.key);
  return k;
}

TEST(ForwardFields, RangeFieldsOnlyForARangeOfTwo) {
  const std::vector<std::string> base{"protocol",        "is_range",    "user_id",     "multi_instance",
                                      "export_net_type", "export_addr", "export_port", "target_net_type",
                                      "target_addr",     "target_port"};
  // The two extra keys need both the flag and exactly two ports: 8000 and 8010 with the flag give
  // twelve keys, while one port, three ports, no ports or a cleared flag leave the ten of base.
  struct Case {
    bool range;
    std::optional<std::vector<int64_t>> ports;
    bool withRange;
  } cases[] = {{true, std::vector<int64_t>{8000, 8010}, true},
               {true, std::vector<int64_t>{8000}, false},
               {true, std::vector<int64_t>{1, 2, 3}, false},
               {true, std::nullopt, false},
               {false, std::vector<int64_t>{8000, 8010}, false}};
  for (const auto& c : cases) {
    model::ForwardItem f;
    f.IsRange = c.range;
    f.RangePort = c.ports;
    auto want = base;
    if (c.withRange) {
      want.push_back("range_start");
      want.push_back("range_end");
    }
    EXPECT_EQ(Keys(ForwardFields(&f)), want);
  }
  EXPECT_EQ(Keys(ForwardFields(nullptr)), std::vector<std::string>{"forward_item_nil"});
  // A null item still takes the port: its marker field comes first and listen_port follows.
  auto lp = ForwardFieldsWithListenPort(nullptr, 9);
  EXPECT_EQ(Keys(lp), (std::vector<std::string>{"forward_item_nil", "listen_port"}));
  EXPECT_EQ(Keys(ForwardKeyFields(ForwardKey{80, "DOMAIN", "a"})),
            (std::vector<std::string>{"export_port", "export_net_type", "export_addr"}));
}

// Wrapping counts differently per classifier: an address-in-use error is still recognised under a
// Wrap, while a wrapped closed or timeout error is not.
TEST(ErrorClassifiers, Table) {
  Error closed = Error::Closed();
  Error wrappedClosed = Wrap(closed, "accept tcp 0.0.0.0:80");
  Error inUse = Error::FromCode(std::make_error_code(std::errc::address_in_use), "bind");
  struct Case {
    Error e;
    bool inUse, closed, timeout;
  } cases[] = {
      {inUse, true, false, false},
      {Wrap(inUse, "listen tcp :80"), true, false, false},
      // Kinds decide, never texts.
      {Error("bind: address already in use"), false, false, false},
      {Error("use of closed network connection"), false, false, false},
      {closed, false, true, false},
      {wrappedClosed, false, false, false},
      {Error::Timeout(), false, false, true},
      {Wrap(Error::Timeout(), "read"), false, false, false},
      {Error("connection refused"), false, false, false},
  };
  // Each error goes through all three classifiers, so a match by the wrong one fails too.
  for (const auto& c : cases) {
    EXPECT_EQ(IsAddressInUseErr(&c.e), c.inUse) << c.e.Text();
    EXPECT_EQ(IsClosedErr(c.e), c.closed) << c.e.Text();
    EXPECT_EQ(IsTimeoutErr(c.e), c.timeout) << c.e.Text();
  }
  EXPECT_FALSE(IsAddressInUseErr(nullptr));
}

// The first Close gives the chosen result; later ones give a closed error inside a Wrap, which
// IsClosedErr rejects but CloseWithLog must still keep quiet about.
struct FakeClosable {
  int closes = 0;
  Status result;
  Status Close() {
    ++closes;
    return closes == 1 ? result : Fail(Wrap(Error::Closed(), "close tcp"));
  }
};

TEST(CloseWithLog, WarnsOnRealFailureOnlyAndIgnoresAlreadyClosed) {
  std::string lines;
  // The sink holds a reference to lines, so it has to be taken out before this test returns.
  log::SetOutputForTest([&](std::string_view l) { lines += l; });
  auto lg = log::GetLogger("Forward");
  FakeClosable ok;
  CloseWithLog(*lg, &ok, "failed to close tcp listener");
  CloseWithLog(*lg, &ok, "failed to close tcp listener");  // second close: already closed
  EXPECT_EQ(ok.closes, 2);
  EXPECT_EQ(lines, "");
  FakeClosable bad{0, Fail(Error("disk on fire"))};
  CloseWithLog(*lg, &bad, "failed to close forward config file", {log::F("path", "/x")});
  // The type is spelled out because it cannot be deduced from nullptr.
  CloseWithLog<FakeClosable>(*lg, nullptr, "never");
  log::SetOutputForTest(nullptr);
  // The caller's fields come before the error in the logged line.
  EXPECT_NE(lines.find("failed to close forward config file\t{\"path\": \"/x\", \"error\": \"disk on fire\"}"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("never"), std::string::npos);
}

}  // namespace
}  // namespace pf::forward
