#pragma once
// The design preview: how the user will experience a candidate definition, computed without
// saving anything or looking up a credential.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/validate.h"
#include "engine/workflow.h"

namespace tw::agent {

struct DesignPreview {
  engine::TriggerNoteMap triggerNotes;
  std::string manualStart;
  std::vector<engine::RunField> inputs;  // as submitted
  std::string scheduledStart;
  std::string webhookStart;
  std::vector<std::string> permissions;  // never absent
  std::vector<std::string> feedback;
  std::vector<std::string> steps;
};
BOOST_DESCRIBE_STRUCT(DesignPreview, (),
                      (triggerNotes, manualStart, inputs, scheduledStart, webhookStart, permissions,
                       feedback, steps))
TW_JSON_OMITEMPTY(DesignPreview, triggerNotes, inputs, scheduledStart, webhookStart, feedback)

// Checks the definition as a draft would be checked (the error wraps ErrInvalid), then
// describes its start behaviour, permissions and design warnings.
Result<DesignPreview> Preview(const engine::Workflow& w);

// The preview's description alone, for a definition already known to be valid.
DesignPreview describe(const engine::Workflow& w);

}  // namespace tw::agent
