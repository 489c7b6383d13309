// The Atom reader, the result checks and the arXiv client with its program-wide turn.
#include <gtest/gtest.h>

#include <thread>

#include "engine/net/arxiv.h"
#include "net_fixture.h"

namespace tw::engine {
namespace {

using testnet::Conn;
using testnet::NetTest;
using testnet::Request;

std::string feed(const std::string& total, const std::string& entries) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/">
  <title>query</title>)" +
         (total.empty() ? "" : "<opensearch:totalResults>" + total + "</opensearch:totalResults>") +
         entries + "</feed>";
}

std::string entry(const std::string& id, const std::string& title, const std::string& published,
                  const std::string& authors = "<author><name>A. Author</name></author>") {
  return "<entry><id>" + id + "</id><title>" + title + "</title><published>" + published +
         "</published><summary>  An\n  abstract &amp; more. </summary>" + authors + "</entry>";
}

TEST(AtomFeed, BuildsPapersInOrder) {
  const std::string xml = feed(
      "12", entry(" http://arxiv.org/abs/2401.01234v2 ", "  Deep\n   Learning\t<b>x</b> ",
                  "2024-01-02T20:30:00+08:00",
                  "<author><name> Ada\n Lovelace </name></author><author><name>B</name></author>") +
                entry("https://arxiv.org/abs/hep-th/9901001", "Old", "1999-01-01T00:00:00.5Z", ""));
  auto parsed = parseAtomFeed(xml);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto result = arxivResultOf(*parsed, 5);
  ASSERT_TRUE(result) << result.error().message();
  std::string out = json::encode(*result);
  const std::string papers = out.substr(out.find(",\"papers\""));
  EXPECT_TRUE(out.starts_with("{\"checkedAt\":\"")) << out;
  EXPECT_EQ(
      papers,
      R"(,"papers":[{"id":"2401.01234v2","title":"Deep Learning","published":"2024-01-02T12:30:00Z",)"
      R"("url":"https://arxiv.org/abs/2401.01234v2","authors":["Ada Lovelace","B"],)"
      R"("summary":"An abstract \u0026 more."},)"
      R"({"id":"hep-th/9901001","title":"Old","published":"1999-01-01T00:00:00Z",)"
      R"("url":"https://arxiv.org/abs/hep-th/9901001","authors":null,)"
      R"("summary":"An abstract \u0026 more."}]})");
}

TEST(AtomFeed, RefusesHostileOrMalformedDocuments) {
  const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE feed [<!ENTITY a "lol"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>
<feed xmlns="http://www.w3.org/2005/Atom"><title>&d;</title></feed>)";
  const std::string external = R"(<?xml version="1.0"?>
<!DOCTYPE feed [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<feed xmlns="http://www.w3.org/2005/Atom"><title>&x;</title></feed>)";
  const std::string bareDoctype = R"(<!DOCTYPE feed><feed xmlns="http://www.w3.org/2005/Atom"/>)";
  const char* cases[] = {
      laughs.c_str(),
      external.c_str(),
      bareDoctype.c_str(),
      R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>&undefined;</title></feed>)",
      R"(<feed><entry/></feed>)",  // not in the Atom namespace
      R"(<rss xmlns="http://www.w3.org/2005/Atom"/>)",
      R"(<feed xmlns="http://www.w3.org/2005/Atom" xmlns:o="http://a9.com/-/spec/opensearch/1.1/"><o:totalResults>many</o:totalResults></feed>)",
      R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry>)",
      "",
  };
  for (const char* xml : cases) {
    auto got = parseAtomFeed(xml);
    EXPECT_FALSE(got) << xml;
  }
}

TEST(AtomFeed, ChecksEntriesAndCounts) {
  const std::string good = entry("http://arxiv.org/abs/2401.01234", "T", "2024-01-02T03:04:05Z");
  const std::string badIds = "arXiv 返回了无效的论文编号、标题或提交日期";
  const std::string mismatch = "arXiv 返回的论文数量与检索响应不一致";
  struct Case {
    std::string xml;
    std::int64_t count;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {feed("0", ""), 5, ""},
      {feed("5", ""), 5, mismatch},
      {feed("", good), 5, mismatch},
      {feed("0", good), 5, mismatch},
      {feed("3", good + good), 1, mismatch},
      {feed("1", good), 1, ""},
      {feed("1",
            entry("http://arxiv.org/api/errors#incorrect_id", "Error", "2024-01-02T03:04:05Z")),
       5, "arXiv 检索失败：An\n  abstract & more."},
      {feed("1", entry("https://arxiv.org/abs/2401.01234/extra", "T", "2024-01-02T03:04:05Z")), 5,
       badIds},
      {feed("1", entry("https://evil.example/abs/2401.01234", "T", "2024-01-02T03:04:05Z")), 5,
       badIds},
      {feed("1", entry("https://arxiv.org/abs/24011.01234", "T", "2024-01-02T03:04:05Z")), 5,
       badIds},
      {feed("1", entry("https://arxiv.org/abs/2401.01234", "  ", "2024-01-02T03:04:05Z")), 5,
       badIds},
      {feed("1", entry("https://arxiv.org/abs/2401.01234", "T", "2024-02-30T03:04:05Z")), 5,
       badIds},
      {feed("1", entry("https://arxiv.org/abs/2401.01234", "T", "yesterday")), 5, badIds},
  };
  for (const auto& c : cases) {
    auto parsed = parseAtomFeed(c.xml);
    ASSERT_TRUE(parsed) << c.xml << ": " << parsed.error().message();
    auto got = arxivResultOf(*parsed, c.count);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.xml << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.xml;
      EXPECT_EQ(got.error().message(), c.error) << c.xml;
    }
  }
}

