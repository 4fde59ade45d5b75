/*
 * Turns template text into an output string in three stages. Lexer cuts the text into a flat list
 * of items, Parser builds nodes and pipelines from them with functions already looked up, and Exec
 * walks that tree against a data value. Template::Parse runs the first two stages and keeps the
 * result in a Tree beside its functions and limits. Template::Execute needs that Tree and makes a
 * new Exec per call, so variables, output and step count start afresh. Failures travel back as
 * Error values, and a failed run returns no partial output.
 */
#include "backend/tmpl/template.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "backend/tmpl/internal.h"

namespace pf::tmpl {

// ---- values ---------------------------------------------------------------

std::string_view Value::TypeName() const {
  // The case numbers are positions in the variant v_, so adding or reordering its alternatives
  // means changing this switch too. The names reach users through error messages.
  switch (v_.index()) {
    case 0:
      return "nil";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "float";
    case 4:
      return "string";
    case 5:
      return "list";
    case 6:
      return "map";
    default:
      return "time";
  }
}

// Each accessor in an if tests whether the value has that type, and the returned expression then
// judges its content. A false bool therefore ends at the Bool line and does not fall through. Nil,
// zero, empty text and empty containers are false; what is left, such as a time, is true.
bool Value::Truth() const {
  if (IsNil()) return false;
  if (auto b = Bool()) return *b;
  if (auto i = Int()) return *i != 0;
  if (auto f = Float()) return *f != 0;
  if (auto s = Text()) return !s->empty();
  if (auto l = AsList()) return !l->empty();
  if (auto d = AsDict()) return !d->empty();
  return true;
}

// ---- lexer ----------------------------------------------------------------

namespace {

// Space is a token of its own because it separates arguments: .a.b is one operand with two field
// names, while .a .b is two operands.
enum class Tok {
  Text,
  Left,
  Right,
  Space,
  Ident,
  Keyword,
  Field,
  Var,
  Dot,
  String,
  RawString,
  Char,
  Number,
  Bool,
  Nil,
  LParen,
  RParen,
  Pipe,
  Declare,
  Assign,
  Comma,
  Eof,
};

// The text is an owned copy, so items outlive the source. String and Char items keep their quotes
// and escapes, a Field item drops its dot, and a Var item keeps its dollar sign.
struct Item {
  Tok tok;
  std::string text;
  int line;
};

Error ParseError(std::string_view name, int line, std::string_view msg) {
  return Error(fmt::format("template: {}:{}: {}", name, line, msg));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as name characters, which keeps multi-byte UTF-8 names in one piece
// without decoding them.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Words listed here can never be function names. The last three are recognised so that the parser
// can report them as unsupported and not as undefined functions.
bool IsKeyword(std::string_view s) {
  return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "break" || s == "continue" ||
         s == "define" || s == "template" || s == "block";
}

// Makes one pass over src_ and gives its items away at the end, so an instance serves one run.
// pos_ and line_ must advance together: any code that steps over source which may hold a newline
// has to call CountLines, or later errors name the wrong line.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  // Alternates between plain text and actions: it finds the next opening delimiter, emits the text
  // before it, then lets LexAction consume the action. The list ends with an Eof item, which the
  // parser relies on as its stopper.
  Result<std::vector<Item>> Run() {
    while (pos_ < src_.size()) {
      size_t open = src_.find("{{", pos_);
      size_t text_end = open == std::string_view::npos ? src_.size() : open;
      std::string_view text = src_.substr(pos_, text_end - pos_);
      // The flag was set by the closing delimiter of the previous action, so the trimming falls on
      // the text that follows it.
      if (trim_next_) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) ++k;
        // Trimmed white space leaves the output but still counts towards line numbers.
        CountLines(text.substr(0, k));
        text.remove_prefix(k);
        trim_next_ = false;
      }
      if (open == std::string_view::npos) {
        Emit(Tok::Text, std::string(text));
        CountLines(text);
        pos_ = src_.size();
        break;
      }
      // A "{{-" followed by white space trims the text before it.
      bool trim_before = open + 3 < src_.size() && src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      // Saved before counting so that the text item carries the line it starts on. Counting comes
      // before the trailing trim for the same reason as above: the removed newlines are still part
      // of the source.
      int text_line = line_;
      CountLines(text);
      if (trim_before) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      if (!text.empty()) items_.push_back({Tok::Text, std::string(text), text_line});
      // Skips the minus and one white space character when trimming, otherwise just the two
      // braces. Since the white space is required, {{-3}} is not a trim marker and yields the
      // number -3.
      pos_ = open + (trim_before ? 4 : 2);
      if (auto st = LexAction(); !st) return Fail(st.error());
    }
    Emit(Tok::Eof, "");
    return std::move(items_);
  }

 private:
  void Emit(Tok t, std::string s) { items_.push_back({t, std::move(s), line_}); }
  void CountLines(std::string_view s) {
    for (char c : s)
      if (c == '\n') ++line_;
  }
  Status Err(std::string_view msg) { return Fail(ParseError(name_, line_, msg)); }

  // At " -}}" or "}}": consumes it and reports true.
  bool AtRight(bool consume) {
    // The trimming form is exactly one white space character followed by -}}, four characters in
    // all. That one character may be a newline, so it is counted when consumed.
    if (src_.substr(pos_).starts_with(" -}}") || src_.substr(pos_).starts_with("\t-}}") ||
        src_.substr(pos_).starts_with("\n-}}") || src_.substr(pos_).starts_with("\r-}}")) {
      if (consume) {
        CountLines(src_.substr(pos_, 1));
        pos_ += 4;
        trim_next_ = true;
      }
      return true;
    }
    if (src_.substr(pos_).starts_with("}}")) {
      if (consume) pos_ += 2;
      return true;
    }
    return false;
  }

