#include <gtest/gtest.h>

#include "../server/fake_http.h"
#include "agent/errors.h"
#include "agent/rest.h"

namespace tw::agent {
namespace {

using server::testing::FakeRequest;
using server::testing::Recorder;

// A record with two declared members, standing for a credential declaration or a definition.
struct Pair {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (id, name))

constexpr const char* kOk = R"({"id":"a","name":"b"})";

// What decodeObject answers for a body, as an ordinary request and as a credential request.
TEST(DecodeObject, AnswersByKindOfFailure) {
  const std::string big = std::string(R"({"id":")") + std::string(2 * server::MiB, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    int status;  // 0: accepted
    std::string message;
    std::string credentialMessage;
  } cases[] = {
      {"plain", "application/json", kOk, 0, "", ""},
      {"parameters and case", "Application/JSON; charset=utf-8", kOk, 0, "", ""},
      {"trailing space", "application/json", std::string(kOk) + " \n\t", 0, "", ""},
      {"other type", "text/plain", kOk, 415, "Use Content-Type: application/json",
       "Use Content-Type: application/json"},
      {"no type", "", kOk, 415, "Use Content-Type: application/json",
       "Use Content-Type: application/json"},
      {"unknown member", "application/json", R"({"id":"a","extra":1})", 400,
       "json: unknown field \"extra\"", std::string(kCredentialBody)},
      {"two objects", "application/json", std::string(kOk) + kOk, 400,
       "Expected a single JSON object", "Expected a single JSON object"},
      // the first value's own fault wins over what follows it
      {"bad first, then more", "application/json", R"({"x":1} {})", 400,
       "json: unknown field \"x\"", std::string(kCredentialBody)},
      {"too large", "application/json", big, 413, "http: request body too large",
       std::string(kCredentialBody)},
  };
  for (const auto& c : cases) {
    for (bool credential : {false, true}) {
      FakeRequest f("POST", "/agent/x", c.body);
      if (!c.contentType.empty()) f.header("Content-Type", c.contentType);
      Recorder w;
      Pair target;
      bool ok = decodeObject(w, f.req, target, credential);
      SCOPED_TRACE(std::string(c.what) + (credential ? " (credential)" : ""));
      if (c.status == 0) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(target.id, "a");
        EXPECT_FALSE(w.headerWritten());
        continue;
      }
      EXPECT_FALSE(ok);
      EXPECT_EQ(w.status(), c.status);
      EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(w.body,
                json::encode(ErrorReply{credential ? c.credentialMessage : c.message}) + "\n");
    }
  }
}

// Syntax errors carry the decoder's text (or the fixed credential text).
TEST(DecodeObject, MalformedJsonIs400) {
  for (const char* body : {"", "{", "{\"id\":}", "[1]", "nul"}) {
    FakeRequest f("POST", "/agent/x", body);
    f.header("Content-Type", "application/json");
    Recorder w;
    Pair target;
    EXPECT_FALSE(decodeObject(w, f.req, target, false)) << body;
    EXPECT_EQ(w.status(), 400) << body;
    auto reply = json::parseTree(w.body);
    ASSERT_TRUE(reply) << body;
    ASSERT_NE(reply->find("error"), nullptr);
    EXPECT_FALSE(reply->find("error")->text.empty()) << body;
    EXPECT_NE(reply->find("error")->text, "Expected a single JSON object") << body;
  }
}

}  // namespace
}  // namespace tw::agent
