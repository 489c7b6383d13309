#include "engine/net/arxiv.h"

#include <curl/curl.h>
#include <expat.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/token.h"
#include "engine/net/test_hooks.h"
#include "engine/net/transfer.h"
#include "engine/validate.h"

namespace tw::engine {

namespace {

constexpr char kNsSep = '\x01';
constexpr std::string_view kAtomNs = "http://www.w3.org/2005/Atom";
constexpr std::string_view kOpenSearchNs = "http://a9.com/-/spec/opensearch/1.1/";
constexpr std::size_t kArxivBodyLimit = 2 * 1024 * 1024;

#ifdef TW_TEST_HOOKS
std::mutex testMu;
std::optional<net::testing::ArxivNetwork> testNet;
std::optional<net::testing::ArxivNetwork> currentTestNet() {
  std::lock_guard lock(testMu);
  return testNet;
}
#endif

// ---- Atom reading ---------------------------------------------------------------------------

struct Name {
  std::string_view ns, local;
};
Name splitName(const XML_Char* full) {
  std::string_view s(full);
  auto sep = s.find(kNsSep);
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

enum class Field { None, Total, Id, Title, Published, Summary, AuthorName };

struct AtomReader {
  XML_Parser parser = nullptr;
  AtomFeed feed;
  std::string error;
  int depth = 0;
  int entryDepth = 0;   // depth of the open entry, 0 when none
  int authorDepth = 0;  // depth of the open author, 0 when none
  Field field = Field::None;
  int fieldDepth = 0;
  std::string text;

  void stop(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void startElement(void* p, const XML_Char* name, const XML_Char**) {
  auto& r = *static_cast<AtomReader*>(p);
  ++r.depth;
  Name n = splitName(name);
  if (r.depth == 1) {
    if (n.ns != kAtomNs || n.local != "feed")
      r.stop("expected element <feed> in the Atom namespace, have <" + std::string(n.local) + ">");
    return;
  }
  if (r.field != Field::None) return;  // markup inside a text field is skipped
  auto begin = [&](Field f) {
    r.field = f;
    r.fieldDepth = r.depth;
    r.text.clear();
  };
  if (r.depth == 2) {
    if (n.ns == kOpenSearchNs && n.local == "totalResults") begin(Field::Total);
    if (n.ns == kAtomNs && n.local == "entry") {
      r.feed.entries.emplace_back();
      r.entryDepth = r.depth;
    }
    return;
  }
  if (r.entryDepth && r.depth == r.entryDepth + 1) {
    if (n.local == "id")
      begin(Field::Id);
    else if (n.local == "title")
      begin(Field::Title);
    else if (n.local == "published")
      begin(Field::Published);
    else if (n.local == "summary")
      begin(Field::Summary);
    else if (n.local == "author") {
      r.authorDepth = r.depth;
      r.feed.entries.back().hasAuthor = true;
      r.feed.entries.back().authors.emplace_back();
    }
    return;
  }
  if (r.authorDepth && r.depth == r.authorDepth + 1 && n.local == "name") begin(Field::AuthorName);
}

void endElement(void* p, const XML_Char*) {
  auto& r = *static_cast<AtomReader*>(p);
  if (r.field != Field::None && r.depth == r.fieldDepth) {
    std::string& t = r.text;
    switch (r.field) {
      case Field::Total: {
        std::string_view v = t;
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front())))
          v.remove_prefix(1);
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
        std::int64_t n = 0;
        auto [end, ec] =
            std::from_chars(v.data() + (v.starts_with('+') ? 1 : 0), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
          r.stop("totalResults is not an integer");
        } else {
          r.feed.totalResults = n;
        }
        break;
      }
      case Field::Id:
        r.feed.entries.back().id = t;
        break;
      case Field::Title:
        r.feed.entries.back().title = t;
        break;
      case Field::Published:
        r.feed.entries.back().published = t;
        break;
      case Field::Summary:
        r.feed.entries.back().summary = t;
        break;
      case Field::AuthorName:
        r.feed.entries.back().authors.back() = t;
        break;
      case Field::None:
        break;
    }
    r.field = Field::None;
  }
  if (r.authorDepth == r.depth) r.authorDepth = 0;
  if (r.entryDepth == r.depth) r.entryDepth = 0;
  --r.depth;
}

void characters(void* p, const XML_Char* s, int len) {
  auto& r = *static_cast<AtomReader*>(p);
  if (r.field != Field::None && r.depth == r.fieldDepth)
    r.text.append(s, static_cast<std::size_t>(len));
}

void refuseDoctype(void* p, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<AtomReader*>(p)->stop("a document type declaration is not allowed");
}

void refuseEntity(void* p, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<AtomReader*>(p)->stop("entity declarations are not allowed");
}

// ---- output helpers -------------------------------------------------------------------------

// Decodes one UTF-8 code point at s[i]; returns its length (1 for a stray byte).
std::size_t codePoint(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) {
    cp = b;
    return 1;
  }
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool unicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  std::string collapsed;
  // Trim only: keep inner runs as they are.
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t cp;
    std::size_t n = codePoint(s, begin, cp);
    if (!unicodeSpace(cp)) break;
    begin += n;
  }
  // Walk forward to find the last non-space code point's end.
  std::size_t lastEnd = begin;
  for (std::size_t i = begin; i < end;) {
    char32_t cp;
    std::size_t n = codePoint(s, i, cp);
    i += n;
    if (!unicodeSpace(cp)) lastEnd = i;
  }
  return std::string(s.substr(begin, lastEnd - begin));
}

