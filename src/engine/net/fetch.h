#pragma once
// JSON over public HTTPS: the credentialed fetch, the public fetch and the response checks they
// share with the model call.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/net/public_pool.h"

namespace tw::engine {

inline constexpr std::string_view kUnreadableJSON =
    "HTTPS 服务未返回可读取的 JSON，或响应超过 8 MiB";
inline constexpr std::string_view kResponseHasCredential = "服务响应包含凭证，已停止保存该响应";

// Reads JSON from `url` with a credential bound to `origin`: the header `header` carries
// "Bearer " + secret (scheme "bearer") or the secret itself ("raw"). The response must not echo
// the secret.
Result<json::RawJson> FetchCredentialJSON(const Context& ctx, const std::string& url,
                                          const std::string& origin, const std::string& header,
                                          const std::string& scheme, const std::string& secret);
Result<json::RawJson> fetchCredentialJSON(const Context& ctx, const std::string& url,
                                          const std::string& origin, const std::string& header,
                                          const std::string& scheme, const std::string& secret,
                                          net::PublicPool& pool);

// Reads public JSON from `url`, without a credential.
Result<json::RawJson> FetchPublicJSON(const Context& ctx, const std::string& url);

// Sends `req` through the pool and returns the body exactly as received, after the status, size
// and JSON checks; with a non-empty `watch`, a body that contains it is refused.
Result<json::RawJson> requestJSON(const Context& ctx, const net::HttpRequest& req,
                                  net::PublicPool& pool, std::string_view watch,
                                  const net::TransferHooks* hooks = nullptr);

// Whether `body` holds `secret`: as raw bytes, or inside any JSON string token (member names
// included) after unescaping. A body that cannot be read as JSON counts as holding it.
bool containsCredential(std::string_view body, std::string_view secret);

// The part of a secret that identifies it: for an Authorization header whose secret begins with
// "Bearer " or "Basic " (any case), the text after the first space; else the whole secret.
std::string secretCore(std::string_view header, std::string_view secret);

// Go-style canonical header capitalisation: "x-api-key" -> "X-Api-Key".
std::string canonicalHeader(std::string_view name);

}  // namespace tw::engine
