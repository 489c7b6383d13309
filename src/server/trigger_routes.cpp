// The workbench API of timers and webhook addresses, and the webhook endpoint other local
// programs post to. Thin adapters like every route: path values and a JSON body in, one store
// operation, the answer through `result`.
#include <chrono>
#include <optional>

#include "local/store.h"
#include "local/timer_plan.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {

// Request bodies (keys as the workbench sends them; missing keys stay zero).
struct TimerRequest {
  std::int64_t version = 0;
  std::int64_t revision = 0;
  local::TimerPlan plan;
};
BOOST_DESCRIBE_STRUCT(TimerRequest, (), (version, revision, plan))

struct WebhookAddressRequest {
  std::int64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(WebhookAddressRequest, (), (version))

struct WebhookSwitchRequest {
  std::int64_t version = 0;
  std::optional<bool> enabled;  // absent: issue a new address
};
BOOST_DESCRIBE_STRUCT(WebhookSwitchRequest, (), (version, enabled))

// The address of a webhook, or an empty object when the store returned no token.
struct WebhookAddressAnswer {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(WebhookAddressAnswer, (), (url))
TW_JSON_OMITEMPTY(WebhookAddressAnswer, url)

// A delivery's run.
struct HookAnswer {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(HookAnswer, (), (id))

namespace {

constexpr std::uint64_t kHookLimit = 2 * MiB;

void answerAddress(ResponseWriter& w, const server& srv, const std::string& flow,
                   const Result<std::string>& token) {
  if (!token) return respondError(w, statusOf(token.error()), token.error().message());
  WebhookAddressAnswer a;
  if (!token->empty()) a.url = "http://" + srv.host + "/hooks/" + flow + "/" + *token;
  respond(w, 200, a);
}

}  // namespace

void addTriggerRoutes(Router& api, server& srv) {
  api.handle("POST /api/workflows/{id}/schedule",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               TimerRequest body;
               if (!limitedBody(w, req, body, MiB)) return;
               if (auto store = storeOr500(srv, w))
                 result(w,
                        store->SetTimer(std::string(v.get("id")), body.version, body.revision,
                                        body.plan, std::chrono::system_clock::now()),
                        OkAnswer{});
             });

  api.handle("POST /api/workflows/{id}/webhook/address",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               WebhookAddressRequest body;
               if (!limitedBody(w, req, body, MiB)) return;
               const std::string flow(v.get("id"));
               if (auto store = storeOr500(srv, w))
                 answerAddress(w, srv, flow, store->WebhookToken(flow, body.version));
             });

  api.handle("POST /api/workflows/{id}/webhook",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               WebhookSwitchRequest body;
               if (!limitedBody(w, req, body, MiB)) return;
               const std::string flow(v.get("id"));
               auto store = storeOr500(srv, w);
               if (!store) return;
               answerAddress(w, srv, flow,
                             body.enabled
                                 ? store->SetWebhookEnabled(flow, body.version, *body.enabled)
                                 : store->IssueWebhook(flow, body.version));
             });
}

void addHookRoute(Router& outer, server& srv) {
  // Other programs' deliveries: no session, the token in the address is the credential.
  outer.handle("POST /hooks/{id}/{token}",
               [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
                 auto body = req.readBody(kHookLimit);
                 if (!body) return respondError(w, 413, "请求超过 2 MiB");
                 auto store = storeOr500(srv, w);
                 if (!store) return;
                 auto run = store->FireWebhook(std::string(v.get("id")),
                                               std::string(v.get("token")), *body,
                                               std::string(req.headers.get("Idempotency-Key")));
                 if (!run) return respondError(w, statusOf(run.error()), run.error().message());
                 respond(w, 202, HookAnswer{run->id});
               });
}

}  // namespace tw::server
