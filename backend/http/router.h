// The request router: rows of methods and path templates tried in the order
// they were added; the first row whose template and method both fit serves.
//
// A template is literal text with variables in braces: "{name}" matches one
// whole path segment, "{name:pattern}" matches where the regular expression
// fits, anchored to its place ("/x/{token:[a-z]+}.xvd"). A path that is not
// canonical (empty, "." or ".." segments) is answered 301 with the cleaned
// path before any row is tried. A path whose rows all want other methods is
// not a 405: it goes on down the table like any other miss.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/http.h"
#include "base/error.h"

namespace pf::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Each fails for a malformed template or pattern.
  Status Handle(std::string_view method, std::string_view tmpl, Handler h) {
    return HandleMethods({std::string(method)}, tmpl, std::move(h));
  }
  Status HandleMethods(std::vector<std::string> methods, std::string_view tmpl, Handler h);
  Status HandleAny(std::string_view tmpl, Handler h) { return HandleMethods({}, tmpl, std::move(h)); }
  // Every path that starts with the template, for any method.
  Status HandlePrefix(std::string_view tmpl, Handler h);
  // A row whose handler reads the body itself from Request::stream; every
  // other row gets the body read whole first.
  Status HandleStream(std::string_view method, std::string_view tmpl, Handler h);

  asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Row;
  Status Add(std::vector<std::string> methods, std::string_view tmpl, bool prefix, Handler h, bool stream = false);
  std::vector<std::unique_ptr<Row>> rows_;
};

}  // namespace pf::http
