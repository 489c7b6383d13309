#pragma once
// The workflow catalogue's records: saved revisions, board cards and trash entries. The
// operations live on Store (store.h, catalogue block; catalog.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/validate.h"
#include "engine/workflow.h"

namespace tw::local {

// One saved definition as every read returns it: the definition (name replaced by the display
// name when one is set) flattened between the short number and the version.
struct Revision {
  std::string shortId;  // "#" and the workflow's number
  engine::TriggerNoteMap triggerNotes;
  engine::Workflow workflow;  // written in place
  std::int64_t version = 0;
  std::vector<std::string> capabilities;
};
BOOST_DESCRIBE_STRUCT(Revision, (), (shortId, triggerNotes, workflow, version, capabilities))
TW_JSON_OMITEMPTY(Revision, triggerNotes)
TW_JSON_INLINE(Revision, workflow)

// One workflow on the board: the published revision if there is one, else the draft.
struct Card {
  json::RawJson timer;  // the workflow's timer as the timers part shows it; empty when none
  bool webhookPaused = false;
  bool webhookEnabled = false;
  bool agentCallable = false;
  std::int64_t pendingCount = 0;  // board view only
  // Shared with the catalogue's cache and other cards: a listing copies no definition.
  json::Shared<Revision> revision;  // written in place
  bool published = false;
  json::Shared<Revision> draft;
  std::vector<json::RawJson> runs;  // run bodies as stored, newest first; never absent
};
BOOST_DESCRIBE_STRUCT(Card, (),
                      (timer, webhookPaused, webhookEnabled, agentCallable, pendingCount, revision,
                       published, draft, runs))
TW_JSON_OMITEMPTY(Card, timer, webhookPaused, webhookEnabled, agentCallable, pendingCount, draft)
TW_JSON_INLINE(Card, revision)

// One trashed workflow. trashedAt is also the token FinishTrash must echo.
struct TrashItem {
  std::string id;
  std::string name;
  std::string trashedAt;
};
BOOST_DESCRIBE_STRUCT(TrashItem, (), (id, name, trashedAt))

// The checks a definition passes before it is saved (also the agent preview's): the ID pattern
// and a name that is not blank, a manual or webhook trigger, then the full validation. Each
// failure wraps ErrInvalid as "%w: …" (ASCII colon and space).
Status ValidateDraftDefinition(const engine::Workflow& w);

// Tag clean-up of a saved draft: white space runs collapse to one space, outer space goes, empty
// tags go, and of tags equal apart from letter case the first stays. Order is kept.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags);

// The workflow a fresh workspace starts with, and the text of its input file.
engine::Workflow sampleWorkflow();
extern const char* const kSampleInventory;

}  // namespace tw::local
