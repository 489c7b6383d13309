#pragma once
// The answer records of the workbench routes, written by the JSON codec like every record.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "local/catalog.h"

namespace tw::server {

// A change that has nothing else to report.
struct OkAnswer {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(OkAnswer, (), (ok))

// A workflow moved to the trash.
struct DeletedAnswer {
  bool deleted = true;
};
BOOST_DESCRIBE_STRUCT(DeletedAnswer, (), (deleted))

// GET /api/state.
struct StateAnswer {
  std::vector<local::Card> workflows;
  std::string folder;
  bool agentConnected = false;
  bool appleMailAvailable = true;
};
BOOST_DESCRIBE_STRUCT(StateAnswer, (), (workflows, folder, agentConnected, appleMailAvailable))

// POST /api/runs/ignore: what the store ignored and what it left.
struct IgnoreAnswer {
  std::int64_t ignored = 0;
  std::int64_t skipped = 0;
};
BOOST_DESCRIBE_STRUCT(IgnoreAnswer, (), (ignored, skipped))

}  // namespace tw::server
