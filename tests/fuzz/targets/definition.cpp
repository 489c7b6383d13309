// A definition from outside: decode, validate, trigger notes and capabilities. What decodes
// writes back in a form that decodes to the same writing; a refusal says why; capabilities are
// sorted and distinct; the checks never crash on any decoded record.
#include <algorithm>

#include "engine/validate.h"
#include "engine/workflow.h"
#include "fuzz/targets/check.h"

using namespace tw;
using namespace tw::engine;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The JavaScript compile check is not what this target is about; a source with a NUL is
  // still refused so the message path runs.
  compileCheck = [](std::string_view source) -> Status {
    if (source.find('\0') != std::string_view::npos) return fail("code contains NUL");
    return {};
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  for (bool strict : {false, true}) {
    auto w = decodeWorkflow(in, json::DecodeOptions{.refuseUnknown = strict});
    fuzz::checkRefusal(w);
    if (!w) continue;
    std::string once = encodeWorkflow(*w);
    auto again = decodeWorkflow(once, json::DecodeOptions{.refuseUnknown = true});
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(encodeWorkflow(*again) == once);

    Status st = Validate(*w);
    fuzz::checkRefusal(st);
    FUZZ_CHECK(Validate(*again).has_value() == st.has_value());
    for (const auto& f : w->inputs) fuzz::checkRefusal(validateFileField(f));
    for (const auto& n : w->nodes) fuzz::checkRefusal(validateNode(n));

    TriggerNoteMap notes = TriggerNotes(*w);
    for (const auto& [kind, list] : notes) {
      FUZZ_CHECK(kind == "manual" || kind == "schedule" || kind == "webhook");
      for (const auto& note : list) FUZZ_CHECK(!note.empty());
    }
    std::vector<std::string> caps = Capabilities(*w);
    FUZZ_CHECK(std::is_sorted(caps.begin(), caps.end()));
    FUZZ_CHECK(std::adjacent_find(caps.begin(), caps.end()) == caps.end());
    for (const auto& c : caps) FUZZ_CHECK(c.find(':') != std::string::npos);
  }
  return 0;
}
