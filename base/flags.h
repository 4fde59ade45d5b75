// Command lines of the form the platform's launch commands use: options of
// one or two dashes, the value after "=" or as the next word. Parsing stops
// at the first word that is not an option, or after "--"; "-h" and "-help"
// ask for the usage text unless the program defines them.
#pragma once

#include <span>
#include <string>
#include <vector>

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

}  // namespace pf
