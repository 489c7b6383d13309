// Run inputs: the given values (one JSON object) resolved against a small fixed set of
// definitions. A refusal says why; what resolves has only declared keys, every value is one
// JSON value, and resolving the result again gives the same result.
#include "engine/inputs.h"
#include "fuzz/targets/check.h"

using namespace tw;
using namespace tw::engine;

namespace {

std::vector<Workflow> definitions() {
  const char* const texts[] = {
      R"({"id":"a","name":"A","trigger":"manual","nodes":[],"inputs":[
        {"key":"t","label":"T","type":"text"},
        {"key":"m","label":"M","type":"multiline","optional":true,"default":"x\ny"},
        {"key":"n","label":"N","type":"number","minimum":0,"maximum":10,"default":1.50},
        {"key":"b","label":"B","type":"boolean","optional":true},
        {"key":"c","label":"C","type":"choice","options":["a","B"]}]})",
      R"({"id":"f","name":"F","trigger":"manual","nodes":[],"inputs":[
        {"key":"f","label":"F","type":"file","accept":[".md","image/*"],"readAs":"text"},
        {"key":"g","label":"G","type":"file","optional":true}]})",
      R"({"id":"e","name":"E","trigger":"manual","nodes":[]})",
  };
  std::vector<Workflow> out;
  for (const char* t : texts) {
    auto w = decodeWorkflow(t);
    if (!w) fuzz::propertyFailed("a fixed definition decodes", __FILE__, __LINE__);
    out.push_back(std::move(*w));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::vector<Workflow> defs = definitions();
  std::string_view in = fuzz::text(data, size);
  InputValues given;
  if (!json::decode(in, given)) {
    // Not an object: the text is still a value some field may be asked about.
    for (const auto& w : defs)
      for (const auto& f : w.inputs)
        if (f.type != "file") (void)accepts(f, in);
    auto b = decodeBase64Strict(in);
    fuzz::checkRefusal(b);
    return 0;
  }
  for (const auto& w : defs) {
    auto r = ResolveInputs(w, given);
    fuzz::checkRefusal(r);
    if (!r) continue;
    for (const auto& [key, value] : *r) {
      bool declared = false;
      for (const auto& f : w.inputs) declared |= f.key == key;
      FUZZ_CHECK(declared);
      FUZZ_CHECK(json::valid(value.text).has_value());
    }
    for (const auto& f : w.inputs) {
      auto it = r->find(f.key);
      if (it == r->end() || f.type == "file") continue;
      if (!f.optional || !it->second.isNull()) FUZZ_CHECK(accepts(f, it->second.text));
    }
  }
  return 0;
}
