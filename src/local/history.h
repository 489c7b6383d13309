#pragma once
// Records of the run history and of the follow-ups on runs that did not finish.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "local/catalog.h"

namespace tw::local {

// Runs per history page.
inline constexpr std::int64_t kHistoryPageSize = 20;
// Characters of a note kept in the attention list.
inline constexpr std::size_t kPendingNoteLimit = 300;

// One run in a history page. note: the run's error, else its last log message, else empty.
struct RunSummary {
  bool ignored = false;
  std::string id;
  std::string status;
  std::string updatedAt;
  std::int64_t version = 0;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(RunSummary, (), (ignored, id, status, updatedAt, version, note))
TW_JSON_OMITEMPTY(RunSummary, ignored)

// A page of a workflow's runs, newest first, bounded by `anchor` (a run-table row position) so
// that runs created after the first page never shift the later ones.
struct HistoryPage {
  std::int64_t page = 0;
  std::int64_t pages = 0;
  std::int64_t total = 0;
  std::int64_t anchor = 0;
  std::vector<RunSummary> runs;
};
BOOST_DESCRIBE_STRUCT(HistoryPage, (), (page, pages, total, anchor, runs))

// What the caller saw of a run it wants to dismiss from the attention list.
struct PendingRunSelection {
  std::string id;
  std::string status;
  std::string updatedAt;
};
BOOST_DESCRIBE_STRUCT(PendingRunSelection, (), (id, status, updatedAt))

// One entry of the attention list; the note is cut to its first 300 characters.
struct PendingRunSummary {
  std::string id;
  std::string status;
  std::string updatedAt;
  std::string flow;
  std::int64_t version = 0;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(PendingRunSummary, (), (id, status, updatedAt, flow, version, note))

// What a retry with new inputs offers: the run's revision and the inputs it was started with, as
// far as they can be offered again (no files, nothing of a form fill).
struct RetryOptions {
  Revision definition;
  std::map<std::string, json::RawJson> values;
};
BOOST_DESCRIBE_STRUCT(RetryOptions, (), (definition, values))

// The first `limit` characters (code points) of UTF-8 text.
std::string cutCharacters(const std::string& text, std::size_t limit);

}  // namespace tw::local
