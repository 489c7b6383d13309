#pragma once
// The model call: one Chat Completions request with the settings of a model credential.
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/net/public_pool.h"

namespace tw::engine {

struct ParsedModelSettings {
  std::string baseURL;
  std::string model;
  std::string apiKey;
};

// Checks a model credential's secret (the settings JSON) and returns its three values.
Result<ParsedModelSettings> ParseModelSettings(std::string_view secret);

// Checks a provider's base address and model name.
Status ValidateModelEndpoint(std::string_view baseURL, std::string_view model);

// Receives the phase of a model request: "waiting" once the request is written, "responding"
// at the first response byte. The caller sets "connecting" before it calls.
using ModelPhaseFunc = std::function<void(std::string_view phase)>;

// Asks the model of `settingsSecret` with `prompt` about `input`; returns
// {"input":<input>,"result":<the model's JSON>}.
Result<json::RawJson> callModel(const Context& ctx, net::PublicPool& pool,
                                const std::string& settingsSecret, const std::string& prompt,
                                const json::RawJson& input, const ModelPhaseFunc& phase = {});

// The store-facing entry: callModel through the program's shared pool.
Result<json::RawJson> CallModel(const Context& ctx, const std::string& settingsSecret,
                                const std::string& prompt, const json::RawJson& input,
                                const ModelPhaseFunc& phase = {});

// The request body (member names in ascending order).
std::string modelRequestBody(const std::string& model, const std::string& prompt,
                             std::string_view inputText);

}  // namespace tw::engine
