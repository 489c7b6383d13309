#pragma once
// Run input resolution: the values given at start, checked against the declared run inputs,
// with defaults filled in and uploaded files turned into their fixed object form.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/workflow.h"

namespace tw::engine {

// Decoded file content allowed per resolution, shared by all file fields in declaration order.
inline constexpr std::uint64_t kFileBudget = 16u * 1024 * 1024;

// Input key -> one JSON value.
using InputValues = std::map<std::string, json::RawJson>;

// Resolves the given values (a key present with any value, null included, counts as given)
// against the definition's inputs. Keys no field declares are refused.
Result<InputValues> ResolveInputs(const Workflow& w, const InputValues& given);

// Whether a raw JSON value is accepted by a field that is not a file.
bool accepts(const RunField& f, std::string_view raw);

// A resolved file: {"dataBase64"|"text", "mediaType", "name", "sizeBytes"} as compact JSON, and
// the decoded size. `budget` is what is left of kFileBudget; it is checked on the Base64 length
// before anything is decoded.
struct ResolvedFile {
  json::RawJson value;
  std::uint64_t size = 0;
};
Result<ResolvedFile> resolveFile(const RunField& f, std::string_view raw, std::uint64_t budget);

// Whether a file (its name and final media type) is allowed by an accept list; an empty list
// allows every file.
bool matchesFile(const std::vector<std::string>& accept, std::string_view name,
                 std::string_view mediaType);

// The media type registered for a lower-case extension (".pdf"), without parameters; empty when
// none is known.
std::string_view mediaTypeByExtension(std::string_view ext);

// Standard Base64 with padding.
std::string encodeBase64(std::string_view bytes);

// Standard Base64, strictly: padding required, unused trailing bits zero; CR and LF skipped.
Result<std::string> decodeBase64Strict(std::string_view text);

}  // namespace tw::engine
