#pragma once
// The agent REST API: request decoding and the replies of the routes under /agent/.
#include <cstdint>
#include <string>

#include "agent/agent_store.h"
#include "engine/validate.h"
#include "server/http_server.h"
#include "server/router.h"

namespace tw::agent {

inline constexpr std::string_view kNeedJsonType = "Use Content-Type: application/json";
inline constexpr std::string_view kSingleObject = "Expected a single JSON object";
inline constexpr std::string_view kCredentialBody =
    "请按凭证接口定义提交 JSON 对象，仅使用已声明的字段";
// decodeObject's own limit; the guard's smaller one applies first.
inline constexpr std::uint64_t kDecodeLimit = 4 * server::MiB;

// The reply to a saved draft.
struct DraftReceipt {
  engine::TriggerNoteMap triggerNotes;
  std::string id;
  std::int64_t version = 0;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(DraftReceipt, (), (triggerNotes, id, version, status))
TW_JSON_OMITEMPTY(DraftReceipt, triggerNotes)

// Saves the definition as a draft; store errors come back unchanged.
Result<DraftReceipt> save(Store& store, const engine::Workflow& w);

// Reads the body as one JSON object into `target`, refusing undeclared members. On failure it
// has replied (415, 413 or 400) and returns false. A credential request answers every decoding
// failure with kCredentialBody.
template <class T>
bool decodeObject(server::ResponseWriter& w, server::Request& req, T& target, bool credential);

// Registers the REST routes on `router`, in their fixed order.
void addRestRoutes(server::Router& router, std::shared_ptr<Store> store);

// ---- implementation of the template ----

namespace detail {
enum class Decoded { Ok, WrongType, TooLarge, Invalid, Trailing };
struct Decoding {
  Decoded result = Decoded::Ok;
  std::string message;  // the decoder's own text
};
// Media type and body checks, then the first JSON value as a tree.
Decoding readObject(server::Request& req, json::Tree& tree);
Decoding finish(Status decodedInto, Decoding trailing);
void replyDecoding(server::ResponseWriter& w, const Decoding& d, bool credential);
}  // namespace detail

template <class T>
bool decodeObject(server::ResponseWriter& w, server::Request& req, T& target, bool credential) {
  json::Tree tree;
  detail::Decoding d = detail::readObject(req, tree);
  if (d.result == detail::Decoded::Ok || d.result == detail::Decoded::Trailing) {
    auto into = json::decodeTree(tree, target, json::DecodeOptions{.refuseUnknown = true});
    d = detail::finish(into, d);
  }
  if (d.result == detail::Decoded::Ok) return true;
  detail::replyDecoding(w, d, credential);
  return false;
}

}  // namespace tw::agent
