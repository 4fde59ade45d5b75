/*
 * Pins down the command line parser and the number settings with tables of inputs and exact
 * results. Each command line gets a new FlagSet bound to two local strings, so no case sees what
 * another one set. Error sentences and the usage text are compared whole.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// One command line and what must come of it. port and target are the bound variables after
// parsing, also when parsing fails; rest holds the words left unparsed.
struct FlagCase {
  std::vector<const char*> args;
  pf::FlagSet::Outcome outcome;
  std::string port, target, error;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesTheLaunchCommandForms) {
  using O = pf::FlagSet::Outcome;
  // Parsing stops at the first word that is no option. "--" is dropped from the rest, while
  // "extra" and a lone "-" stay in it. An empty value, as in "-port=", replaces the default, and
  // of repeated options the last one counts.
  const std::vector<FlagCase> cases = {
      {{}, O::Ok, "10", "", "", {}},
      {{"-port=33"}, O::Ok, "33", "", "", {}},
      {{"-port", "33"}, O::Ok, "33", "", "", {}},
      {{"--port=33", "--target", "10.0.0.5"}, O::Ok, "33", "10.0.0.5", "", {}},
      {{"-target=a=b", "-port="}, O::Ok, "", "a=b", "", {}},
      {{"-port", "1", "-port", "2"}, O::Ok, "2", "", "", {}},
      // The value word is taken whatever it looks like.
      {{"-target", "-port"}, O::Ok, "10", "-port", "", {}},
      {{"-port=33", "extra", "-target=x"}, O::Ok, "33", "", "", {"extra", "-target=x"}},
      {{"--", "-port=1"}, O::Ok, "10", "", "", {"-port=1"}},
      {{"-", "-port=1"}, O::Ok, "10", "", "", {"-", "-port=1"}},
      {{"-h"}, O::Help, "10", "", "", {}},
      {{"--help", "-port=1"}, O::Help, "10", "", "", {}},
      {{"-port"}, O::Error, "10", "", "flag needs an argument: -port", {}},
      {{"-bogus=1"}, O::Error, "10", "", "flag provided but not defined: -bogus", {}},
      {{"---port=1"}, O::Error, "10", "", "bad flag syntax: ---port=1", {}},
      {{"-=1"}, O::Error, "10", "", "bad flag syntax: -=1", {}},
  };
  for (const auto& c : cases) {
    // Both start empty, so a "10" found later shows that the default was written through the
    // pointer.
    std::string port, target;
    pf::FlagSet fs("zephyn");
    fs.String("port", "10", "the local listen port", &port);
    fs.String("target", "", "the target ip to forward", &target);
    auto p = fs.Parse(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, c.outcome) << what;
    EXPECT_EQ(p.error, c.error) << what;
    EXPECT_EQ(port, c.port) << what;
    EXPECT_EQ(target, c.target) << what;
    EXPECT_EQ(p.rest, c.rest) << what;
  }
}

TEST(FlagSet, UsageListsOptionsByNameWithTheirDefaults) {
  std::string a, b;
  pf::FlagSet fs("/x/zephyn");
  // Registered in reverse order, so the expected text shows the sorting by name. An empty default
  // is not mentioned.
  fs.String("target", "", "the target ip to forward", &a);
  fs.String("port", "10", "the local listen port", &b);
  EXPECT_EQ(fs.Usage(),
            "Usage of /x/zephyn:\n"
            "  -port string\n    \tthe local listen port (default \"10\")\n"
            "  -target string\n    \tthe target ip to forward\n");
}

// Only decimal digits within the range pass; anything else is refused with
// the sentence, which shows no more than the value's start.
TEST(NumberSetting, TakesDecimalsWithinTheRangeOnly) {
  const pf::NumberSetting s{"PF_WAIT_MS", 1, 604800000, "milliseconds"};
  const std::string range = " is not accepted: it takes a whole number of milliseconds from 1 to 604800000";
  // Leading zeros are allowed and do not mean octal: "0060000" is 60000. Both ends of the range
  // pass, and 604800001 is one too many. The twenty-digit values do not fit an int64_t and must be
  // refused, not wrapped round into the range.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"1", 1},
      {"60000", 60000},
      {"0060000", 60000},
      {"604800000", 604800000},
      {"604800001", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-99999999999999999999", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+5", std::nullopt},
      {"5ms", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = pf::ParseNumberSetting(s, text);
    if (want) {
      EXPECT_TRUE(got && *got == *want) << text;
      continue;
    }
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), "PF_WAIT_MS=\"" + text + "\"" + range) << text;
  }
  // Only the first 64 bytes are shown, and the dots stand outside the closing quote. The newline
  // is byte 65, so it is cut off too.
  auto longer = pf::ParseNumberSetting(s, std::string(64, '7') + "\n" + std::string(1000, '7'));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Text(), "PF_WAIT_MS=\"" + std::string(64, '7') + "\"..." + range);
}

}  // namespace
