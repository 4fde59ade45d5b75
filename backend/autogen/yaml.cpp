#include "backend/autogen/yaml.h"

#include <yaml-cpp/yaml.h>

#include <boost/regex.hpp>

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

struct Writer {
  YAML::Emitter e;
  // Where each literal block starts.
  std::vector<size_t> literals;

  // A literal block holds printable text whose first line does not start
  // with a blank (the reader takes the indentation from it) and that ends
  // without a line end; anything else goes in double quotes.
  static bool LiteralFits(std::string_view s) {
    if (s.empty() || s[0] == ' ' || s[0] == '\n' || s[0] == '\t' || s.back() == '\n') return false;
    for (char c : s)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return false;
    return true;
  }

  void Scalar(const std::string& s) {
    if (Yaml11ReadsAsNonString(s))
      e << YAML::DoubleQuoted << s;
    else
      e << s;
  }

  void Node(const YamlNode& n) {
    switch (n.kind) {
      case YamlNode::Kind::Text:
        Scalar(n.text);
        break;
      case YamlNode::Kind::Bool:
        e << YAML::TrueFalseBool << YAML::LowerCase << n.flag;
        break;
      case YamlNode::Kind::Int:
        e << n.number;
        break;
      case YamlNode::Kind::Literal:
        if (!LiteralFits(n.text)) {
          e << YAML::DoubleQuoted << n.text;
          break;
        }
        literals.push_back(e.size());
        e << YAML::Literal << n.text;
        break;
      case YamlNode::Kind::List:
        e << YAML::BeginSeq;
        for (const auto& i : n.items) Node(i);
        e << YAML::EndSeq;
        break;
      case YamlNode::Kind::Map:
        e << YAML::BeginMap;
        for (const auto& en : n.entries) {
          e << YAML::Key;
          Scalar(en.key);
          e << YAML::Value;
          Node(en.value);
        }
        e << YAML::EndMap;
        break;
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
  try {
    Writer w;
    w.e.SetIndent(4);
    w.e.SetMapFormat(YAML::Block);
    w.e.SetSeqFormat(YAML::Block);
    w.Node(root);
    if (!w.e.good()) return Fail("yaml: " + w.e.GetLastError());
    std::string out(w.e.c_str(), w.e.size());
    // The emitter writes "|", which reads back with a line end added;
    // "|-" keeps the text as it is. Later marks first, so earlier offsets
    // stay right.
    for (auto it = w.literals.rbegin(); it != w.literals.rend(); ++it) {
      size_t bar = out.find('|', *it);
      if (bar == std::string::npos) return Fail("yaml: literal block not found");
      out.insert(bar + 1, "-");
    }
    out += '\n';
    return out;
  } catch (const std::exception& ex) {
    return Fail(std::string("yaml: ") + ex.what());
  }
}

}  // namespace pf::autogen
