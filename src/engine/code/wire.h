#pragma once
// The worker's one-line protocol: codeRequest in, codeResult out. Raw JSON members are carried
// as the exact text that was sent, never re-encoded.
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::engine::wire {

struct CodeRequest {
  std::string source;
  std::string input;  // raw JSON
  // The program's own compile of `source` (call counting included), so that the worker needs no
  // transformer; empty when absent, and the worker compiles the source itself.
  std::string compiled;
};

struct CodeResult {
  std::string output;  // raw JSON, empty when absent
  std::string error;
};

// Checks that `text` is exactly one JSON value (white space around it allowed).
Status validJson(std::string_view text);
// Drops the white space between tokens, so that a pretty-printed value fits on one line.
std::string compactJson(std::string_view raw);
// "<", ">" and "&" become \u003c, \u003e, \u0026; valid only for JSON text.
std::string escapeHtml(std::string_view json);

// One line without its line feed; the input is compacted (an empty input is null). `compiled`
// is written only when not empty.
std::string encodeRequest(std::string_view source, std::string_view input,
                          std::string_view compiled = {});
Result<CodeRequest> decodeRequest(std::string_view text);
// HTML-safe, without the line feed.
std::string encodeResult(const CodeResult& result);
Result<CodeResult> decodeResult(std::string_view text);

}  // namespace tw::engine::wire
