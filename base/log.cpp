/*
 * Writes log lines, tab-separated with optional fields as JSON, to standard output or to a
 * function set by a test. A Logger holds its module's name; the level, the output and the mutex
 * are shared by the whole process in one Base. Write drops a line below the level, formats it, and
 * takes the mutex only to put it out.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace pf::log {

namespace {

struct Base {
  // Atomic because Enabled reads it without taking mu.
  std::atomic<Level> level{EnvLevel()};
  std::mutex mu;  // one line at a time
  std::function<void(std::string_view)> out;
};

Base& TheBase() {
  static Base b;  // built once, on first use
  return b;
}

void WriteAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    // A short write continues with the bytes left; an error ends the attempt, so a closed output
    // cannot keep the loop running.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// JSON with a space after each colon and each comma, strings escaped as JSON
// does but without the markup escapes of API bodies.
void Spaced(const Json& v, std::string& out) {
  // Recurses through objects and arrays; only scalars and keys go through the library's dump,
  // which would otherwise leave out the spaces.
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        Spaced(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        Spaced(v[i], out);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

const char* LevelText(Level l) {
  switch (l) {
    case Level::Debug:
      // Terminal colour sequences: one sets the colour, the last resets it.
      return "\x1b[35mDEBUG\x1b[0m";
    case Level::Info:
      return "\x1b[34mINFO\x1b[0m";
    case Level::Warn:
      return "\x1b[33mWARN\x1b[0m";
    case Level::Error:
      return "\x1b[31mERROR\x1b[0m";
    case Level::Fatal:
      return "\x1b[31mFATAL\x1b[0m";
  }
  return "";
}

}  // namespace

Level EnvLevel() {
  const char* d = std::getenv("DEBUG");
  // Only the exact value "1" turns debugging on; "true" or an empty value leaves Info.
  return d && std::string_view(d) == "1" ? Level::Debug : Level::Info;
}

std::string Cut(std::string_view text) {
  if (text.size() <= kOutsideLimit) return std::string(text);
  // The limit and the count are in bytes, and the count is that of the whole text.
  return fmt::format("{}... ({} bytes in all)", text.substr(0, kOutsideLimit), text.size());
}

Fields Append(std::initializer_list<Fields> lists) {
  Fields out;
  // Keeps the order of the lists and of their fields; a key that occurs twice is written twice.
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

std::string ShortCaller(std::string_view file, unsigned line) {
  size_t last = file.rfind('/');
  // Keeps the file and its directory: "/src/base/log.cpp" becomes "base/log.cpp", while a path
  // with one slash stays whole. The test for last > 0 keeps last - 1 from wrapping.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, line);
}

std::string FormatLine(const Time& t, Level l, std::string_view name, std::string_view caller, std::string_view msg,
                       const Fields& f) {
  std::string line = t.LogForm();
  line += '\t';
  line += LevelText(l);
  line += '\t';
  line += name;
  line += '\t';
  line += caller;
  line += '\t';
  line += msg;
  // Without fields the line ends after msg, with no trailing tab.
  if (!f.empty()) {
    line += '\t';
    line += '{';
    for (size_t i = 0; i < f.size(); ++i) {
      if (i) line += ", ";
      line += Json(f[i].key).dump(-1, ' ', false, Json::error_handler_t::replace);
      line += ": ";
      Spaced(f[i].value, line);
    }
    line += '}';
  }
  line += '\n';
  return line;
}

bool Logger::Enabled(Level l) const { return l >= TheBase().level.load(std::memory_order_relaxed); }

void Logger::Write(Level l, std::string_view msg, const Fields& f, Loc loc) const {
  if (!Enabled(l)) return;
  // Formatted before the lock, so that threads wait only for each other's output.
  std::string line = FormatLine(Time::Now(), l, name_, ShortCaller(loc.file_name(), loc.line()), msg, f);
  Base& b = TheBase();
  std::lock_guard lk(b.mu);
  // Runs with mu held, so the function must not write a log line itself: it would lock mu again.
  if (b.out)
    b.out(line);
  else
    WriteAll(line);
}

void Logger::Fatal(std::string_view msg, const Fields& f, Loc loc) const {
  // The process ends even when the level keeps this line from being written.
  Write(Level::Fatal, msg, f, loc);
  // Standard output is written unbuffered above; end without running other
  // threads' destructors under them.
  std::_Exit(1);
}

LoggerPtr GetLogger(std::string_view module) {
  // Builds the shared state now, which fixes the moment DEBUG is read.
  TheBase();
  return std::make_shared<const Logger>(std::string(module));
}

void SetOutputForTest(std::function<void(std::string_view)> out) {
  Base& b = TheBase();
  std::lock_guard lk(b.mu);
  // An empty function brings standard output back.
  b.out = std::move(out);
}

void SetLevelForTest(Level l) { TheBase().level = l; }

}  // namespace pf::log
