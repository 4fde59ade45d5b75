#include "backend/autogen/yaml.h"

#include <algorithm>
#include <boost/regex.hpp>

#include "base/quote.h"
#include "base/text.h"

namespace pf::autogen {

YamlNode YamlNode::Text(std::string s) {
  YamlNode n;
  n.text = std::move(s);
  return n;
}
YamlNode YamlNode::Bool(bool b) {
  YamlNode n;
  n.kind = Kind::Bool;
  n.flag = b;
  return n;
}
YamlNode YamlNode::Int(int64_t v) {
  YamlNode n;
  n.kind = Kind::Int;
  n.number = v;
  return n;
}
YamlNode YamlNode::Literal(std::string s) {
  YamlNode n;
  n.kind = Kind::Literal;
  n.text = std::move(s);
  return n;
}
YamlNode YamlNode::List(std::vector<YamlNode> items) {
  YamlNode n;
  n.kind = Kind::List;
  n.items = std::move(items);
  return n;
}
YamlNode YamlNode::Map(std::vector<YamlEntry> entries) {
  YamlNode n;
  n.kind = Kind::Map;
  n.entries = std::move(entries);
  return n;
}

bool Yaml11ReadsAsNonString(std::string_view s) {
  // The implicit types of YAML 1.1 (bool, int, float, null, merge, value,
  // timestamp), with the YAML 1.2 forms of numbers added: quoting one more
  // text than needed costs nothing.
  static const boost::regex kTypes(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|~|null|Null|NULL|<<|="
      "|[-+]?0b[0-1_]+|[-+]?0o?[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"
      "|[-+]?(?:[0-9][0-9_]*)?\\.[0-9_]*(?:[eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:(?:[Tt]|[ \\t]+).*)?");
  if (s.empty()) return true;
  // No number, boolean or date is this long; the pattern is not run on
  // arbitrary lengths.
  if (s.size() > 128) return false;
  try {
    return boost::regex_match(s.begin(), s.end(), kTypes);
  } catch (const std::exception&) {
    return true;
  }
}

namespace {

// The reader takes the indentation of a literal block from its first line,
// and strips only line ends from its end; every line must be printable.
bool LiteralFits(std::string_view s) {
  if (s.empty() || s[0] == ' ' || s[0] == '\n' || s.back() == '\n') return false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0 || (cp != '\n' && !IsPrint(cp))) return false;
    i += n;
  }
  return true;
}

// Plain when a YAML 1.1 reader gives back the same text: printable, no
// blank at either end, not read as another type, not starting with an
// indicator or a document marker, and with nothing inside that ends a
// plain scalar or starts a comment.
bool PlainFits(std::string_view s) {
  if (Yaml11ReadsAsNonString(s) || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  if (s.front() == '-' && (s.size() == 1 || s[1] == ' ' || s.starts_with("---"))) return false;
  if (s.starts_with("...") || s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos)
    return false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0 || !IsPrint(cp)) return false;
    i += n;
  }
  return true;
}

// Block style, four spaces a level. A list item's value starts on the
// dash's line, padded to the next level, so a mapping in a list keeps its
// keys in one column.
struct Writer {
  std::string out;
  bool long_key = false;  // past what a reader takes as a simple key

  void Scalar(std::string_view s) {
    if (PlainFits(s))
      out += s;
    else
      out += GoQuote(s);  // its escapes are those of YAML's double quotes
  }

  static bool Nested(const YamlNode& n) {
    return (n.kind == YamlNode::Kind::Map && !n.entries.empty()) ||
           (n.kind == YamlNode::Kind::List && !n.items.empty());
  }

  // n after a key's colon or a dash; level is where that key or dash stands.
  void Value(const YamlNode& n, size_t level) {
    switch (n.kind) {
      case YamlNode::Kind::Text:
        out += ' ';
        Scalar(n.text);
        out += '\n';
        return;
      case YamlNode::Kind::Bool:
        out += n.flag ? " true\n" : " false\n";
        return;
      case YamlNode::Kind::Int:
        out += ' ';
        out += std::to_string(n.number);
        out += '\n';
        return;
      case YamlNode::Kind::Literal:
        if (!LiteralFits(n.text)) {
          out += ' ';
          out += GoQuote(n.text);
          out += '\n';
          return;
        }
        out += " |-\n";
        for (size_t start = 0; start <= n.text.size();) {
          size_t end = std::min(n.text.find('\n', start), n.text.size());
          if (end > start) out.append(level + 4, ' ').append(n.text, start, end - start);
          out += '\n';
          start = end + 1;
        }
        return;
      case YamlNode::Kind::List:
      case YamlNode::Kind::Map:
        if (!Nested(n)) {
          out += n.kind == YamlNode::Kind::List ? " []\n" : " {}\n";
          return;
        }
        out += '\n';
        Block(n, level + 4, true);
        return;
    }
  }

  // A non-empty list or map at level; the first line's indentation is
  // already written when indent_first is false.
  void Block(const YamlNode& n, size_t level, bool indent_first) {
    bool first = true;
    auto lead = [&] {
      if (!first || indent_first) out.append(level, ' ');
      first = false;
    };
    if (n.kind == YamlNode::Kind::List) {
      for (const auto& item : n.items) {
        lead();
        out += '-';
        if (item.kind == YamlNode::Kind::Map && Nested(item)) {
          out += "   ";
          Block(item, level + 4, false);
        } else if (Nested(item)) {
          out += '\n';
          Block(item, level + 4, true);
        } else {
          out += "  ";
          Value(item, level);
        }
      }
      return;
    }
    for (const auto& en : n.entries) {
      lead();
      const size_t at = out.size();
      Scalar(en.key);
      if (out.size() - at > 1024) long_key = true;
      out += ':';
      Value(en.value, level);
    }
  }
};

bool AllUtf8(const YamlNode& n) {
  if (!IsValidUtf8(n.text)) return false;
  for (const auto& i : n.items)
    if (!AllUtf8(i)) return false;
  for (const auto& en : n.entries)
    if (!IsValidUtf8(en.key) || !AllUtf8(en.value)) return false;
  return true;
}

}  // namespace

Result<std::string> EmitYaml(const YamlNode& root) {
  if (!AllUtf8(root)) return Fail(Error("yaml: text is not valid UTF-8", ErrKind::InvalidArgument));
  Writer w;
  if (Writer::Nested(root)) {
    w.Block(root, 0, true);
  } else {
    w.Value(root, 0);
    w.out.erase(0, 1);  // the blank after a colon that is not there
  }
  if (w.long_key) return Fail(Error("yaml: a key longer than 1024 bytes", ErrKind::InvalidArgument));
  return std::move(w.out);
}

}  // namespace pf::autogen
