// The agent REST API routes.
#include "agent/rest.h"

#include <algorithm>
#include <cctype>

#include "agent/errors.h"
#include "agent/guard.h"
#include "agent/preview.h"
#include "agent/schema.h"
#include "server/respond.h"

namespace tw::agent {

namespace detail {

namespace {

// The media type without parameters, in lower case.
std::string mediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Decoding readObject(server::Request& req, json::Tree& tree) {
  if (mediaType(req.headers.get("Content-Type")) != "application/json")
    return {Decoded::WrongType, std::string(kNeedJsonType)};
  // Raising the limit here would undo the guard's, so the smaller of the two applies.
  auto body = req.readBody(std::min(kDecodeLimit, kGuardBodyLimit));
  if (!body) {
    return {body.error().is(server::ErrBodyTooLarge) ? Decoded::TooLarge : Decoded::Invalid,
            body.error().message()};
  }
  server::FirstValue first = server::splitFirstValue(*body);
  auto parsed = json::parseTree(first.ok ? first.value : std::string_view(*body));
  if (!parsed) return {Decoded::Invalid, parsed.error().message()};
  tree = std::move(*parsed);
  if (!server::onlyWhitespace(first.rest)) return {Decoded::Trailing, std::string(kSingleObject)};
  return {};
}

Decoding finish(Status decodedInto, Decoding trailing) {
  if (!decodedInto) return {Decoded::Invalid, decodedInto.error().message()};
  return trailing;
}

void replyDecoding(server::ResponseWriter& w, const Decoding& d, bool credential) {
  switch (d.result) {
    case Decoded::Ok:
      return;
    case Decoded::WrongType:
      return reply(w, 415, ErrorReply{d.message});
    case Decoded::TooLarge:
      return reply(w, 413, ErrorReply{credential ? std::string(kCredentialBody) : d.message});
    case Decoded::Invalid:
      return reply(w, 400, ErrorReply{credential ? std::string(kCredentialBody) : d.message});
    case Decoded::Trailing:
      return reply(w, 400, ErrorReply{d.message});
  }
}

}  // namespace detail

Result<DraftReceipt> save(Store& store, const engine::Workflow& w) {
  std::int64_t version = TRY(store.Draft(w));
  return DraftReceipt{
      .triggerNotes = engine::TriggerNotes(w), .id = w.id, .version = version, .status = "draft"};
}

namespace {

template <class T>
void replyResult(server::ResponseWriter& w, int status, const Result<T>& r) {
  if (!r) return replyError(w, r.error());
  reply(w, status, *r);
}

}  // namespace

void addRestRoutes(server::Router& router, std::shared_ptr<Store> store) {
  using server::PathValues;
  using server::Request;
  using server::ResponseWriter;

  router.handle("GET /agent/schema",
                [](Request&, ResponseWriter& w) { replyJson(w, 200, SchemaDocument()); });
  router.handle("GET /agent/workflows",
                [store](Request&, ResponseWriter& w) { replyResult(w, 200, store->List()); });
  router.handle("GET /agent/workflows/{id}",
                [store](Request&, ResponseWriter& w, const PathValues& v) {
                  replyResult(w, 200, store->Get(std::string(v.get("id"))));
                });
  router.handle("POST /agent/workflows/preview", [](Request& req, ResponseWriter& w) {
    engine::Workflow def;
    if (!decodeObject(w, req, def, false)) return;
    replyResult(w, 200, Preview(def));
  });
  router.handle("POST /agent/workflows", [store](Request& req, ResponseWriter& w) {
    engine::Workflow def;
    if (!decodeObject(w, req, def, false)) return;
    replyResult(w, 201, save(*store, def));
  });
  // Slots only: a credential record carries its binding and readiness, never a secret, and a
  // declaration with a member beyond the slot's (a secret included) is refused.
  router.handle("GET /agent/credentials", [store](Request&, ResponseWriter& w) {
    replyResult(w, 200, store->Credentials());
  });
  router.handle("POST /agent/credentials", [store](Request& req, ResponseWriter& w) {
    local::CredentialSpec spec;
    if (!decodeObject(w, req, spec, true)) return;
    replyResult(w, 200, store->EnsureCredential(spec));
  });
}

}  // namespace tw::agent
