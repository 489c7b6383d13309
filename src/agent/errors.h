#pragma once
// What an agent may see of an error, and the JSON answers of the agent interface. REST routes
// and MCP tools share this mapping, so an agent sees the same messages either way.
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "server/http_server.h"

namespace tw::agent {

inline constexpr std::string_view kVaultUnavailable =
    "工作区凭证暂不可用，请让用户在 Tarnwheel 的凭证管理中解锁工作区。";
inline constexpr std::string_view kStoreUnavailable = "无法访问本地工作流存储";

struct PublicError {
  int status = 500;
  std::string message;
};

// Not found and conflicts show only their kind's message, validation its full text (the agent
// has to correct its definition), a locked workspace a hint for the user; anything else a
// fixed text, so database errors, paths and vault details never reach an agent.
PublicError publicError(const Error& err);

// The error body of the agent interface.
struct ErrorReply {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorReply, (), (error))

// `reply`: the value as JSON (HTML-safe escaping, a trailing line end) with `status`.
void replyJson(server::ResponseWriter& w, int status, std::string_view jsonText);
template <class T>
void reply(server::ResponseWriter& w, int status, const T& value) {
  replyJson(w, status, json::encode(value));
}

// `replyError`: the status and message that publicError gives, as {"error": message}.
void replyError(server::ResponseWriter& w, const Error& err);

}  // namespace tw::agent
