#pragma once
// The webhooks part of the store: webhook keys, sealed tokens, pauses and deliveries
// (webhooks.cpp). The body's canonical form and the digest check are in webhook_body.h.
#include <cstdint>
#include <optional>
#include <string>

#include "local/core.h"
#include "local/key_session.h"
#include "local/runs.h"
#include "local/sealing.h"

namespace tw::local {

class RunsPart;

// The webhook tables, created where a database may lack them (older workspaces, restores).
extern const char* const kWebhookTables;

inline constexpr std::string_view kWebhookIntegrity = "Webhook 地址完整性校验失败";

// A webhook token sealed with the master key, bound to the workflow and version.
Result<Bytes> sealWebhookSecret(const Bytes& key, std::string_view flow, std::int64_t version,
                                std::string_view token);
// The token back from its sealed form, accepted only when its SHA-256 equals `digest`; any
// failure is ErrVaultUnavailable with kWebhookIntegrity.
Result<std::string> openWebhookSecret(const Bytes& key, std::string_view flow,
                                      std::int64_t version, const Bytes& sealed,
                                      const Bytes& digest);

class WebhooksPart {
 public:
  WebhooksPart(StoreCore& core, RunsPart& runs, KeySessionPart& keys)
      : core(core), runs(runs), keys_(keys) {}

  // ---- operations (see Store) ----
  Result<std::string> IssueWebhook(const std::string& flow, std::int64_t version);
  Result<std::string> SetWebhookEnabled(const std::string& flow, std::int64_t version,
                                        bool enabled);
  Result<std::string> WebhookToken(const std::string& flow, std::int64_t version);
  Result<local::Run> FireWebhook(const std::string& flow, const std::string& token,
                                 std::string_view body, const std::string& deliveryKey);

 private:
  Result<std::string> configureWebhook(const std::string& flow, std::int64_t version,
                                       bool enable, bool reissue);
  // Live, published at exactly `version` (above 0), and not starting with a directory choice.
  Result<bool> webhookPublished(const std::string& flow, std::int64_t version);
  // The token sealed under the master key (made now if the workspace has none), bound to the
  // workflow and version. Under mu.
  Result<Bytes> sealToken(const std::string& flow, std::int64_t version, const std::string& token);
  // The stored token back from its sealed form, checked against its digest. Under mu.
  Result<std::string> openToken(const std::string& flow, std::int64_t version, const Bytes& sealed,
                                const Bytes& digest);

  StoreCore& core;
  RunsPart& runs;
  KeySessionPart& keys_;
};

}  // namespace tw::local
