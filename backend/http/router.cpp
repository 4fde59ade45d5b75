/*
 * Routes requests by matching their paths against templates compiled to regular expressions. Add
 * turns a template with {name} or {name:pattern} variables into a Row, and the Handle methods are
 * thin wrappers that choose its flags. Serve first redirects a path that is not in clean form,
 * then tries the rows in the order they were added; the first whose method and path both fit gets
 * the request, so specific routes have to be added before broader ones.
 */
#include "backend/http/router.h"

#include <boost/regex.hpp>

namespace pf::http {

struct Router::Row {
  // Empty means that any method fits, as HandlePrefix uses it.
  std::vector<std::string> methods;
  bool prefix = false;
  bool stream = false;  // the handler reads the body itself
  boost::regex re;
  // Capture group of each variable, by name.
  std::vector<std::pair<std::string, int>> vars;
  Handler handler;
};

// Defined after Row, because destroying the owned rows needs the complete type.
Router::Router() = default;
Router::~Router() = default;

namespace {

// Makes literal template text match itself: /a.b becomes \/a\.b, so the dot does not match any
// character.
std::string QuoteRegex(std::string_view s) {
  static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{}/-)";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The row joins rows_ only at the very end, so a template that fails leaves the router unchanged.
Status Router::Add(std::vector<std::string> methods, std::string_view tmpl, bool prefix, Handler h, bool stream) {
  auto row = std::make_unique<Row>();
  row->stream = stream;
  row->methods = std::move(methods);
  row->prefix = prefix;
  row->handler = std::move(h);
  if (tmpl.empty() || tmpl[0] != '/') return Fail("route template must start with /: " + std::string(tmpl));

  std::string re = "^";
  int group = 0;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      if (tmpl.find('}', i) != std::string_view::npos) return Fail("unbalanced braces in " + std::string(tmpl));
      re += QuoteRegex(tmpl.substr(i));
      break;
    }
    if (tmpl.substr(i, open - i).find('}') != std::string_view::npos)
      return Fail("unbalanced braces in " + std::string(tmpl));
    re += QuoteRegex(tmpl.substr(i, open - i));
    // The variable ends at the brace that balances the opening one, so
    // patterns may hold counted repeats such as {2}.
    int depth = 0;
    size_t close = open;
    // For {id:[0-9]{2}} depth runs 1, 2, 1, 0, so the pattern is [0-9]{2} and not cut at its first
    // closing brace.
    for (; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{')
        ++depth;
      else if (tmpl[close] == '}' && --depth == 0)
        break;
    }
    if (close == tmpl.size()) return Fail("unbalanced braces in " + std::string(tmpl));
    std::string_view inner = tmpl.substr(open + 1, close - open - 1);
    // Only the first colon separates, so a pattern may contain colons itself.
    size_t colon = inner.find(':');
    std::string name(inner.substr(0, colon));
    std::string pattern = colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    if (name.empty() || pattern.empty()) return Fail("missing name or pattern in " + std::string(tmpl));
    unsigned marks = 0;
    try {
      // Compiling the pattern alone counts its own groups and rejects one that is valid only
      // inside the added parentheses, such as a)(b.
      marks = boost::regex(pattern).mark_count();
    } catch (const std::exception& e) {
      return Fail("bad pattern in " + std::string(tmpl) + ": " + e.what());
    }
    re += "(" + pattern + ")";
    row->vars.emplace_back(std::move(name), ++group);
    // Groups inside a pattern shift the later ones: in /{id:(a|b)c}/{n}, id is group 1, the inner
    // group is 2 and n is group 3.
    group += static_cast<int>(marks);
    i = close + 1;
  }
  // Without the end anchor a prefix is plain text, not whole segments: /api also fits /apix, while
  // /api/ does not.
  if (!prefix) re += "$";
  try {
    row->re = boost::regex(re);
  } catch (const std::exception& e) {
    return Fail("bad route template " + std::string(tmpl) + ": " + e.what());
  }
  rows_.push_back(std::move(row));
  return {};
}

Status Router::HandleMethods(std::vector<std::string> methods, std::string_view tmpl, Handler h) {
  return Add(std::move(methods), tmpl, false, std::move(h));
}

Status Router::HandlePrefix(std::string_view tmpl, Handler h) { return Add({}, tmpl, true, std::move(h)); }

Status Router::HandleStream(std::string_view method, std::string_view tmpl, Handler h) {
  return Add({std::string(method)}, tmpl, false, std::move(h), true);
}

asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  std::string cleaned = CleanPath(r.path);
  // A trailing slash is part of the path, not noise.
  if (r.path.size() > 1 && r.path.back() == '/' && cleaned != "/") cleaned += '/';
  // Redirecting before the rows are tried means they see only clean paths. The query is carried
  // over, or the redirect would lose it.
  if (cleaned != r.path) {
    std::string loc = EscapePath(cleaned);
    if (!r.raw_query.empty()) loc += "?" + r.raw_query;
    w.Header().set(boost::beast::http::field::location, loc);
    w.WriteHeader(301);
    co_return;
  }
  for (const auto& row : rows_) {
    // A row with the wrong method is passed over, so a later row for the same path can still take
    // the request.
    if (!row->methods.empty() && std::find(row->methods.begin(), row->methods.end(), r.method) == row->methods.end())
      continue;
    boost::smatch m;
    bool ok = false;
    try {
      ok = row->prefix ? boost::regex_search(r.path, m, row->re, boost::match_continuous)
                       : boost::regex_match(r.path, m, row->re);
    } catch (const std::exception&) {
      // A path too complex to match fits no row.
      ok = false;
    }
    if (!ok) continue;
    // Clearing leaves just this row's variables, and str() copies them out of r.path.
    r.vars.clear();
    for (const auto& [name, g] : row->vars) r.vars[name] = m[g].str();
    // The handler of an ordinary row runs only once the body has been read whole; a stream row's
    // handler gets it unread.
    if (!row->stream) {
      if (auto st = co_await r.ReadBody(); !st) {
        // The connection closes after this answer (the layer sees the
        // body unfinished).
        if (st.error().Is(ErrKind::InvalidArgument))
          WriteError(w, "413 Request Entity Too Large", 413);
        else
          WriteError(w, "400 Bad Request", 400);
        co_return;
      }
    }
    co_await row->handler(w, r);
    co_return;
  }
  // Also the answer when a path fits but no row accepts its method; there is no separate 405.
  WriteError(w, "404 page not found", 404);
}

}  // namespace pf::http
