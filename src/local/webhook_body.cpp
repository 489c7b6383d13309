#include "local/webhook_body.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "base/json.h"

namespace tw::local {

namespace {

Error notJson() {
  return ErrInvalid.detail("Webhook 请求需要有效 JSON");
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Writes the canonical form without recursion, so that the depth the parser admits cannot
// exhaust the stack. Fails on a repeated member name: two members of one name would collapse
// into one and let a different payload pass as a repeat.
bool writeCanonical(std::string& out, const json::Tree& root) {
  struct Frame {
    const json::Tree* node;
    std::vector<std::size_t> order;  // member indices in key order (objects)
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const json::Tree& t) -> bool {
    using K = json::Tree::Kind;
    switch (t.kind) {
      case K::Null:
        out += "null";
        return true;
      case K::Bool:
        out += t.boolean ? "true" : "false";
        return true;
      case K::Number:
        out += t.text;
        return true;
      case K::String:
        json::quoteTo(out, t.text);
        return true;
      case K::Array:
        out += '[';
        stack.push_back(Frame{&t, {}, 0});
        return true;
      case K::Object: {
        out += '{';
        Frame f{&t, {}, 0};
        f.order.resize(t.members.size());
        for (std::size_t i = 0; i < f.order.size(); ++i) f.order[i] = i;
        std::sort(f.order.begin(), f.order.end(), [&](std::size_t a, std::size_t b) {
          return t.members[a].first < t.members[b].first;
        });
        for (std::size_t i = 1; i < f.order.size(); ++i)
          if (t.members[f.order[i]].first == t.members[f.order[i - 1]].first) return false;
        stack.push_back(std::move(f));
        return true;
      }
    }
    return true;
  };
  if (!open(root)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json::Tree& t = *f.node;
    const bool object = t.kind == json::Tree::Kind::Object;
    const std::size_t size = object ? t.members.size() : t.items.size();
    if (f.next == size) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    const std::size_t i = f.next++;
    if (object) {
      const auto& m = t.members[f.order[i]];
      json::quoteTo(out, m.first);
      out += ':';
      if (!open(m.second)) return false;  // may grow the stack: f is not used after this
    } else {
      if (!open(t.items[i])) return false;
    }
  }
  return true;
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

Result<std::string> canonicalPayload(std::string_view text) {
  auto tree = json::parseTree(text);
  if (!tree) return fail(notJson());
  std::string out;
  if (!writeCanonical(out, *tree)) return fail(notJson());
  return out;
}

Result<WebhookBody> readWebhookBody(std::string_view body) {
  if (blank(body)) return WebhookBody{"null", "null"};
  // The same refusals whether or not a delivery key is sent.
  std::string canonical = TRY(canonicalPayload(body));
  return WebhookBody{std::string(body), std::move(canonical)};
}

bool digestMatches(std::string_view stored, const Digest& given) {
  if (stored.size() != given.size()) return false;
  return CRYPTO_memcmp(stored.data(), given.data(), given.size()) == 0;
}

}  // namespace tw::local
