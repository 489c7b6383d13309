#include "agent/errors.h"

namespace tw::agent {

PublicError publicError(const Error& err) {
  if (err.is(ErrNotFound)) return {404, ErrNotFound.message()};
  if (err.is(ErrInvalid)) return {422, err.message()};
  if (err.is(ErrVaultUnavailable)) return {409, std::string(kVaultUnavailable)};
  if (err.is(ErrConflict)) return {409, ErrConflict.message()};
  return {500, std::string(kStoreUnavailable)};
}

void replyJson(server::ResponseWriter& w, int status, std::string_view jsonText) {
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  std::string body;
  body.reserve(jsonText.size() + 1);
  body.append(jsonText);
  body += '\n';
  (void)w.write(body);
}

void replyError(server::ResponseWriter& w, const Error& err) {
  PublicError e = publicError(err);
  reply(w, e.status, ErrorReply{std::move(e.message)});
}

}  // namespace tw::agent
