// Crash repair of runs at open.
#include "local/runs_part.h"

namespace tw::local {

// Opening stage: a run that an earlier process left running has no worker any more. It becomes
// interrupted with the note that says whether its write step must be checked on resume; every
// step it had checkpointed stays done.
//
// Every body not yet known as unreadable is decoded here once: one that does not decode is
// recorded (and logged) instead of failing the open, so that the reads that look into bodies
// with SQL alone (history, the attention list, the board) show it as failed from then on.
Status RunsPart::repairRuns() {
  std::vector<local::Run> left;
  {
    Stmt st = TRY(core.db.prepare(std::string("SELECT ") + std::string(kRunRowColumns) +
                                  " FROM " + std::string(kRunRowSource) +
                                  " WHERE u.run IS NULL ORDER BY r.rowid"));
    for (local::Run& r : TRY(queryRuns(st))) {
      if (!r.unreadable && r.status == kRunRunning) left.push_back(std::move(r));
    }
  }
  for (local::Run& r : left) {
    r.status = std::string(kRunInterrupted);
    r.error = writingNote(r.writing);
    TRY_STATUS(save(r));
  }
  return ok();
}

}  // namespace tw::local