TEST(AtomFeed, QueryAddress) {
  EXPECT_EQ(arxivQueryURL({"cs.AI", "cs.LG"}, 5),
            "https://export.arxiv.org/api/query?search_query=cat%3Acs.AI+OR+cat%3Acs.LG"
            "&sortBy=submittedDate&sortOrder=descending&max_results=5");
}

class ArxivClient : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    serve([this](const Request& r, Conn& c) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      if (r.target.find("max_results=2") != std::string::npos) {
        c.respond(503, "busy", "text/plain");
      } else if (r.target.find("max_results=3") != std::string::npos) {
        c.respond(200, std::string(2 * 1024 * 1024 + 1, ' '), "application/atom+xml");
      } else {
        c.respond(200,
                  feed("1", entry("http://arxiv.org/abs/2401.01234", "T", "2024-01-02T03:04:05Z")),
                  "application/atom+xml");
      }
    });
  }
  std::mutex mu;
  std::vector<Request> seen;
  std::vector<std::chrono::steady_clock::time_point> starts;
};

TEST_F(ArxivClient, QueriesWithItsHeadersAndLimits) {
  auto got = FetchArxiv(Context::background(), {"cs.AI"}, 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->text.find(R"("papers":[{"id":"2401.01234","title":"T")"), std::string::npos);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(
        seen[0].target,
        "/api/"
        "query?search_query=cat%3Acs.AI&sortBy=submittedDate&sortOrder=descending&max_results=1");
    EXPECT_EQ(seen[0].headers["accept"], "application/atom+xml");
    EXPECT_EQ(seen[0].headers["user-agent"], "Tarnwheel2 (arXiv metadata reader)");
  }
  auto busy = FetchArxiv(Context::background(), {"cs.AI"}, 2);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "arXiv 检索服务返回 HTTP 503");
  auto huge = FetchArxiv(Context::background(), {"cs.AI"}, 3);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "arXiv 响应超过大小限制");
  auto invalid = FetchArxiv(Context::background(), {}, 3);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "请选择 1 至 6 个 arXiv 分类");
}

// Requests started together go out one at a time, each at least the spacing after the last.
TEST_F(ArxivClient, TakesTurnsWithSpacing) {
  auto net = engine::net::testing::ArxivNetwork{};
  net.connectTo = "export.arxiv.org:443:127.0.0.1:" + std::to_string(server->port());
  net.caFile = testnet::pki().caFile;
  net.spacing = std::chrono::milliseconds(300);
  net.onStart = [this] {
    std::lock_guard lock(mu);
    starts.push_back(std::chrono::steady_clock::now());
  };
  engine::net::testing::setArxivNetwork(net);
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (FetchArxiv(Context::background(), {"cs.LG"}, 1)) succeeded++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 3);
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 3u);
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(300));
}

// A run stopped while it waits out the spacing gives the turn back and sends nothing.
TEST_F(ArxivClient, StopDuringTheSpacingWait) {
  ASSERT_TRUE(FetchArxiv(Context::background(), {"cs.LG"}, 1));
  auto net = engine::net::testing::ArxivNetwork{};
  net.connectTo = "export.arxiv.org:443:127.0.0.1:" + std::to_string(server->port());
  net.caFile = testnet::pki().caFile;
  net.spacing = std::chrono::minutes(10);
  engine::net::testing::setArxivNetwork(net);
  auto got =
      FetchArxiv(Context::background().withTimeout(std::chrono::milliseconds(50)), {"cs.LG"}, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrDeadlineExceeded)) << got.error().message();
  net.spacing = std::chrono::milliseconds(1);
  engine::net::testing::setArxivNetwork(net);
  EXPECT_TRUE(FetchArxiv(Context::background(), {"cs.LG"}, 1));  // the turn is free again
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace tw::engine
