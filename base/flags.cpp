/*
 * Parses command-line options into strings owned by the caller, prints their usage text, and
 * checks whole-number settings. String registers an option and writes its default at once; Parse
 * then overwrites the target through the stored pointer, so each target must outlive the parsing.
 * ParseOrExit wraps Parse for a program's start and returns only when parsing succeeds.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

namespace pf {

void FlagSet::String(std::string name, std::string def, std::string usage, std::string* out) {
  *out = def;
  // def is moved away here, so the copy into *out has to come first.
  flags_.push_back({std::move(name), std::move(def), std::move(usage), out});
}

FlagSet::Parsed FlagSet::Parse(std::span<const char* const> args) const {
  Parsed p;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" counts as an ordinary word: it ends the options and stays in rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps over "--" itself, so that rest starts with the word after it.
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // Refuses forms such as "---x", "-=v" and "--=v", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.outcome = Outcome::Error;
      p.error = "bad flag syntax: " + std::string(s);
      return p;
    }
    std::string value;
    bool hasValue = false;
    // The first "=" splits: "--a=b=c" gives name "a" and value "b=c". "-a=" gives an empty value
    // that still counts as given, so the next word is not taken.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto f = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (f == flags_.end()) {
      if (name == "h" || name == "help") {
        p.outcome = Outcome::Help;
        return p;
      }
      p.outcome = Outcome::Error;
      p.error = "flag provided but not defined: -" + std::string(name);
      return p;
    }
    // The next word is taken whatever it looks like, even with a leading dash. An option given
    // twice keeps its last value, and options stored before a later error stay stored.
    if (!hasValue && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) {
      p.outcome = Outcome::Error;
      p.error = "flag needs an argument: -" + std::string(name);
      return p;
    }
    *f->out = std::move(value);
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

std::string FlagSet::Usage() const {
  // Sorts pointers, which leaves flags_ in the order of registration.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " string\n    \t" + f->usage;
    if (!f->def.empty()) out += " (default " + GoQuote(f->def) + ")";
    out += '\n';
  }
  return out;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv) const {
  std::span<const char* const> args;
  // With argc of 0 or 1 the span stays empty, and argv is not touched.
  if (argc > 1) args = std::span<const char* const>(argv + 1, static_cast<size_t>(argc - 1));
  Parsed p = Parse(args);
  if (p.outcome == Outcome::Ok) return std::move(p.rest);
  if (p.outcome == Outcome::Error) std::fprintf(stderr, "%s\n", p.error.c_str());
  std::fputs(Usage().c_str(), stderr);
  std::exit(p.outcome == Outcome::Help ? 0 : 2);
}

Result<int64_t> ParseNumberSetting(const NumberSetting& s, std::string_view text) {
  // Decimal digits with a minus at most: no blanks, plus signs or bases.
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // p == end refuses trailing text: "12ms" stops at the "m". Empty text and numbers beyond int64_t
  // come back with an error in ec.
  if (ec == std::errc() && p == end && v >= s.min && v <= s.max) return v;
  // An outside value: only its start goes into the sentence.
  constexpr size_t kShown = 64;
  std::string shown = GoQuote(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return Fail(std::string(s.name) + "=" + shown + " is not accepted: it takes a whole number of " +
              std::string(s.unit) + " from " + std::to_string(s.min) + " to " + std::to_string(s.max));
}

}  // namespace pf