// The first `n` code points.
std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    i += codePoint(s, i, cp);
  }
  return std::string(s.substr(0, i));
}

bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days since 1970-01-01 of a civil date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// RFC 3339 text to UTC "YYYY-MM-DDTHH:MM:SSZ"; nullopt when it is not one.
std::optional<std::string> utcSeconds(std::string_view text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|([+-])(\d{2}):(\d{2}))$)");
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, re)) return std::nullopt;
  auto num = [&](int i) { return std::stoi(m[i].str()); };
  int y = num(1), mo = num(2), d = num(3), h = num(4), mi = num(5), s = num(6);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  if (d > kDays[mo - 1] + (mo == 2 && leapYear(y) ? 1 : 0)) return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::int64_t offset = 0;
  if (m[9].matched) {
    int oh = num(10), om = num(11);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (m[9].str() == "-" ? -1 : 1);
  }
  std::int64_t t = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + s - offset;
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  // Civil date from days (inverse of daysFromCivil).
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned dd = doy - (153 * mp + 2) / 5 + 1;
  const unsigned mm = mp < 10 ? mp + 3 : mp - 9;
  yy += mm <= 2;
  if (yy < 0 || yy > 9999) return std::nullopt;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(yy), mm, dd, static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return std::string(buf);
}

