#pragma once
// A method-and-path router: patterns "[METHOD ]/path", where a segment "{name}" takes one
// non-empty path segment and a path ending in "/" takes everything below it. The most specific
// matching pattern wins; a GET pattern also answers HEAD. Path segments are compared and taken
// after URL decoding.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_server.h"

namespace tw::server {

struct PathValues {
  std::vector<std::pair<std::string, std::string>> items;
  // The value of {name}, or "" when the pattern has none.
  std::string_view get(std::string_view name) const;
};

using RouteHandler = std::function<void(Request&, ResponseWriter&, const PathValues&)>;

class Router {
 public:
  void handle(std::string_view pattern, RouteHandler h);
  // Handlers without path values.
  void handle(std::string_view pattern, Handler h);

  // Runs the matching handler. Nothing matches: the plain 404. Only another method matches:
  // 405 with Allow naming the methods that would.
  void serve(Request& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;  // "" for any
    std::vector<std::string> segments;
    bool prefix = false;  // pattern ends in "/"
    RouteHandler handler;
  };
  static bool matches(const Route& r, const std::vector<std::string>& segs, PathValues* values);
  // True when `a` is more specific than `b`.
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace tw::server
