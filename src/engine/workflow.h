#pragma once
// The workflow definition: records and their JSON form. A definition is a list of typed steps
// linked by step ID; the first step is the start step. Members are named as their JSON keys and
// declared in the order they are written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::engine {

// Step kinds.
inline constexpr std::string_view kKindCode = "code";
inline constexpr std::string_view kKindBranch = "branch";
inline constexpr std::string_view kKindEnd = "end";
inline constexpr std::string_view kKindHTTPJSON = "http_json";
inline constexpr std::string_view kKindPublicJSON = "public_json";
inline constexpr std::string_view kKindReadJSON = "read_json";
inline constexpr std::string_view kKindWriteJSON = "write_json";
inline constexpr std::string_view kKindWriteMarkdown = "write_markdown";
inline constexpr std::string_view kKindModelJSON = "model_json";
inline constexpr std::string_view kKindReadArxiv = "read_arxiv";
inline constexpr std::string_view kKindListDirectory = "list_directory";
inline constexpr std::string_view kKindListDownloads = "list_downloads";
inline constexpr std::string_view kKindSendScheduledMail = "send_scheduled_mail";
inline constexpr std::string_view kKindFillPlaywright = "fill_playwright";
inline constexpr std::string_view kKindFillDesktop = "fill_desktop";

// Run input types.
inline constexpr std::string_view kFieldText = "text";
inline constexpr std::string_view kFieldMultiline = "multiline";
inline constexpr std::string_view kFieldNumber = "number";
inline constexpr std::string_view kFieldChoice = "choice";
inline constexpr std::string_view kFieldBoolean = "boolean";
inline constexpr std::string_view kFieldFile = "file";

// Triggers and start kinds.
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerWebhook = "webhook";
inline constexpr std::string_view kStartSchedule = "schedule";

// One declared run input.
struct RunField {
  std::string key;
  std::string label;
  std::string type;
  std::string help;
  bool optional = false;
  std::optional<double> minimum;  // 0 is a present bound
  std::optional<double> maximum;
  std::vector<std::string> accept;
  std::string readAs;
  std::vector<std::string> options;
  json::RawJson default_;  // kept as written (1.50 stays 1.50); empty means none
};
BOOST_DESCRIBE_STRUCT(RunField, (),
                      (key, label, type, help, optional, minimum, maximum, accept, readAs, options,
                       default_))
TW_JSON_OMITEMPTY(RunField, help, optional, minimum, maximum, accept, readAs, options, default_)

// The older daily schedule: a time of day ("09:00") in an IANA zone.
struct DailySchedule {
  std::string time;
  std::string timezone;

  // "每日运行时间需要使用 24 小时制 HH:MM", "请指定每日运行所用的时区" or
  // "无法识别每日运行所用的时区".
  Status Validate() const;
};
BOOST_DESCRIBE_STRUCT(DailySchedule, (), (time, timezone))

// One step.
struct Node {
  std::string recipient;
  std::string id;
  std::string name;
  std::string kind;
  std::string path;
  std::string url;
  std::string prompt;
  std::string credential;
  json::OptionalList<std::string> categories;  // an explicit [] counts as given
  std::int64_t limit = 0;
  std::string code;
  std::string next;
  std::string whenTrue;
  std::string whenFalse;
};
BOOST_DESCRIBE_STRUCT(Node, (),
                      (recipient, id, name, kind, path, url, prompt, credential, categories, limit,
                       code, next, whenTrue, whenFalse))
TW_JSON_OMITEMPTY(Node, recipient, path, url, prompt, credential, categories, limit, code, next,
                  whenTrue, whenFalse)

// The definition.
struct Workflow {
  std::vector<RunField> inputs;
  json::OptionalList<std::string> tags;  // a missing key differs from []: drafts inherit tags
  std::optional<DailySchedule> schedule;
  std::string id;
  std::string name;
  std::string description;
  std::vector<Node> nodes;
  std::string trigger;
};
BOOST_DESCRIBE_STRUCT(Workflow, (), (inputs, tags, schedule, id, name, description, nodes, trigger))
TW_JSON_OMITEMPTY(Workflow, inputs, tags, schedule)

// The JSON form of a model credential's secret.
struct ModelSettings {
  std::string baseURL;
  std::string model;
  std::string secret;
};
BOOST_DESCRIBE_STRUCT(ModelSettings, (), (baseURL, model, secret))

// Reads a definition (keys matched exactly, else without regard to case; unknown keys ignored
// unless refused) and writes it back in its fixed key order.
Result<Workflow> decodeWorkflow(std::string_view text, json::DecodeOptions options = {});
inline std::string encodeWorkflow(const Workflow& w) {
  return json::encode(w);
}

}  // namespace tw::engine