// "https://arxiv.org/abs/<number>" (http accepted) to the paper number.
std::optional<std::string> paperNumber(std::string_view id) {
  static const std::regex re(
      R"(^https?://arxiv\.org/abs/((?:[0-9]{4}\.[0-9]{4,5}|[A-Za-z0-9.-]+/[0-9]{7})(?:v[0-9]+)?)$)");
  std::cmatch m;
  if (!std::regex_match(id.begin(), id.end(), m, re)) return std::nullopt;
  return m[1].str();
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// ---- the program-wide turn ------------------------------------------------------------------

struct ArxivTurn {
  std::mutex mu;
  std::condition_variable_any cv;
  bool held = false;
  std::optional<Context::Clock::time_point> lastStart;  // read and written only by the holder
  net::CurlSlot* slot = nullptr;                        // the arXiv client's one connection
};

ArxivTurn& turn() {
  static ArxivTurn* t = new ArxivTurn();  // lives as long as the program
  return *t;
}

struct TurnHeld {
  ArxivTurn& t;
  ~TurnHeld() {
    std::lock_guard lock(t.mu);
    t.held = false;
    t.cv.notify_one();
  }
};

Result<json::RawJson> queryArxiv(const Context& ctx, net::CurlSlot& slot,
                                 const std::vector<std::string>& categories, std::int64_t count) {
  net::HttpRequest req;
  req.url = arxivQueryURL(categories, count);
  req.headers.push_back("Accept: application/atom+xml");
  req.headers.push_back("User-Agent: Tarnwheel2 (arXiv metadata reader)");
  net::TransferLimits limits;
  limits.maxBody = kArxivBodyLimit;
  limits.total = std::chrono::seconds(25);
  net::SlotSetup setup;
  setup.acceptStatus = [](long status) { return status == 200; };
#ifdef TW_TEST_HOOKS
  auto test = currentTestNet();
  if (test && test->limit.count() > 0) limits.total = test->limit;
  curl_slist* connectTo = nullptr;
  if (test && !test->connectTo.empty())
    connectTo = curl_slist_append(nullptr, test->connectTo.c_str());
  setup.configure = [&](CURL* easy) {
    if (test) curl_easy_setopt(easy, CURLOPT_PROXY, "");  // test servers are reached directly
    if (connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    if (test && !test->caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, test->caFile.c_str());
  };
#endif
  net::TransferOutcome out = slot.perform(ctx, req, limits, setup, nullptr);
#ifdef TW_TEST_HOOKS
  curl_slist_free_all(connectTo);
#endif
  using F = net::TransferFailure;
  switch (out.failure) {
    case F::None:
      break;
    case F::Canceled:
      return fail(wrap("访问 arXiv 失败：", ctx.err()));
    case F::Refused:
    case F::Send:
      if (ctx.done()) return fail(wrap("访问 arXiv 失败：", ctx.err()));
      return fail("访问 arXiv 失败：" + out.detail);
    case F::StatusRefused:
      return fail("arXiv 检索服务返回 HTTP " + std::to_string(out.response.status));
    case F::Read:
      if (ctx.done()) return fail(wrap("读取 arXiv 响应失败：", ctx.err()));
      return fail("读取 arXiv 响应失败：" + out.detail);
    case F::TooLarge:
      return fail("arXiv 响应超过大小限制");
  }
  if (out.response.status != 200)
    return fail("arXiv 检索服务返回 HTTP " + std::to_string(out.response.status));
  AtomFeed feed = TRY([&]() -> Result<AtomFeed> {
    auto parsed = parseAtomFeed(out.response.body);
    if (!parsed) return fail(wrap("arXiv 响应格式无效：", parsed.error()));
    return parsed;
  }());
  ArxivResult result = TRY(arxivResultOf(feed, count));
  return json::RawJson{json::encode(result)};
}

}  // namespace

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = codePoint(s, i, cp);
    if (unicodeSpace(cp)) {
      pendingSpace = true;
    } else {
      if (pendingSpace && !out.empty()) out += ' ';
      pendingSpace = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

Result<AtomFeed> parseAtomFeed(std::string_view xml) {
  XML_Parser p = XML_ParserCreateNS(nullptr, kNsSep);
  if (!p) return fail("xml: out of memory");
  AtomReader r;
  r.parser = p;
  XML_SetUserData(p, &r);
  XML_SetElementHandler(p, startElement, endElement);
  XML_SetCharacterDataHandler(p, characters);
  XML_SetStartDoctypeDeclHandler(p, refuseDoctype);
  XML_SetEntityDeclHandler(p, refuseEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool parsed =
      XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  std::string why = r.error;
  if (!parsed && why.empty()) {
    why = std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p)) + " on line " +
          std::to_string(XML_GetCurrentLineNumber(p));
  }
  XML_ParserFree(p);
  if (!parsed || !why.empty()) return fail(why);
  return std::move(r.feed);
}

Result<ArxivResult> arxivResultOf(const AtomFeed& feed, std::int64_t count) {
  ArxivResult result;
  for (const AtomEntry& e : feed.entries) {
    if (e.id.find("/api/errors") != std::string::npos)
      return fail("arXiv 检索失败：" + firstRunes(trimSpace(e.summary), 300));
    auto number = paperNumber(trimSpace(e.id));
    auto published = utcSeconds(trimSpace(e.published));
    std::string title = collapseSpace(e.title);
    if (!number || !published || title.empty())
      return fail("arXiv 返回了无效的论文编号、标题或提交日期");
    ArxivPaper paper;
    paper.id = *number;
    paper.title = std::move(title);
    paper.published = *published;
    paper.url = "https://arxiv.org/abs/" + *number;
    if (e.hasAuthor) {
      paper.authors.emplace();
      for (const auto& a : e.authors) paper.authors->push_back(collapseSpace(a));
    }
    paper.summary = collapseSpace(e.summary);
    result.papers.push_back(std::move(paper));
  }
  const auto papers = static_cast<std::int64_t>(result.papers.size());
  if (papers > count || !feed.totalResults || *feed.totalResults < papers ||
      (papers == 0 && *feed.totalResults != 0))
    return fail("arXiv 返回的论文数量与检索响应不一致");
  result.checkedAt = stamp();
  return result;
}

std::string arxivQueryURL(const std::vector<std::string>& categories, std::int64_t count) {
  std::string expr;
  for (const auto& c : categories) {
    if (!expr.empty()) expr += " OR ";
    expr += "cat:" + c;
  }
  return "https://" + std::string(kArxivHost) + "/api/query?search_query=" + queryEscape(expr) +
         "&sortBy=submittedDate&sortOrder=descending&max_results=" + std::to_string(count);
}

Result<json::RawJson> FetchArxiv(const Context& ctx, const std::vector<std::string>& categories,
                                 std::int64_t count) {
  TRY_STATUS(ValidateArxiv(categories, count));
  ArxivTurn& t = turn();
  {
    std::unique_lock lock(t.mu);
    if (!ctx.wait(t.cv, lock, [&] { return !t.held; })) return fail(ctx.err());
    t.held = true;
  }
  TurnHeld holding{t};
  auto spacing = std::chrono::milliseconds(3000);
#ifdef TW_TEST_HOOKS
  auto test = currentTestNet();
  if (test && test->spacing.count() > 0) spacing = test->spacing;
#endif
  if (t.lastStart) {
    auto since = Context::Clock::now() - *t.lastStart;
    if (since < spacing && !ctx.sleepFor(spacing - since)) return fail(ctx.err());
  }
  t.lastStart = Context::Clock::now();
#ifdef TW_TEST_HOOKS
  if (test && test->onStart) test->onStart();
#endif
  if (!t.slot) t.slot = new net::CurlSlot();  // kept for the program's life, used under the turn
  return queryArxiv(ctx, *t.slot, categories, count);
}

}  // namespace tw::engine

#ifdef TW_TEST_HOOKS
namespace tw::engine::net::testing {
void setArxivNetwork(std::optional<ArxivNetwork> net) {
  std::lock_guard lock(tw::engine::testMu);
  tw::engine::testNet = std::move(net);
}
}  // namespace tw::engine::net::testing
#endif
