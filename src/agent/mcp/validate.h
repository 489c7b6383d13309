#pragma once
// Checks tool arguments against a tool's input schema. It knows the JSON Schema keywords our
// input schemas use: type (one name or a list; "integer" is a number without a fraction),
// properties, required, additionalProperties (false, or a schema), items, enum, pattern,
// minLength/maxLength (counted in code points), minItems/maxItems, uniqueItems, minimum/maximum.
// title, description and default are annotations and checked for nothing. Any other keyword
// is ignored.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tw::agent::mcp {

// The first fault, as "<path>: <what is wrong>", where the path is a JSON pointer into the
// arguments ("/nodes/0/kind"; "/" for the arguments themselves). ok() when the value fits.
// The schema must be a parsed, trusted document; the value is walked only where the schema
// goes, so hostile nesting does not recurse deeper than the schema.
Status validateValue(const json::Tree& schema, const json::Tree& value);

// Whether `text` matches an ECMAScript-style pattern of the subset our schemas use: anchors ^
// and $ at the ends, literals, ".", classes with ranges, groups, "|", and the quantifiers
// ?, *, + and {m}, {m,}, {m,n}. Matching runs over the text without recursion.
// A pattern outside that subset fails with ErrInvalid.
Result<bool> matchPattern(std::string_view pattern, std::string_view text);

}  // namespace tw::agent::mcp
