// HTML templates with contextual escaping, for pages that carry outside
// values. A template holds text and the actions {{.Key}}, {{if .Key}},
// {{else}}, {{end}} and {{/* comments */}}. Parsing follows the page as a
// browser reads it and fixes, for each {{.Key}}, the escaping of the place
// it lands in: element text, attribute values (quoted or not), URL
// attributes (unsafe schemes become "#ZgotmplZ", the rest is
// percent-encoded), JavaScript in <script> and on* attributes (a value
// becomes a string literal, or the inside of one), and CSS in <style> and
// style attributes (a safe value or the inside of a string). An action where
// no escaping is sound (inside a comment, a tag name, a regular expression)
// is a parse error, as is a template that ends inside a tag or an
// attribute, or an {{if}} whose branches end in different places.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zephyn::htmltmpl {

// An {{if .Key}} holds when the value is not empty; a missing key is empty.
using Data = std::map<std::string, std::string, std::less<>>;

class Template {
 public:
  // name shows in error texts.
  static pf::Result<Template> Parse(std::string name, std::string_view text);
  std::string Execute(const Data& data) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace zephyn::htmltmpl
