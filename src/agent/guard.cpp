#include "agent/guard.h"

#include <cctype>

#include "agent/errors.h"

namespace tw::agent {

namespace {

bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<std::string> bearerToken(std::string_view auth) {
  auto space = auth.find(' ');
  if (space == std::string_view::npos || !iequalsAscii(auth.substr(0, space), "Bearer"))
    return std::nullopt;
  std::string_view token = auth.substr(space + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  return std::string(token);
}

server::Handler guard(TokenCheck hasToken, std::atomic<bool>& seen, server::Handler next) {
  return [hasToken = std::move(hasToken), &seen, next = std::move(next)](
             server::Request& req, server::ResponseWriter& w) {
    auto token = bearerToken(req.headers.get("Authorization"));
    if (!token || !hasToken(*token)) return reply(w, 401, ErrorReply{std::string(kNeedToken)});
    // The setup guide's connection probe does not count as a connected agent.
    if (req.headers.get("X-Tarnwheel-Config-Check") != "1")
      seen.store(true, std::memory_order_release);
    req.body->setLimit(kGuardBodyLimit);
    next(req, w);
  };
}

}  // namespace tw::agent
