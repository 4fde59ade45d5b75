// A text-template language with double-brace actions, for rendering
// documents such as application manifests.
//
// Text outside "{{" and "}}" is copied. Inside an action:
//   {{.}} {{.a.b}} {{$x.a}}   the data, a field or map key ("a" of a map that
//                             lacks it is the empty value, printed as "")
//   {{f a b}} {{a | f b}}     function calls; a pipe passes its value as the
//                             last argument of the next command
//   {{$x := p}} {{$x = p}}    variables, visible to the end of their block
//   {{if p}}..{{else if p}}..{{else}}..{{end}}, {{with p}}..{{else}}..{{end}},
//   {{range p}}..{{else}}..{{end}}, {{range $i, $e := p}}, {{break}},
//   {{continue}}, {{/* comment */}}
//   {{- and -}}               trim the white space before / after the action
// Literals: "text" with escapes, `raw`, 'c', numbers, true, false, nil.
//
// A call of a function that is neither in the library nor among the extra
// functions fails when the template is parsed. Execution is bounded: the
// output size, the nesting depth, the number of evaluation steps and the
// size of every value made on the way; a template past a bound fails
// instead of exhausting memory or time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pf::tmpl {

class Value;
using List = std::vector<Value>;
using Dict = std::map<std::string, Value, std::less<>>;

// An immutable value: nil, bool, integer, float, text, list, dictionary or
// time. Copies share lists and dictionaries.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Dict d) : v_(std::make_shared<const Dict>(std::move(d))) {}
  Value(Time t) : v_(t) {}

  bool IsNil() const { return v_.index() == 0; }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const double* Float() const { return std::get_if<double>(&v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const {
    auto p = std::get_if<std::shared_ptr<const List>>(&v_);
    return p ? p->get() : nullptr;
  }
  const Dict* AsDict() const {
    auto p = std::get_if<std::shared_ptr<const Dict>>(&v_);
    return p ? p->get() : nullptr;
  }
  const Time* AsTime() const { return std::get_if<Time>(&v_); }

  // "nil", "bool", "int", "float", "string", "list", "map" or "time".
  std::string_view TypeName() const;
  // False for nil, false, 0, the empty text, list and map; true otherwise.
  bool Truth() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Dict>, Time>
      v_;
};

// How a value prints: texts as they are, nil as nothing, lists as
// "[a b]", maps as "map[k:v]".
std::string ToText(const Value& v);

// A function of the library or an extra one: the arguments in order, the
// result or an error (which fails the execution).
using Func = std::function<Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

struct Limits {
  size_t maxOutput = 1 << 20;      // bytes of output, and of any one text made
  int maxDepth = 100;              // nesting of blocks and parentheses while executing
  uint64_t maxSteps = 10'000'000;  // evaluation steps, items of values made included
  size_t maxItems = 100'000;       // items of any one list or map made
};

class Template {
 public:
  // Parses text under name (which error texts carry). extra adds to, or
  // replaces, library functions.
  static Result<Template> Parse(std::string name, std::string_view text, const FuncMap& extra = {}, Limits limits = {});

  // Runs the template with data as ".". Errors read
  // "template: NAME:LINE: executing ...: why".
  Result<std::string> Execute(const Value& data) const;

  struct Node;
  struct Tree;

 private:
  std::shared_ptr<const Tree> tree_;
};

// The names of the library's functions, sorted (documentation and tests).
std::vector<std::string> LibraryNames();

}  // namespace pf::tmpl
