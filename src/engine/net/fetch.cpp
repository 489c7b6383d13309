#include "engine/net/fetch.h"

#include <openssl/crypto.h>

#include "base/percent.h"
#include "engine/origin.h"

namespace tw::engine {

namespace {

bool visibleASCII(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Every string token of a parsed document, member names included, without recursion.
bool treeHolds(const json::Tree& root, std::string_view secret) {
  std::vector<const json::Tree*> stack{&root};
  while (!stack.empty()) {
    const json::Tree* t = stack.back();
    stack.pop_back();
    switch (t->kind) {
      case json::Tree::Kind::String:
        if (t->text.find(secret) != std::string::npos) return true;
        break;
      case json::Tree::Kind::Array:
        for (const auto& item : t->items) stack.push_back(&item);
        break;
      case json::Tree::Kind::Object:
        for (const auto& [name, value] : t->members) {
          if (name.find(secret) != std::string::npos) return true;
          stack.push_back(&value);
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// Overwrites a string that held secret material.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string secretCore(std::string_view header, std::string_view secret) {
  if (!equalFoldASCII(header, "Authorization")) return std::string(secret);
  auto space = secret.find(' ');
  if (space == std::string_view::npos) return std::string(secret);
  std::string_view scheme = secret.substr(0, space);
  if (!equalFoldASCII(scheme, "Bearer") && !equalFoldASCII(scheme, "Basic"))
    return std::string(secret);
  std::string_view core = secret.substr(space + 1);
  while (!core.empty() && core.front() == ' ') core.remove_prefix(1);
  return std::string(core);
}

std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool containsCredential(std::string_view body, std::string_view secret) {
  if (secret.empty()) return false;
  if (body.find(secret) != std::string_view::npos) return true;
  auto tree = json::parseTree(body);
  if (!tree) return true;  // what cannot be read cannot be cleared
  return treeHolds(*tree, secret);
}

Result<json::RawJson> requestJSON(const Context& ctx, const net::HttpRequest& req,
                                  net::PublicPool& pool, std::string_view watch,
                                  const net::TransferHooks* hooks) {
  net::TransferOutcome out = TRY(pool.send(ctx, req, hooks));
  using F = net::TransferFailure;
  switch (out.failure) {
    case F::None:
      break;
    case F::Canceled:
      return fail(ctx.err());
    case F::Refused:
      return fail(ErrNeedPublicHTTPS);
    case F::Send:
      if (ctx.done()) return fail(ctx.err());
      return fail("无法连接到授权的 HTTPS 服务");
    case F::StatusRefused:
      return fail("服务返回 HTTP " + std::to_string(out.response.status));
    case F::Read:
    case F::TooLarge:
      if (ctx.done()) return fail(ctx.err());
      return fail(std::string(kUnreadableJSON));
  }
  // A transfer that ended without a final status never produced an answer worth reading.
  if (out.response.status < 200 || out.response.status > 299) {
    if (out.response.status == 0) return fail("无法连接到授权的 HTTPS 服务");
    return fail("服务返回 HTTP " + std::to_string(out.response.status));
  }
  std::string& body = out.response.body;
  auto tree = json::parseTree(body);
  if (!tree) return fail(std::string(kUnreadableJSON));
  if (!watch.empty() && (body.find(watch) != std::string::npos || treeHolds(*tree, watch))) {
    wipe(body);
    return fail(std::string(kResponseHasCredential));
  }
  return json::RawJson{std::move(body)};
}

Result<json::RawJson> fetchCredentialJSON(const Context& ctx, const std::string& url,
                                          const std::string& origin, const std::string& header,
                                          const std::string& scheme, const std::string& secret,
                                          net::PublicPool& pool) {
  auto stepOrigin = CredentialOrigin(url);
  if (!stepOrigin || *stepOrigin != origin) return fail("请求地址与凭证授权的 HTTPS 服务不一致");
  const bool secretOK = !secret.empty() && secret.size() <= 16384 && secret.front() != ' ' &&
                        secret.back() != ' ' && visibleASCII(secret);
  if (!ValidCredentialHeader(header) || !secretOK || (scheme != "raw" && scheme != "bearer"))
    return fail("凭证未就绪或格式无效，请在凭证管理中检查");

  std::string core = secretCore(header, secret);
  const bool inURL = url.find(core) != std::string::npos || [&] {
    auto unescaped = percentUnescape(url, true);
    return unescaped && unescaped->find(core) != std::string::npos;
  }();
  if (inURL) {
    wipe(core);
    return fail(ErrNeedPublicHTTPS);
  }

  net::HttpRequest req;
  req.url = url;
  req.headers.push_back("Accept: application/json");
  req.headers.push_back(canonicalHeader(header) + ": " +
                        (scheme == "bearer" ? "Bearer " + secret : secret));
  auto result = requestJSON(ctx, req, pool, core);
  wipe(req.headers.back());
  wipe(core);
  return result;
}

Result<json::RawJson> FetchCredentialJSON(const Context& ctx, const std::string& url,
                                          const std::string& origin, const std::string& header,
                                          const std::string& scheme, const std::string& secret) {
  return fetchCredentialJSON(ctx, url, origin, header, scheme, secret, net::PublicPool::shared());
}

Result<json::RawJson> FetchPublicJSON(const Context& ctx, const std::string& url) {
  TRY(CredentialOrigin(url));
  net::HttpRequest req;
  req.url = url;
  req.headers.push_back("Accept: application/json");
  return requestJSON(ctx, req, net::PublicPool::shared(), {});
}

}  // namespace tw::engine
