#pragma once
// Run records: one execution of one saved revision, stored whole as the JSON body of its `runs`
// row and rewritten at every transition.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/workflow.h"

namespace tw::local {

// Run statuses.
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunInterrupted = "interrupted";
inline constexpr std::string_view kRunWaitingCredentials = "waiting_credentials";
inline constexpr std::string_view kRunEnded = "ended";

// Run sources (triggers).
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceSchedule = "schedule";
inline constexpr std::string_view kSourceWebhook = "webhook";
inline constexpr std::string_view kSourceAgent = "agent";

// Step log statuses.
inline constexpr std::string_view kStepSucceeded = "succeeded";
inline constexpr std::string_view kStepFailed = "failed";
inline constexpr std::string_view kStepSkipped = "skipped";

// One log entry.
struct Step {
  std::string nodeId;
  std::string status;
  std::string message;
  std::string at;
};
BOOST_DESCRIBE_STRUCT(Step, (), (nodeId, status, message, at))

// The run record. Its JSON form is the body stored in `runs.body` and the shape every run read
// returns; members are declared in their written order.
struct Run {
  bool ignored = false;
  bool needsWorkspaceUnlock = false;
  std::string modelPhase;  // filled only in views of a running run, never stored
  std::vector<std::string> missingCredentials;
  std::string source;
  std::string id;
  std::string workflowId;
  std::int64_t version = 0;
  std::string status;
  std::string current;
  std::vector<Step> steps;
  std::string updatedAt;
  std::string error;
  json::RawJson output;  // written as null when empty
  std::vector<engine::Node> nodes;
  std::vector<std::string> files;
  bool writing = false;
  bool manualMail = false;
  bool mailPending = false;

  // The form-fill input of a run whose first step fills a form. Kept in memory only, so the
  // form's contents never reach the database (not part of the JSON form).
  json::RawJson formInput;

  // Set on the stand-in for a stored body that could not be decoded (not part of the JSON form).
  bool unreadable = false;
};
BOOST_DESCRIBE_STRUCT(Run, (),
                      (ignored, needsWorkspaceUnlock, modelPhase, missingCredentials, source, id,
                       workflowId, version, status, current, steps, updatedAt, error, output, nodes,
                       files, writing, manualMail, mailPending))
TW_JSON_OMITEMPTY(Run, ignored, needsWorkspaceUnlock, modelPhase, missingCredentials, source, error,
                  writing, manualMail, mailPending)

// Dismissal rewrites a stored body as text, inside SQL, so that every other member stays exactly
// as stored (updatedAt included): "ignored" is Run's first member and is left out while false, so
// `{"ignored":true,` in front of the rest of a body is the body of the dismissed run. Keep
// `ignored` first and omitted while false; RunRecord.DismissalTextMatchesTheEncoding breaks
// otherwise. Applies to a body that is an object without "ignored".
inline constexpr std::string_view kDismissedBodySql = "'{\"ignored\":true,' || substr(body, 2)";

// A run whose stored body cannot be decoded is kept as it is and shown as failed with this note;
// its status, dismissal and time stamp live in the unreadable_runs table instead of the body.
inline constexpr std::string_view kUnreadableRunNote =
    "运行记录无法读取，已保留原始记录。可以结束或忽略本次运行。";
// The stand-in shown for such a run.
Run unreadableRun(std::string id, std::string workflowId, std::int64_t version,
                  std::string status, bool ignored, std::string updatedAt);
// The run columns every read of a body selects, from `runs r LEFT JOIN unreadable_runs u ON
// u.run = r.id`: id, flow, body, the stand-in's status, ignored and updatedAt (NULL when the
// body is readable), and for a stand-in the version when the body holds a whole number (0 for
// other rows: reading it parses the body twice, and a readable body carries its own).
inline constexpr std::string_view kRunRowColumns =
    "r.id, r.flow, r.body, u.status, u.ignored, u.updated_at, "
    "CASE WHEN u.run IS NULL THEN 0 "
    "WHEN json_type(r.body, '$.version') = 'integer' THEN json_extract(r.body, '$.version') "
    "ELSE 0 END";
inline constexpr std::string_view kRunRowSource =
    "runs r LEFT JOIN unreadable_runs u ON u.run = r.id";

// The start request of a manual run; also the stored form of an agent call's arguments.
struct ManualStart {
  bool sendMail = false;
  std::int64_t version = 0;  // the published version the starter saw; 0: any
  std::map<std::string, json::RawJson> inputs;
  std::string directory;  // for a first list_directory step
};
BOOST_DESCRIBE_STRUCT(ManualStart, (), (sendMail, version, inputs, directory))
TW_JSON_OMITEMPTY(ManualStart, sendMail, version, inputs, directory)

// True for failed, interrupted and waiting_credentials: the statuses resume accepts.
bool runStopped(std::string_view status);

// Whether a stopped run may take new inputs: stopped (failed or interrupted) at its first step
// with only failed entries of that step, and no write or mail pending.
bool canEditEntry(const Run& r);

// The note a stopped run carries: whether the step in progress had begun writing its file.
std::string writingNote(bool writing);

// What one executed step gives back to the run loop.
struct StepDone {
  json::RawJson output;
  std::string next;     // empty when the run ends
  std::string message;  // the log entry's text; empty: the kind's usual message
  bool skipped = false;
};

// The step execution the run loop uses for kinds that need nothing from the store, and for the
// write steps' file checks. One seam, so the store's tests can also drive a step by hand.
struct StepEngine {
  // (context, files folder, input, step) -> output and next step.
  std::function<Result<StepDone>(const Context&, const std::string&, const json::RawJson&,
                                 const engine::Node&)>
      execute;
  // The bytes a write step writes for an output.
  std::function<Result<std::string>(const engine::Node&, const json::RawJson&)> fileContents;
  // Whether the write step's file in the folder already holds them.
  std::function<bool(const engine::Node&, const std::string&, const json::RawJson&)> fileMatches;
};

// The engine's step dispatcher and file checks.
StepEngine engineSteps();

// True for write_json and write_markdown.
bool stepWritesFile(const engine::Node& node);

}  // namespace tw::local
