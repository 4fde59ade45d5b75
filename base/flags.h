// Command lines of the form the platform's launch commands use: options of
// one or two dashes, the value after "=" or as the next word. Parsing stops
// at the first word that is not an option, or after "--"; "-h" and "-help"
// ask for the usage text unless the program defines them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pf {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text option; *out holds def until the option is given.
  void String(std::string name, std::string def, std::string usage, std::string* out);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;              // for Error: "flag provided but not defined: -x" and the like
    std::vector<std::string> rest;  // the words after the options
  };
  // args are the words after the program name.
  Parsed Parse(std::span<const char* const> args) const;

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

  // Parse, and on Help print the usage text to standard error and exit 0,
  // on Error print the error and the usage text there and exit 2.
  std::vector<std::string> ParseOrExit(int argc, char** argv) const;

 private:
  struct Flag {
    std::string name, def, usage;
    std::string* out;
  };
  std::string program_;
  std::vector<Flag> flags_;
};

// A whole-number setting of the environment and the values its use can
// take.
struct NumberSetting {
  std::string_view name;
  int64_t min, max;
  std::string_view unit;  // what the number counts: "milliseconds", "routes"
};

// text as the value of s: a decimal whole number from s.min to s.max, else
// the one sentence that names s, the value and the range.
Result<int64_t> ParseNumberSetting(const NumberSetting& s, std::string_view text);

}  // namespace pf
