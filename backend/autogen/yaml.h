// Manifests as YAML: a small ordered tree written with yaml-cpp's emitter in
// block style with four-space indentation. A text that a YAML 1.1 reader
// would take for another type (a number, a boolean such as "on" or "y", a
// null, a date) is written in double quotes, keys included; literal blocks
// keep their text exactly, with no line end added at the end.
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
