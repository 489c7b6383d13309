// Crash repair of runs at open.
#include "local/runs_part.h"

namespace tw::local {

// Opening stage: a run that an earlier process left running has no worker any more. It becomes
// interrupted with the note that says whether its write step must be checked on resume; every
// step it had checkpointed stays done.
Status RunsPart::repairRuns() {
  std::vector<local::Run> left;
  {
    Stmt st = TRY(core.db.prepare(
        "SELECT body FROM runs WHERE json_extract(body, '$.status') = 'running' ORDER BY rowid"));
    left = TRY(queryRuns(st));
  }
  for (local::Run& r : left) {
    r.status = std::string(kRunInterrupted);
    r.error = writingNote(r.writing);
    TRY_STATUS(save(r));
  }
  return ok();
}

}  // namespace tw::local
