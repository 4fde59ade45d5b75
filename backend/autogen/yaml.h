// Manifests as YAML: a small ordered tree written in block style with
// four-space indentation, so that a YAML 1.1 reader reads back every text as
// it was. A text is plain where that holds; any other (one that would read as
// a number, a boolean such as "on" or "y", a null or a date, or that holds a
// line or paragraph separator, NEL, another character that is not printable,
// or a blank at either end) is written in double quotes with escapes, keys
// included. Literal blocks keep their text exactly, with no line end added.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pf::autogen {

struct YamlEntry;

struct YamlNode {
  enum class Kind { Text, Bool, Int, Literal, List, Map };
  Kind kind = Kind::Text;
  std::string text;  // Text, Literal
  bool flag = false;
  int64_t number = 0;
  std::vector<YamlNode> items;     // List
  std::vector<YamlEntry> entries;  // Map, in order

  static YamlNode Text(std::string s);
  static YamlNode Bool(bool b);
  static YamlNode Int(int64_t n);
  static YamlNode Literal(std::string s);
  static YamlNode List(std::vector<YamlNode> items);
  static YamlNode Map(std::vector<YamlEntry> entries);
};

struct YamlEntry {
  std::string key;
  YamlNode value;
};

// The document; fails for text that is not valid UTF-8.
Result<std::string> EmitYaml(const YamlNode& root);

// True when a YAML 1.1 reader would resolve the plain scalar s to a type
// other than a string.
bool Yaml11ReadsAsNonString(std::string_view s);

}  // namespace pf::autogen
