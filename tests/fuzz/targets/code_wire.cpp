// The code worker's one-line protocol: request and result lines decode, re-encode to one line
// that decodes to the same thing, and raw JSON members stay exactly as sent.
#include "engine/code/wire.h"
#include "fuzz/targets/check.h"

using namespace tw;
namespace wire = tw::engine::wire;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);

  auto req = wire::decodeRequest(in);
  fuzz::checkRefusal(req);
  if (req) {
    FUZZ_CHECK(wire::validJson(req->input).has_value());
    std::string line = wire::encodeRequest(req->source, req->input, req->compiled);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    auto back = wire::decodeRequest(line);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->source == req->source);
    FUZZ_CHECK(back->input == wire::compactJson(req->input));
    FUZZ_CHECK(back->compiled == req->compiled);
  }

  auto res = wire::decodeResult(in);
  fuzz::checkRefusal(res);
  if (res) {
    if (!res->output.empty()) FUZZ_CHECK(wire::validJson(res->output).has_value());
    std::string line = wire::encodeResult(*res);
    // The output is carried as sent: a line in gives a line out.
    if (in.find('\n') == std::string_view::npos) FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(line.find_first_of("<>&") == std::string::npos);
    auto back = wire::decodeResult(line);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->error == res->error);
    FUZZ_CHECK(back->output == wire::escapeHtml(res->output));
    FUZZ_CHECK(wire::encodeResult(*back) == line);
  }

  // Compacting valid JSON keeps it valid, once is enough, and the HTML escaping keeps it valid.
  if (wire::validJson(in)) {
    std::string c = wire::compactJson(in);
    FUZZ_CHECK(wire::validJson(c).has_value());
    FUZZ_CHECK(wire::compactJson(c) == c);
    std::string h = wire::escapeHtml(c);
    FUZZ_CHECK(h.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(wire::validJson(h).has_value());
  }
  return 0;
}
