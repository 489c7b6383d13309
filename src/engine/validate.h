#pragma once
// Definition validation, trigger notes and capabilities. Pure functions: each check stops at the
// first problem and returns one message (Simplified Chinese) naming the field or step at fault.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/workflow.h"

namespace tw::engine {

// The whole definition, in a fixed order: run inputs and step placement, the daily schedule,
// every step (IDs, then validateNode), references, the start step, then reachability.
// Errors are plain messages; a step's error is wrapped as "步骤 %s：%w", keeping its kinds
// (ErrNeedPublicHTTPS stays recognisable).
Status Validate(const Workflow& w);

// Run inputs, then the placement of steps that must come first.
Status validateInputs(const Workflow& w);
// Rules only file fields may use (accept, readAs; no default).
Status validateFileField(const RunField& f);
// One step's fields and edges (not the graph).
Status validateNode(const Node& n);
// The daily-schedule rules for a time ("HH:MM", 24-hour) and an IANA zone name.
Status ValidateSchedule(std::string_view time, std::string_view zone);

// A single plain file name in the files folder: letters, digits, marks, ".", "_", "-" and the
// space; no leading or trailing dot or white space; not a reserved device name.
bool validFilename(std::string_view name);
// 1 to 6 categories of the arXiv form, 1 to 30 papers.
Status ValidateArxiv(const std::vector<std::string>& categories, std::int64_t limit);
// The workflow / credential ID pattern "^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$".
bool validID(std::string_view id);
// The run field key pattern "^[a-zA-Z][a-zA-Z0-9_]*$".
bool validFieldKey(std::string_view key);
// The accept entry patterns: ".ext" or "type/subtype" / "type/*".
bool validAcceptExtension(std::string_view entry);
bool validMediaTypePattern(std::string_view entry);

// What a user must prepare before the workflow can run unattended, by start kind ("manual",
// "schedule", "webhook"); kinds without notes have no key.
using TriggerNoteMap = std::map<std::string, std::vector<std::string>>;
TriggerNoteMap TriggerNotes(const Workflow& w);

// What the workflow may touch, as sorted distinct "kind:target" strings (never absent).
std::vector<std::string> Capabilities(const Workflow& w);

// Host of the arXiv export API's query endpoint (the arXiv step uses the same).
inline constexpr std::string_view kArxivHost = "export.arxiv.org";

// The compile check of code steps: success, or the message that explains why the source is not
// a usable run(input) function. Replaceable for tests.
using CompileCheck = std::function<Status(std::string_view source)>;
extern CompileCheck compileCheck;

}  // namespace tw::engine
