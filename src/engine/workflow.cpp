#include "engine/workflow.h"

namespace tw::engine {

Result<Workflow> decodeWorkflow(std::string_view text, json::DecodeOptions options) {
  Workflow w;
  TRY_STATUS(json::decode(text, w, options));
  return w;
}

}  // namespace tw::engine
