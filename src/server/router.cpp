#include "server/router.h"

#include <algorithm>
#include <optional>

#include "server/respond.h"

namespace tw::server {

std::string_view PathValues::get(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (k == name) return v;
  return {};
}

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. Segments are decoded; a malformed escape keeps the
// raw text, which then matches no literal.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    auto decoded = unescapePath(seg);
    out.push_back(decoded ? *decoded : std::string(seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isWildcard(std::string_view s) {
  return s.size() >= 3 && s.front() == '{' && s.back() == '}';
}

}  // namespace

void Router::handle(std::string_view pattern, RouteHandler h) {
  Route r;
  auto space = pattern.find(' ');
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  // "/" -> prefix with no segments; "/api/" -> {"api"} prefix; "/mcp" -> {"mcp"}.
  pattern.remove_prefix(1);
  if (pattern.empty() || pattern.back() == '/') {
    r.prefix = true;
    if (!pattern.empty()) pattern.remove_suffix(1);
  }
  while (!pattern.empty()) {
    auto slash = pattern.find('/');
    r.segments.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::handle(std::string_view pattern, Handler h) {
  handle(pattern,
         [h = std::move(h)](Request& req, ResponseWriter& w, const PathValues&) { h(req, w); });
}

bool Router::matches(const Route& r, const std::vector<std::string>& segs, PathValues* values) {
  if (segs.empty()) return false;
  if (r.prefix) {
    // Below "/a/": at least one more (possibly empty) segment after the pattern's own.
    if (segs.size() < r.segments.size() + 1) return false;
  } else if (segs.size() != r.segments.size()) {
    return false;
  }
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& p = r.segments[i];
    if (isWildcard(p)) {
      if (segs[i].empty()) return false;
      if (values) values->items.emplace_back(p.substr(1, p.size() - 2), segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  // Segment by segment: a literal beats a wildcard, a wildcard beats "anything below", and a
  // pattern that ends exactly beats one that takes everything below.
  auto rank = [](const Route& r, std::size_t i) {
    if (i < r.segments.size()) return isWildcard(r.segments[i]) ? 2 : 3;
    return r.prefix ? 1 : 0;
  };
  std::size_t n = std::max(a.segments.size(), b.segments.size()) + 1;
  for (std::size_t i = 0; i < n; ++i) {
    int ra = rank(a, i), rb = rank(b, i);
    if (ra != rb) return ra > rb;
  }
  return !a.method.empty() && b.method.empty();
}

void Router::serve(Request& req, ResponseWriter& w) const {
  auto segs = splitPath(req.path());
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (!matches(r, segs, nullptr)) continue;
    bool methodOk =
        r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
    if (!methodOk) {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    if (!best || moreSpecific(r, *best)) best = &r;
  }
  if (best) {
    PathValues values;
    matches(*best, segs, &values);
    best->handler(req, w, values);
    return;
  }
  if (allowed.empty()) return notFound(req, w);
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.headers().set("Allow", allow);
  plainError(w, 405, "Method Not Allowed");
}

}  // namespace tw::server
