#pragma once
// The arXiv step: the export API's latest papers of some categories, one request at a time
// program-wide, at least 3 s apart, on its own client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tw::engine {

struct ArxivPaper {
  std::string id;
  std::string title;
  std::string published;
  std::string url;
  std::optional<std::vector<std::string>> authors;  // null when the entry names no author
  std::string summary;
};
BOOST_DESCRIBE_STRUCT(ArxivPaper, (), (id, title, published, url, authors, summary))

struct ArxivResult {
  std::string checkedAt;
  std::vector<ArxivPaper> papers;
};
BOOST_DESCRIBE_STRUCT(ArxivResult, (), (checkedAt, papers))

// One Atom entry as read, before any check.
struct AtomEntry {
  std::string id, title, published, summary;
  std::vector<std::string> authors;
  bool hasAuthor = false;
};
struct AtomFeed {
  std::optional<std::int64_t> totalResults;
  std::vector<AtomEntry> entries;
};

// Reads an Atom feed. Documents with a DTD or entity declarations are refused outright.
Result<AtomFeed> parseAtomFeed(std::string_view xml);

// Checks the feed against the request and builds the step output.
Result<ArxivResult> arxivResultOf(const AtomFeed& feed, std::int64_t count);

// The query address for the categories and count.
std::string arxivQueryURL(const std::vector<std::string>& categories, std::int64_t count);

// The step: checks the parameters, takes the program-wide turn, queries, returns the result JSON.
Result<json::RawJson> FetchArxiv(const Context& ctx, const std::vector<std::string>& categories,
                                 std::int64_t count);

// White space runs turned into one space, none at either end (Unicode white space).
std::string collapseSpace(std::string_view s);

}  // namespace tw::engine
