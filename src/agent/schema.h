#pragma once
// The design schema document that teaches agents the definition format and the house rules.
// Everything in it is fixed, so it is built once and served as the same text every time.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/workflow.h"

namespace tw::agent {

inline constexpr int kSchemaVersion = 10;

// The whole document as compact JSON (members in ascending key order), built on first use.
const std::string& SchemaDocument();

// The JSON Schemas of a definition and of a credential declaration, as compact raw JSON. The
// MCP tools use them as their input schemas.
const json::RawJson& WorkflowSchema();
const json::RawJson& CredentialSpecSchema();

// The working examples, in the document's order.
const std::vector<engine::Workflow>& Examples();

// The credential example: the declaration to send first (a credential spec as JSON) and the
// draft that uses it.
const json::RawJson& CredentialExampleSpec();
const engine::Workflow& CredentialExampleDraft();

}  // namespace tw::agent