  // Starts just after the opening delimiter and returns just after the closing one. A comment
  // produces no items at all, not even delimiters, so the parser never sees it.
  Status LexAction() {
    // A comment fills the whole action: "{{/*", "{{- /*".
    if (src_.substr(pos_).starts_with("/*")) {
      size_t end = src_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return Err("unclosed comment");
      CountLines(src_.substr(pos_, end + 2 - pos_));
      pos_ = end + 2;
      if (!AtRight(true)) return Err("comment ends before closing delimiter");
      return {};
    }
    Emit(Tok::Left, "{{");
    // Balance of open parentheses. It may not go below zero or be above zero at the closing
    // delimiter, so parentheses reach the parser already matched.
    int parens = 0;
    for (;;) {
      if (pos_ >= src_.size()) return Err("unclosed action");
      if (AtRight(false)) {
        if (parens > 0) return Err("unclosed left paren");
        AtRight(true);
        Emit(Tok::Right, "}}");
        return {};
      }
      char c = src_[pos_];
      if (IsSpace(c)) {
        // A run of white space becomes one Space item, but the loop stops before a character that
        // belongs to a trimming delimiter. In "x  -}}" the first space is taken here and the
        // second is left for AtRight; swallowing both would leave a stray minus.
        size_t s = pos_;
        while (pos_ < src_.size() && IsSpace(src_[pos_]) && !AtRight(false)) ++pos_;
        CountLines(src_.substr(s, pos_ - s));
        Emit(Tok::Space, " ");
        continue;
      }
      if (c == '(') {
        ++parens;
        ++pos_;
        Emit(Tok::LParen, "(");
        continue;
      }
      if (c == ')') {
        if (--parens < 0) return Err("unexpected right paren");
        ++pos_;
        Emit(Tok::RParen, ")");
        continue;
      }
      if (c == '|') {
        ++pos_;
        Emit(Tok::Pipe, "|");
        continue;
      }
      if (c == ',') {
        ++pos_;
        Emit(Tok::Comma, ",");
        continue;
      }
      if (c == ':') {
        if (pos_ + 1 >= src_.size() || src_[pos_ + 1] != '=') return Err("expected :=");
        pos_ += 2;
        Emit(Tok::Declare, ":=");
        continue;
      }
      if (c == '=') {
        ++pos_;
        Emit(Tok::Assign, "=");
        continue;
      }
      if (c == '"') {
        if (auto st = LexQuoted('"', Tok::String); !st) return st;
        continue;
      }
      if (c == '\'') {
        if (auto st = LexQuoted('\'', Tok::Char); !st) return st;
        continue;
      }
      if (c == '`') {
        size_t end = src_.find('`', pos_ + 1);
        if (end == std::string_view::npos) return Err("unterminated raw quoted string");
        std::string_view raw = src_.substr(pos_ + 1, end - pos_ - 1);
        // Emitted before counting its newlines, so a raw string that spans lines is reported at
        // its first line.
        Emit(Tok::RawString, std::string(raw));
        CountLines(raw);
        pos_ = end + 1;
        continue;
      }
      if (c == '$') {
        // The dollar sign alone is a valid name and stands for the root data. In $x.y the name
        // ends at the dot, and y follows as a Field item.
        size_t s = pos_++;
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        Emit(Tok::Var, std::string(src_.substr(s, pos_ - s)));
        continue;
      }
      if (c == '.') {
        // A dot before a digit begins a number such as .5; otherwise it begins a field name or is
        // the bare dot.
        if (pos_ + 1 < src_.size() && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9') {
          if (auto st = LexNumber(); !st) return st;
          continue;
        }
        size_t s = ++pos_;
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        if (pos_ == s)
          Emit(Tok::Dot, ".");
        else
          Emit(Tok::Field, std::string(src_.substr(s, pos_ - s)));
        continue;
      }
      if ((c >= '0' && c <= '9') ||
          ((c == '-' || c == '+') && pos_ + 1 < src_.size() &&
           (std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])) || src_[pos_ + 1] == '.'))) {
        if (auto st = LexNumber(); !st) return st;
        continue;
      }
      if (IsAlnum(c)) {
        size_t s = pos_;
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        std::string word(src_.substr(s, pos_ - s));
        if (word == "true" || word == "false")
          Emit(Tok::Bool, word);
        else if (word == "nil")
          Emit(Tok::Nil, word);
        else if (IsKeyword(word))
          Emit(Tok::Keyword, word);
        else
          Emit(Tok::Ident, word);
        continue;
      }
      return Err(fmt::format("unexpected {:?} in command", std::string(1, c)));
    }
  }

  // Takes the literal with its quotes and leaves escapes undecoded for Unquote. A backslash
  // carries the next character along, so an escaped quote does not close the literal. A newline
  // before the closing quote is an error, even after a backslash.
  Status LexQuoted(char q, Tok t) {
    size_t s = pos_++;
    while (pos_ < src_.size() && src_[pos_] != q) {
      if (src_[pos_] == '\\') ++pos_;
      if (pos_ < src_.size() && src_[pos_] == '\n') return Err("unterminated quoted string");
      ++pos_;
    }
    // The loop can step past the end when a backslash is the last character, hence a comparison
    // with >= and not with equality.
    if (pos_ >= src_.size()) return Err("unterminated quoted string");
    ++pos_;
    Emit(t, std::string(src_.substr(s, pos_ - s)));
    return {};
  }

  // Collects generously and leaves judgement to ParseNumber, so 12abc becomes one bad number and
  // not a number followed by a name. A sign inside the run is accepted just after e, E, p or P,
  // which keeps 1e-3 whole.
  Status LexNumber() {
    size_t s = pos_;
    if (src_[pos_] == '+' || src_[pos_] == '-') ++pos_;
    while (pos_ < src_.size() &&
           (IsAlnum(src_[pos_]) || src_[pos_] == '.' ||
            ((src_[pos_] == '+' || src_[pos_] == '-') &&
             (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E' || src_[pos_ - 1] == 'p' || src_[pos_ - 1] == 'P'))))
      ++pos_;
    Emit(Tok::Number, std::string(src_.substr(s, pos_ - s)));
    return {};
  }

  std::string_view name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool trim_next_ = false;
  std::vector<Item> items_;
};

// ---- literals -------------------------------------------------------------

void AppendUtf8(std::string& out, uint32_t cp) {
  // Surrogates and values beyond the Unicode range become the replacement character U+FFFD, so no
  // invalid sequence is written. As an example of the encoding, 0x20AC takes the three-byte branch
  // and gives E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of a quoted literal with Go's escapes.
std::optional<std::string> Unquote(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash with nothing after it makes the whole literal invalid, as does any unknown
    // escape.
    if (++i >= body.size()) return std::nullopt;
    char e = body[i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          if (i + k >= body.size()) return std::nullopt;
          int h = HexVal(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x')
          out += static_cast<char>(v);
        else
          AppendUtf8(out, v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Octal escapes need exactly three digits, counted from the current one. \101 gives 65,
          // the letter A; \400 would be 256 and is refused because it does not fit a byte.
          if (i + 2 >= body.size()) return std::nullopt;
          uint32_t v = 0;
          for (size_t k = 0; k < 3; ++k) {
            char d = body[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return std::nullopt;
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

// Tries an integer first, then a floating-point number, and returns nullopt unless the whole text
// is used up. Underscores are dropped beforehand, so 1_000 is 1000.
std::optional<Value> ParseNumber(std::string_view s) {
  std::string t;
  for (char c : s)
    if (c != '_') t += c;
  bool neg = false;
  std::string_view v = t;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  int base = 10;
  // The prefix selects the base and is removed: 0x1F is read as 1F in base 16, giving 31. A plain
  // leading zero means octal, so 017 is 15, unless a point or exponent shows a decimal fraction
  // such as 0.5. The size checks keep a lone 0 in base 10.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
    base = 16, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O'))
    base = 8, v.remove_prefix(2);
  else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B'))
    base = 2, v.remove_prefix(2);
  else if (v.size() > 1 && v[0] == '0' && v.find_first_of(".eE") == std::string_view::npos)
    base = 8, v.remove_prefix(1);
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (ec == std::errc() && p == v.data() + v.size()) {
    if (neg) {
      // The magnitude may reach 2 to the power 63, one more than for positive numbers, so that the
      // smallest int64 can be written. Negating in unsigned arithmetic avoids signed overflow for
      // that value.
      if (u > uint64_t{1} << 63) return std::nullopt;
      return Value(static_cast<int64_t>(0 - u));
    }
    // Positive integers too large for int64 become floats, so 9223372036854775808 loses its
    // integer type but is not an error.
    if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
    return Value(static_cast<int64_t>(u));
  }
  // Hex and binary literals have no floating-point reading here. A decimal such as 1.5 arrives
  // because the integer parse stopped at the point, and one with too many digits for 64 bits
  // because it overflowed. Results that are not finite are refused.
  if (base != 10 && base != 8) return std::nullopt;
  double d = 0;
  std::string_view fv = std::string_view(t);
  auto [fp, fec] = std::from_chars(fv.data(), fv.data() + fv.size(), d);
  if (fec != std::errc() || fp != fv.data() + fv.size() || !std::isfinite(d)) return std::nullopt;
  return Value(d);
}

}  // namespace

// ---- tree -----------------------------------------------------------------

struct Pipe;

// One argument or the head of a command. Which members matter depends on kind; name is also kept
// for functions because error messages and the and/or handling use it.
struct Operand {
  enum Kind { OpDot, OpField, OpVar, OpFunc, OpLiteral, OpSub } kind = OpDot;
  std::string name;                // variable or function name
  // For $x.a.b the kind is OpVar and the chain holds a and b. For a leading field such as .a.b the
  // chain holds the first name too.
  std::vector<std::string> chain;  // field names after the operand
  Value literal;
  // Points into Tree::funcs and owns nothing, so that map must not lose or replace entries once
  // parsing has begun.
  const Func* func = nullptr;
  std::shared_ptr<Pipe> sub;
};

struct Command {
  std::vector<Operand> args;
};

// The result of each command is passed as the last argument of the next, and the value of the last
// one goes to the names in decl.
struct Pipe {
  int line = 0;
  std::vector<std::string> decl;  // variables declared or assigned
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
};

// text is used by Text nodes, and pipe by Action, If, With and Range. else_list stays empty when
// there is no else part; an else-if is stored as a single nested node in it.
struct Template::Node {
  enum Kind { Text, Action, If, With, Range, Break, Continue } kind = Text;
  int line = 0;
  std::string text;
  std::shared_ptr<Pipe> pipe;
  std::vector<Node> list, else_list;
};

// Everything a run needs, built once by Parse. Exec reads it through a const reference and keeps
// its changing state elsewhere.
struct Template::Tree {
  std::string name;
  FuncMap funcs;
  Limits limits;
  std::vector<Node> root;
};

namespace {

using Node = Template::Node;

// Bounds the recursion of ParseList and ParsePipe, which share one depth count, so deeply nested
// input ends in an error and not in stack exhaustion.
constexpr int kMaxParseDepth = 250;

Node MakeNode(Node::Kind kind, int line, std::string text = {}) {
  Node n;
  n.kind = kind;
  n.line = line;
  n.text = std::move(text);
  return n;
}

// Recursive descent over the item list. It tracks variable names by scope just as Exec later
// tracks values, so the use of an unknown variable is found while parsing.
class Parser {
 public:
  Parser(const std::string& name, std::vector<Item> items, const FuncMap& funcs)
      : name_(name), items_(std::move(items)), funcs_(funcs) {}

  Result<std::vector<Node>> Run() {
    // The root variable is in scope everywhere, so it sits below every scope mark.
    vars_.push_back({"$"});
    std::vector<Node> root;
    auto end = ParseList(root, 0);
    if (!end) return Fail(end.error());
    if (*end != "") return Fail(Err(fmt::format("unexpected {{{{{}}}}}", *end)));
    return root;
  }

 private:
  const Item& Peek() const { return items_[pos_]; }
  // Does not move past the final Eof item, so Peek stays within the list however often this is
  // called at the end.
  const Item& Next() { return items_[pos_ < items_.size() - 1 ? pos_++ : pos_]; }
  void SkipSpace() {
    while (Peek().tok == Tok::Space) ++pos_;
  }
  Error Err(std::string_view msg) const { return ParseError(name_, Peek().line, msg); }

  // Parses nodes until {{end}}, {{else ...}} or the end of the input;
  // returns which ("end", "else" or "").
  Result<std::string> ParseList(std::vector<Node>& out, int depth) {
    if (depth > kMaxParseDepth) return Fail(Err("nesting too deep"));
    for (;;) {
      const Item& it = Peek();
      if (it.tok == Tok::Eof) return std::string();
      if (it.tok == Tok::Text) {
        out.push_back(MakeNode(Node::Text, it.line, it.text));
        Next();
        continue;
      }
      // Left delimiter.
      Next();
      // The item just consumed was the left delimiter: within a list, whatever is neither text nor
      // Eof begins an action.
      SkipSpace();
      const Item& k = Peek();
      if (k.tok == Tok::Keyword) {
        std::string word = k.text;
        int line = k.line;
        Next();
        if (word == "end" || word == "else") {
          // At depth 0 no control structure is open that this word could close or continue. Deeper
          // down the word is returned with its right delimiter still unread, because after else
          // the caller must first look for a following if or with.
          if (depth == 0) return Fail(Err(fmt::format("unexpected {{{{{}}}}}", word)));
          return word;
        }
        if (word == "if" || word == "with" || word == "range") {
          Node n;
          n.kind = word == "if" ? Node::If : word == "with" ? Node::With : Node::Range;
          n.line = line;
          if (auto st = ParseControl(n, depth); !st) return Fail(st.error());
          out.push_back(std::move(n));
          continue;
        }
        if (word == "break" || word == "continue") {
          if (range_depth_ == 0) return Fail(Err(fmt::format("{{{{{}}}}} outside {{{{range}}}}", word)));
          SkipSpace();
          if (Next().tok != Tok::Right) return Fail(Err(fmt::format("unexpected text in {{{{{}}}}}", word)));
          out.push_back(MakeNode(word == "break" ? Node::Break : Node::Continue, line));
          continue;
        }
        return Fail(Err(fmt::format("{:?} is not supported", word)));
      }
      auto pipe = ParsePipe(depth, true);
      if (!pipe) return Fail(pipe.error());
      Node n = MakeNode(Node::Action, it.line);
      n.pipe = std::move(*pipe);
      out.push_back(std::move(n));
    }
  }

  // Reads the pipeline, the body and an optional else part, up to and including the closing end.
  // Variables declared in the pipeline or the body are dropped on leaving.
  Status ParseControl(Node& n, int depth) {
    size_t mark = vars_.size();
    if (n.kind == Node::Range) ++range_depth_;
    auto pipe = ParsePipe(depth, true, n.kind == Node::Range);
    if (!pipe) return Fail(pipe.error());
    n.pipe = std::move(*pipe);
    auto end = ParseList(n.list, depth + 1);
    if (!end) return Fail(end.error());
    if (n.kind == Node::Range) --range_depth_;
    // An empty result means the input ran out while the structure was still open.
    if (*end == "") return Fail(Err("unexpected EOF"));
    if (*end == "else") {
      SkipSpace();
      // "else if" / "else with": a nested control that ends at the same {{end}}.
      const Item& k = Peek();
      if (k.tok == Tok::Keyword &&
          ((k.text == "if" && n.kind == Node::If) || (k.text == "with" && n.kind == Node::With))) {
        Node inner;
        inner.kind = n.kind;
        inner.line = k.line;
        Next();
        // The nested call consumes the shared end with its delimiter, so nothing more is read
        // here. Each else-if adds one nesting level, which means a long chain counts against the
        // depth limits.
        if (auto st = ParseControl(inner, depth + 1); !st) return st;
        n.else_list.push_back(std::move(inner));
      } else {
        if (Next().tok != Tok::Right) return Fail(Err("unexpected text in {{else}}"));
        auto end2 = ParseList(n.else_list, depth + 1);
        if (!end2) return Fail(end2.error());
        if (*end2 != "end") return Fail(Err(*end2 == "" ? "unexpected EOF" : "expected end; found {{else}}"));
        SkipSpace();
        if (Next().tok != Tok::Right) return Fail(Err("unexpected text in {{end}}"));
      }
    } else {
      SkipSpace();
      if (Next().tok != Tok::Right) return Fail(Err("unexpected text in {{end}}"));
    }
    vars_.resize(mark);
    return {};
  }

  bool Known(const std::string& v) const {
    for (const auto& x : vars_)
      if (x == v) return true;
    return false;
  }

  // A pipeline up to "}}" (top) or ")".
  Result<std::shared_ptr<Pipe>> ParsePipe(int depth, bool top, bool range = false) {
    if (depth > kMaxParseDepth) return Fail(Err("nesting too deep"));
    auto p = std::make_shared<Pipe>();
    p->line = Peek().line;
    SkipSpace();
    // Declarations: $x := / $x = / $i, $e :=
    size_t save = pos_;
    // A leading variable may be a declaration target or simply the first operand, and that is
    // known only after the names have been read. When no := or = follows, the position is rewound
    // and the variable is parsed as an operand.
    if (Peek().tok == Tok::Var) {
      std::vector<std::string> names{Peek().text};
      Next();
      SkipSpace();
      if (range && Peek().tok == Tok::Comma) {
        Next();
        SkipSpace();
        if (Peek().tok == Tok::Var) {
          names.push_back(Peek().text);
          Next();
          SkipSpace();
        } else {
          return Fail(Err("range can only initialize variables"));
        }
      }
      if (Peek().tok == Tok::Declare || Peek().tok == Tok::Assign) {
        p->assign = Peek().tok == Tok::Assign;
        Next();
        for (const auto& n : names) {
          // Plain assignment needs a variable that is already in scope; a declaration may
          // introduce a new name or shadow an old one.
          if (p->assign && !Known(n)) return Fail(Err(fmt::format("undefined variable {:?}", n)));
        }
        p->decl = std::move(names);
      } else {
        pos_ = save;
      }
    }
    for (;;) {
      SkipSpace();
      Command cmd;
      for (;;) {
        SkipSpace();
        const Item& it = Peek();
        if (it.tok == Tok::Pipe || it.tok == Tok::Right || it.tok == Tok::RParen || it.tok == Tok::Eof) break;
        auto op = ParseOperand(depth);
        if (!op) return Fail(op.error());
        cmd.args.push_back(std::move(*op));
        const Item& after = Peek();
        // Operands must be set apart by white space, so f(1) is rejected while f (1) is a call
        // with one argument.
        if (after.tok != Tok::Space && after.tok != Tok::Pipe && after.tok != Tok::Right && after.tok != Tok::RParen)
          return Fail(Err(fmt::format("unexpected {:?} in operand", after.text)));
      }
      if (cmd.args.empty()) return Fail(Err("missing value for command"));
      p->cmds.push_back(std::move(cmd));
      const Item& it = Next();
      if (it.tok == Tok::Pipe) continue;
      // Each form accepts just its own terminator, so a nested pipeline ends at its parenthesis
      // and an outer one at the action's delimiter. A pipe symbol starts the next command.
      if (top && it.tok == Tok::Right) break;
      if (!top && it.tok == Tok::RParen) break;
      return Fail(Err(fmt::format("unexpected {:?} in command", it.text)));
    }
    // Declared variables are visible after the pipeline.
    if (!p->assign)
      for (const auto& n : p->decl) vars_.push_back(n);
    // Stages after the first receive a value and must be able to take it, which a literal cannot.
    // The index is zero-based, so for {{1 | 2}} the message names stage 2. Other operands that are
    // not functions are caught by EvalCommand.
    for (size_t i = 1; i < p->cmds.size(); ++i) {
      const auto& first = p->cmds[i].args.front();
      if (first.kind == Operand::OpLiteral)
        return Fail(Err("non executable command in pipeline stage " + std::to_string(i + 1)));
    }
    return p;
  }

  Result<Operand> ParseOperand(int depth) {
    const Item& it = Next();
    Operand op;
    switch (it.tok) {
      case Tok::Dot:
        op.kind = Operand::OpDot;
        break;
      case Tok::Field:
        op.kind = Operand::OpField;
        op.chain.push_back(it.text);
        break;
      case Tok::Var:
        if (!Known(it.text)) return Fail(ParseError(name_, it.line, fmt::format("undefined variable {:?}", it.text)));
        op.kind = Operand::OpVar;
        op.name = it.text;
        break;
      case Tok::Ident: {
        auto f = funcs_.find(it.text);
        if (f == funcs_.end())
          return Fail(ParseError(name_, it.line, fmt::format("function {:?} not defined", it.text)));
        op.kind = Operand::OpFunc;
        op.name = it.text;
        op.func = &f->second;
        // Returns before the field names are gathered, so f.x is an error; parentheses allow it,
        // as in (f).x. Literals return early in the same way.
        return op;
      }
      case Tok::Bool:
        op.kind = Operand::OpLiteral;
        op.literal = Value(it.text == "true");
        return op;
      case Tok::Nil:
        // The literal member is left as default constructed, which is the nil value.
        op.kind = Operand::OpLiteral;
        return op;
      case Tok::String:
      case Tok::Char: {
        auto s = Unquote(std::string_view(it.text).substr(1, it.text.size() - 2));
        if (!s) return Fail(ParseError(name_, it.line, "bad quoted string " + it.text));
        op.kind = Operand::OpLiteral;
        if (it.tok == Tok::String) {
          op.literal = Value(std::move(*s));
        } else {
          // A character constant is its code point.
          std::string_view c = *s;
          uint32_t cp = c.empty() ? 0 : static_cast<unsigned char>(c[0]);
          if (cp >= 0x80 && c.size() > 1) {
            // n is the number of continuation bytes announced by the lead byte, and the mask keeps
            // the payload bits of that byte. For C3 A9, n is 1, C3 masked with 1F gives 3, and 3
            // shifted by six bits plus 29 hex gives E9, or 233.
            int n = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : 1;
            cp &= 0x3F >> n;
            for (int k = 1; k <= n && k < static_cast<int>(c.size()); ++k)
              cp = (cp << 6) | (static_cast<unsigned char>(c[k]) & 0x3F);
          }
          op.literal = Value(static_cast<int64_t>(cp));
        }
        return op;
      }
      case Tok::RawString:
        op.kind = Operand::OpLiteral;
        op.literal = Value(it.text);
        return op;
      case Tok::Number: {
        auto v = ParseNumber(it.text);
        if (!v) return Fail(ParseError(name_, it.line, fmt::format("illegal number syntax: {:?}", it.text)));
        op.kind = Operand::OpLiteral;
        op.literal = std::move(*v);
        return op;
      }
      case Tok::LParen: {
        // A parenthesised pipeline goes one level deeper, and field names after its closing
        // parenthesis apply to its result.
        auto sub = ParsePipe(depth + 1, false);
        if (!sub) return Fail(sub.error());
        op.kind = Operand::OpSub;
        op.sub = std::move(*sub);
        break;
      }
      default:
        return Fail(ParseError(name_, it.line, fmt::format("unexpected {:?} in operand", it.text)));
    }
    while (Peek().tok == Tok::Field) op.chain.push_back(Next().text);
    return op;
  }

  const std::string& name_;
  std::vector<Item> items_;
  size_t pos_ = 0;
  const FuncMap& funcs_;
  std::vector<std::string> vars_;
  int range_depth_ = 0;
};

// ---- execution ------------------------------------------------------------

enum class Flow { Normal, Break, Continue };

// Walks the tree once for one data value. vars_ is a stack of scopes: a method that opens one
// notes its size and cuts it back on leaving. steps_ and out_ grow over the whole run and are
// checked against the tree's limits.
class Exec {
 public:
  Exec(const Template::Tree& t, const Value& data) : t_(t) { vars_.push_back({"$", data}); }

  Result<std::string> Run(const std::vector<Node>& root, const Value& data) {
    auto st = WalkList(root, data, 0);
    if (!st) return Fail(st.error());
    return std::move(out_);
  }

 private:
  Error ExecError(int line, std::string_view msg) const {
    return Error(fmt::format("template: {}:{}: executing {:?}: {}", t_.name, line, t_.name, msg));
  }

  // Charges work before it is done, or in proportion to a value just received. This bounds the
  // running time even for loops that write nothing.
  Status Step(int line, uint64_t n = 1) {
    steps_ += n;
    if (steps_ > t_.limits.maxSteps)
      return Fail(ExecError(line, fmt::format("exceeded {} evaluation steps", t_.limits.maxSteps)));
    return {};
  }

  // Checks before appending, so out_ never grows beyond maxOutput.
  Status Write(int line, std::string_view s) {
    if (out_.size() + s.size() > t_.limits.maxOutput)
      return Fail(ExecError(line, fmt::format("output exceeds {} bytes", t_.limits.maxOutput)));
    out_ += s;
    return {};
  }

  // Runs a list in its own variable scope. Break or Continue skips the remaining nodes and is
  // handed up, through any if or with, until a range deals with it.
  Result<Flow> WalkList(const std::vector<Node>& list, const Value& dot, int depth) {
    if (depth > t_.limits.maxDepth)
      return Fail(ExecError(list.empty() ? 0 : list.front().line,
                            fmt::format("exceeded maximum template depth ({})", t_.limits.maxDepth)));
    size_t mark = vars_.size();
    for (const auto& n : list) {
      auto f = Walk(n, dot, depth);
      if (!f) return f;
      if (*f != Flow::Normal) {
        vars_.resize(mark);
        return f;
      }
    }
    vars_.resize(mark);
    return Flow::Normal;
  }

  Result<Flow> Walk(const Node& n, const Value& dot, int depth) {
    if (auto st = Step(n.line); !st) return Fail(st.error());
    switch (n.kind) {
      case Node::Text:
        if (auto st = Write(n.line, n.text); !st) return Fail(st.error());
        return Flow::Normal;
      case Node::Action: {
        auto v = EvalPipe(*n.pipe, dot, depth);
        if (!v) return Fail(v.error());
        // Declarations and assignments produce no output; their value goes to the variable
        // instead.
        if (n.pipe->decl.empty()) {
          if (auto st = Write(n.line, ToText(*v)); !st) return Fail(st.error());
        }
        return Flow::Normal;
      }
      case Node::Break:
        return Flow::Break;
      case Node::Continue:
        return Flow::Continue;
      case Node::If:
      case Node::With: {
        // The scope is opened before the pipeline runs, so a variable declared in the condition is
        // visible in both branches and gone afterwards.
        size_t mark = vars_.size();
        auto v = EvalPipe(*n.pipe, dot, depth);
        if (!v) return Fail(v.error());
        Result<Flow> f = Flow::Normal;
        if (v->Truth())
          f = WalkList(n.list, n.kind == Node::With ? *v : dot, depth + 1);
        else if (!n.else_list.empty())
          f = WalkList(n.else_list, dot, depth + 1);
        vars_.resize(mark);
        return f;
      }
      case Node::Range:
        return WalkRange(n, dot, depth);
    }
    return Flow::Normal;
  }

  Result<Flow> WalkRange(const Node& n, const Value& dot, int depth) {
    size_t mark = vars_.size();
    // The pipeline's own declarations are set per item, not to the range value.
    const std::vector<std::string>& decl = n.pipe->decl;
    // Evaluated once, before the loop. v owns the container, and the element references passed on
    // below depend on it staying alive for the whole range.
    auto v = EvalPipe(*n.pipe, dot, depth, false);
    if (!v) return Fail(v.error());
    for (const auto& d : decl) vars_.push_back({d, Value()});
    auto one = [&](const Value& key, const Value& elem) -> Result<Flow> {
      // Each pass costs a step, so an empty body over a long list still counts.
      if (auto st = Step(n.line); !st) return Fail(st.error());
      // A single variable receives the element, not the index; with two, the first is the index or
      // key. Slots are reached by index because the body may push variables, and vars_ could then
      // move in memory.
      if (decl.size() == 1) vars_[mark].second = elem;
      if (decl.size() == 2) vars_[mark].second = key, vars_[mark + 1].second = elem;
      return WalkList(n.list, elem, depth + 1);
    };
    bool any = false;
    Result<Flow> f = Flow::Normal;
    if (const List* l = v->AsList()) {
      for (size_t i = 0; i < l->size(); ++i) {
        any = true;
        f = one(Value(static_cast<int64_t>(i)), (*l)[i]);
        // Continue needs no special case: the body has already stopped, and the loop goes on to
        // the next item.
        if (!f || *f == Flow::Break) break;
      }
    } else if (const Dict* d = v->AsDict()) {
      for (const auto& [k, e] : *d) {
        any = true;
        f = one(Value(k), e);
        if (!f || *f == Flow::Break) break;
      }
    } else if (!v->IsNil()) {
      vars_.resize(mark);
      return Fail(ExecError(n.line, fmt::format("range can't iterate over {}", ToText(*v))));
    }
    // The else part runs when there was nothing to iterate, which includes nil as well as an empty
    // list or map. Other types have already failed above.
    if (f && !any && !n.else_list.empty()) f = WalkList(n.else_list, dot, depth + 1);
    vars_.resize(mark);
    if (!f) return f;
    // A break or continue in the body belongs to this range, so an enclosing one sees normal flow.
    return Flow::Normal;
  }

  // Searches from the newest entry, so an inner declaration hides an outer one with the same name.
  // The pointer holds only until vars_ next changes size.
  Value* FindVar(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  }

  // Feeds each command's value into the next. With declare false the names in decl are left alone,
  // which WalkRange needs because it sets them per item.
  Result<Value> EvalPipe(const Pipe& p, const Value& dot, int depth, bool declare = true) {
    if (depth > t_.limits.maxDepth)
      return Fail(ExecError(p.line, fmt::format("exceeded maximum template depth ({})", t_.limits.maxDepth)));
    // An optional and not a nil Value, because a command that yields nil still passes an argument
    // on, whereas the first command receives none.
    std::optional<Value> final;
    for (const auto& cmd : p.cmds) {
      auto v = EvalCommand(p.line, cmd, dot, final, depth);
      if (!v) return v;
      final = std::move(*v);
    }
    Value result = final ? std::move(*final) : Value();
    if (!declare) return result;
    for (const auto& name : p.decl) {
      if (p.assign) {
        if (Value* slot = FindVar(name)) *slot = result;
      } else {
        vars_.push_back({name, result});
      }
    }
    return result;
  }

  Result<Value> Field(int line, Value v, const std::vector<std::string>& chain) {
    for (const auto& name : chain) {
      // A nil value gives nil for any further name, and so does a missing key. With an empty map
      // in a, .a.b.c is nil; with an int in a, .a.b is an error.
      if (v.IsNil()) continue;
      const Dict* d = v.AsDict();
      if (!d) return Fail(ExecError(line, fmt::format("can't evaluate field {} in type {}", name, v.TypeName())));
      auto it = d->find(name);
      // The conditional copies the found entry into a temporary before v is assigned. That matters
      // because the map holding the entry belongs to v and may be freed by the assignment.
      v = it == d->end() ? Value() : it->second;
    }
    return v;
  }

  // Evaluates one operand against dot. Every operand costs a step, and a parenthesised one also
  // goes a level deeper, so both limits apply to nested expressions.
  Result<Value> EvalArg(int line, const Operand& op, const Value& dot, int depth) {
    if (auto st = Step(line); !st) return Fail(st.error());
    switch (op.kind) {
      case Operand::OpDot:
        return dot;
      case Operand::OpField:
        return Field(line, dot, op.chain);
      case Operand::OpVar: {
        Value* v = FindVar(op.name);
        return Field(line, v ? *v : Value(), op.chain);
      }
      case Operand::OpLiteral:
        return op.literal;
      case Operand::OpSub: {
        auto v = EvalPipe(*op.sub, dot, depth + 1);
        if (!v) return v;
        return Field(line, std::move(*v), op.chain);
      }
      case Operand::OpFunc:
        // A function name in argument position is called without arguments; to pass some, the
        // template must use parentheses.
        return Call(line, op, {}, dot, depth, std::nullopt);
    }
    return Value();
  }

  Result<Value> EvalCommand(int line, const Command& cmd, const Value& dot, const std::optional<Value>& final,
                            int depth) {
    const Operand& first = cmd.args.front();
    if (first.kind == Operand::OpFunc) {
      std::vector<const Operand*> rest;
      for (size_t i = 1; i < cmd.args.size(); ++i) rest.push_back(&cmd.args[i]);
      return Call(line, first, rest, dot, depth, final);
    }
    // Anything but a function accepts neither further operands nor a piped value, so both .x 1 and
    // 1 | .x end here.
    if (cmd.args.size() > 1 || final)
      return Fail(ExecError(line, fmt::format("can't give argument to non-function {}", Describe(first))));
    return EvalArg(line, first, dot, depth);
  }

  static std::string Describe(const Operand& op) {
    std::string s;
    switch (op.kind) {
      case Operand::OpDot:
        s = ".";
        break;
      case Operand::OpVar:
        s = op.name;
        break;
      case Operand::OpLiteral:
        s = ToText(op.literal);
        break;
      case Operand::OpSub:
        s = "(...)";
        break;
      default:
        break;
    }
    for (const auto& c : op.chain) s += "." + c;
    return s;
  }

  Result<Value> Call(int line, const Operand& fn, const std::vector<const Operand*>& rest, const Value& dot, int depth,
                     const std::optional<Value>& final) {
    if (auto st = Step(line); !st) return Fail(st.error());
    // and/or stop at the first argument that decides.
    if (fn.name == "and" || fn.name == "or") {
      // A piped value counts as the last argument. It has already been evaluated, so
      // short-circuiting spares only the operands written in this command.
      size_t n = rest.size() + (final ? 1 : 0);
      if (n == 0) return Fail(ExecError(line, fmt::format("error calling {}: missing argument", fn.name)));
      Value v;
      for (size_t i = 0; i < n; ++i) {
        if (i < rest.size()) {
          auto a = EvalArg(line, *rest[i], dot, depth);
          if (!a) return a;
          v = std::move(*a);
        } else {
          v = *final;
        }
        // Returns the deciding argument itself and not a bool: and 0 .x yields 0 without
        // evaluating .x, and or 0 5 yields 5. When none decides, the last argument is the result.
        if ((fn.name == "and") != v.Truth()) return v;
      }
      return v;
    }
    std::vector<Value> args;
    args.reserve(rest.size() + 1);
    for (const Operand* op : rest) {
      auto a = EvalArg(line, *op, dot, depth);
      if (!a) return a;
      args.push_back(std::move(*a));
    }
    // The piped value goes last, so "a" | f 1 calls f with 1 and then "a".
    if (final) args.push_back(*final);
    auto r = (*fn.func)(args);
    if (!r) {
      std::string why = r.error().Text();
      // Keeps the prefix from being repeated when the function's own error already begins with it.
      // The original error is handed on beside the new text.
      if (!why.starts_with("error calling ")) why = fmt::format("error calling {}: {}", fn.name, why);
      return Fail(Error(ExecError(line, why).Text(), r.error()));
    }
    // What a call made counts against the bounds.
    uint64_t size = 0;
    // Text is charged one step per 64 bytes, so 6400 bytes cost 100 steps; lists and maps cost one
    // per entry, and other values nothing extra. This is added to the step taken for the call
    // itself.
    if (auto s = r->Text())
      size = s->size() / 64;
    else if (auto l = r->AsList())
      size = l->size();
    else if (auto d = r->AsDict())
      size = d->size();
    // Text is bounded by maxOutput even if it is never written, while lists and maps are bounded
    // by maxItems. Both checks look at the finished result, so they do not limit what the function
    // does while it runs.
    if (auto s = r->Text(); s && s->size() > t_.limits.maxOutput)
      return Fail(ExecError(line, fmt::format("{}: text exceeds {} bytes", fn.name, t_.limits.maxOutput)));
    if (size > t_.limits.maxItems && !r->Text())
      return Fail(ExecError(line, fmt::format("{}: value exceeds {} items", fn.name, t_.limits.maxItems)));
    if (auto st = Step(line, size); !st) return Fail(st.error());
    return r;
  }

  const Template::Tree& t_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::string out_;
  uint64_t steps_ = 0;
};

}  // namespace

// Sets up name, limits and functions before parsing, since the parser stores pointers to functions
// inside the tree. The tree lives on the heap and only its shared pointer moves into the Template,
// so those pointers stay valid.
Result<Template> Template::Parse(std::string name, std::string_view text, const FuncMap& extra, Limits limits) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  tree->limits = limits;
  tree->funcs = internal::Library(limits);
  // Entries in extra are applied second and replace library functions of the same name. For and
  // and or this does not change behaviour, because Call handles these two by name.
  for (const auto& [k, f] : extra) tree->funcs[k] = f;
  auto items = Lexer(tree->name, text).Run();
  if (!items) return Fail(items.error());
  auto root = Parser(tree->name, std::move(*items), tree->funcs).Run();
  if (!root) return Fail(root.error());
  tree->root = std::move(*root);
  Template t;
  t.tree_ = std::move(tree);
  return t;
}

// A default-constructed Template has no tree and gets an error here. The data serves both as the
// root variable and as the initial dot.
Result<std::string> Template::Execute(const Value& data) const {
  if (!tree_) return Fail("template: not parsed");
  return Exec(*tree_, data).Run(tree_->root, data);
}

}  // namespace pf::tmpl
