/*
 * Parses template text into a tree of text, value and if nodes, then renders the tree from a map
 * of strings. The parser carries one Context through the page: Advance moves it over text, and
 * PlanAction turns it into the escaper chain stored with each value. Rendering looks up keys and
 * applies those chains, so a place without sound escaping is reported at parse time, not while a
 * page is written.
 */
#include "zephyn/htmltmpl/template.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "zephyn/htmltmpl/internal.h"

namespace zephyn::htmltmpl {

struct Template::Node {
  enum class Kind { Text, Value, If } kind = Kind::Text;
  std::string text;  // Text: the bytes; Value, If: the key
  // Value only: applied first to last, each escaper working on the output of the one before.
  std::vector<Escaper> chain;
  std::vector<Node> then, otherwise;
};

namespace {

using Node = Template::Node;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsKey(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// A field reference ".Key".
bool ParseField(std::string_view s, std::string& key) {
  if (s.size() < 2 || s[0] != '.' || !IsKey(s.substr(1))) return false;
  key = s.substr(1);
  return true;
}

// Recursive descent: ParseList and ParseIf call each other and share pos_ and line_. name and text
// are views and must outlive the parser, and Run works once, since nothing resets pos_.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  pf::Result<std::vector<Node>> Run() {
    Context c;
    std::string_view stop;
    auto nodes = ParseList(c, stop);
    if (!nodes) return nodes;
    // No {{if}} is open here, so a stop word has nothing to close.
    if (!stop.empty()) return Fail(fmt::format("unexpected {{{{{}}}}}", stop));
    if (auto why = EndError(c); !why.empty()) return Fail(why);
    return nodes;
  }

 private:
  // Nodes up to the end of the text or up to {{else}} / {{end}}, whose word
  // goes to stop. c follows the page through them.
  pf::Result<std::vector<Node>> ParseList(Context& c, std::string_view& stop) {
    std::vector<Node> out;
    // Cleared so that an empty stop on return means the text ran out; ParseIf passes the same
    // variable for both branches.
    stop = {};
    while (pos_ < text_.size()) {
      size_t open = text_.find("{{", pos_);
      std::string_view chunk =
          text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      if (!chunk.empty()) {
        c = Advance(c, chunk);
        out.push_back({Node::Kind::Text, std::string(chunk), {}, {}, {}});
      }
      // Moving to the "{{" first makes an unclosed action report the line it opens on.
      Skip(chunk.size());
      if (open == std::string_view::npos) break;
      size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail("unclosed action");
      std::string_view action = Trim(text_.substr(open + 2, close - open - 2));
      Skip(close + 2 - pos_);
      if (action.starts_with("/*") && action.ends_with("*/") && action.size() >= 4) continue;
      std::string key;
      if (ParseField(action, key)) {
        ActionPlan plan = PlanAction(c);
        if (!plan.error.empty()) return Fail(fmt::format("{{{{{}}}}}: {}", action, plan.error));
        c = plan.after;
        out.push_back({Node::Kind::Value, key, std::move(plan.chain), {}, {}});
        continue;
      }
      if (action == "else" || action == "end") {
        stop = action;
        return out;
      }
      // Space after the word is required: "if .A" leaves ".A" after Trim, while "if.A" falls
      // through to the error below.
      if (action.starts_with("if") && action.size() > 2 && std::isspace(static_cast<unsigned char>(action[2])) &&
          ParseField(Trim(action.substr(2)), key)) {
        auto node = ParseIf(c, key);
        if (!node) return pf::Fail(node.error());
        out.push_back(std::move(*node));
        continue;
      }
      return Fail(fmt::format("unsupported action {{{{{}}}}}", action));
    }
    return out;
  }

  pf::Result<Node> ParseIf(Context& c, std::string key) {
    size_t line = line_;
    // Both branches start where the {{if}} stands. Without {{else}}, elseCtx keeps that start, so
    // the then branch has to come back to it.
    Context thenCtx = c, elseCtx = c;
    std::string_view stop;
    auto then = ParseList(thenCtx, stop);
    if (!then) return pf::Fail(then.error());
    std::vector<Node> otherwise;
    if (stop == "else") {
      auto e = ParseList(elseCtx, stop);
      if (!e) return pf::Fail(e.error());
      otherwise = std::move(*e);
    }
    // Catches both text that ran out and a second {{else}}.
    if (stop != "end") return FailAt(line, "{{if}} without {{end}}");
    // Both branches must leave the page in the same place, or what follows
    // could not be escaped for both.
    if (!(thenCtx == elseCtx)) return FailAt(line, "{{if}} branches end in different contexts");
    c = thenCtx;
    return Node{Node::Kind::If, std::move(key), {}, std::move(*then), std::move(otherwise)};
  }

  // The one place that moves pos_, which keeps line_ at one plus the newlines before it.
  void Skip(size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (text_[pos_ + i] == '\n') ++line_;
    pos_ += n;
  }

  std::unexpected<pf::Error> Fail(std::string_view why) const { return FailAt(line_, why); }
  std::unexpected<pf::Error> FailAt(size_t line, std::string_view why) const {
    return pf::Fail(pf::Error(fmt::format("template: {}:{}: {}", name_, line, why), pf::ErrKind::InvalidArgument));
  }

  std::string_view name_, text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

void Run(const std::vector<Node>& nodes, const Data& data, std::string& out) {
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::Text) {
      out += n.text;
      continue;
    }
    auto it = data.find(n.text);
    std::string_view value = it == data.end() ? std::string_view() : std::string_view(it->second);
    if (n.kind == Node::Kind::If) {
      Run(value.empty() ? n.otherwise : n.then, data, out);
      continue;
    }
    // A missing or empty value goes through the chain too, since an escaper may replace it: empty
    // in an unquoted attribute becomes ZgotmplZ.
    std::string v(value);
    for (Escaper e : n.chain) v = Escape(e, v);
    out += v;
  }
}

}  // namespace

pf::Result<Template> Template::Parse(std::string name, std::string_view text) {
  auto nodes = Parser(name, text).Run();
  if (!nodes) return pf::Fail(nodes.error());
  Template t;
  // Copies of the Template share this tree. It owns its strings, so text may go away after Parse.
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

std::string Template::Execute(const Data& data) const {
  std::string out;
  if (nodes_) Run(*nodes_, data, out);
  return out;
}

}  // namespace zephyn::htmltmpl
