#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../../support/temp_dir.h"
#include "clients/manager.h"

namespace tw::clients {
namespace {

namespace fs = std::filesystem;

const std::string kEndpoint = "http://127.0.0.1:4567/mcp";
const std::string kToken = std::string(32, 'a') + std::string(32, 'b');

const std::string kReadFailed = "无法安全读取个人配置，请在客户端中检查。";
const std::string kUnsupported = "个人配置含有当前无法自动处理的格式，请查看连接指南。";
const std::string kDiffers = "已有同名配置，地址或传输方式不同。请在客户端中核对。";
const std::string kCheckAuth = "已找到本机地址，请在客户端中核对认证配置。";

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary home where every client is installed (commands in one folder, application
// entries in another) and the environment is a map.
struct Home {
  tw::testing::TempDir tmp;
  std::map<std::string, std::string> env;
  std::shared_ptr<Manager> m;
  Home() {
    m = Manager::With(tmp.path(), [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    });
    m->binDirs = {tmp / "bin"};
    m->appDirs = {tmp / "apps"};
    for (const char* cmd : {"codex", "claude", "cursor", "code", "gemini"})
      writeFile(tmp / (std::string("bin/") + cmd), "#!/bin/sh\n", 0755);
    writeFile(tmp / "apps/workbuddy.desktop",
              "[Desktop Entry]\nType=Application\nName=WorkBuddy\n");
  }
  std::string path(const std::string& id) { return *m->configPath(*findSpec(id)); }
  Client lookup(const std::string& id) {
    auto [c, known] = m->Lookup(id, kEndpoint);
    EXPECT_TRUE(known);
    return c;
  }
};

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tarnwheel-")) out.push_back(e.path());
  return out;
}

// ---- validation ----------------------------------------------------------------------------

TEST(ClientsValidation, Endpoint) {
  for (auto url : {"http://127.0.0.1:4567/mcp", "http://localhost:1/mcp", "http://[::1]:80/mcp",
                   "http://127.0.0.1/mcp"})
    EXPECT_TRUE(validEndpoint(url)) << url;
  for (auto url :
       {"https://127.0.0.1:4567/mcp", "HTTP://127.0.0.1:4567/mcp", "http://u@127.0.0.1:4567/mcp",
        "http://127.0.0.1:4567/mcp?", "http://127.0.0.1:4567/mcp#x", "http://127.0.0.1:4567/mcp/",
        "http://127.0.0.1:4567/%6Dcp", "http://example.com/mcp", "http://127.0.0.2/mcp", "",
        "not a url"})
    EXPECT_FALSE(validEndpoint(url)) << url;
}

TEST(ClientsValidation, Token) {
  EXPECT_TRUE(validToken(kToken));
  EXPECT_TRUE(validToken("a!~-_.:"));
  for (auto t : {"", "a b", "a\"", "a'", "a\\", "a$", "a{", "a}", "a\tb", "é"})
    EXPECT_FALSE(validToken(t)) << t;
}

TEST(ClientsValidation, TokenEnvReadsOnlyOurVariables) {
  Home h;
  h.env = {{"TARNWHEEL_T", "1"},
           {"TARNWHEEL2_T", "2"},
           {"TW2_T", "3"},
           {"HOME", "/home/x"},
           {"TW2_t", "4"}};
  EXPECT_EQ(h.m->tokenEnv("TARNWHEEL_T"), "1");
  EXPECT_EQ(h.m->tokenEnv("TARNWHEEL2_T"), "2");
  EXPECT_EQ(h.m->tokenEnv("TW2_T"), "3");
  EXPECT_EQ(h.m->tokenEnv("HOME"), "");
  EXPECT_EQ(h.m->tokenEnv("TW2_t"), "");
}

// ---- detection -----------------------------------------------------------------------------

TEST(ClientsDetection, CommandsApplicationEntriesAndOrder) {
  Home h;
  h.m->binDirs = {"relative/bin", h.tmp / "bin"};
  writeFile(h.tmp / "bin/openclaw", "not executable", 0644);
  writeFile(h.tmp / "apps/hermes.desktop", "[Desktop Entry]\nName=Hermes Agent\n");
  writeFile(h.tmp / "apps/doubao.desktop", "[Other]\nName=DoubaoWork\n");
  auto all = h.m->Scan(kEndpoint);
  std::vector<std::string> ids;
  std::map<std::string, bool> installed;
  for (const auto& c : all) ids.push_back(c.id), installed[c.id] = c.installed;
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude", "cursor", "vscode", "openclaw",
                                           "hermes", "gemini", "workbuddy", "doubao"}));
  EXPECT_TRUE(installed["codex"] && installed["vscode"] && installed["workbuddy"]);
  EXPECT_TRUE(installed["hermes"]);
  EXPECT_FALSE(installed["openclaw"]);  // not executable
  EXPECT_FALSE(installed["doubao"]);    // name outside the application entry section

  auto [unknown, known] = h.m->Lookup("nope", kEndpoint);
  EXPECT_FALSE(known);
  EXPECT_EQ(unknown.id, "");
}

TEST(ClientsDetection, ClaudeLocalInstallAndFolders) {
  Home h;
  h.m->binDirs.clear();
  EXPECT_FALSE(h.lookup("claude").installed);
  writeFile(h.tmp / ".claude/local/claude", "#!/bin/sh\n", 0700);
  EXPECT_TRUE(h.lookup("claude").installed);

  EXPECT_EQ(h.path("codex"), h.tmp / ".codex/config.toml");
  EXPECT_EQ(h.path("gemini"), h.tmp / ".gemini/settings.json");
  h.env["CODEX_HOME"] = "/srv/codex";
  h.env["GEMINI_CLI_HOME"] = "/srv/g";
  h.env["COPILOT_HOME"] = "relative";
  EXPECT_EQ(h.path("codex"), "/srv/codex/config.toml");
  EXPECT_EQ(h.path("gemini"), "/srv/g/.gemini/settings.json");
  EXPECT_FALSE(h.m->configPath(*findSpec("vscode")));
  EXPECT_FALSE(h.m->configPath(*findSpec("openclaw")));
  EXPECT_EQ(h.m->Configure("vscode", kEndpoint, kToken).error().message(),
            "无法安全更新个人配置，请查看连接指南");
}

// ---- the fixture table ---------------------------------------------------------------------

struct Case {
  std::string name;
  std::string client;
  std::optional<std::string> file;  // nothing: no file
  bool configured;
  bool canConfigure;
  bool configKnown;
  std::string note;
};

const std::string kEntryOk =
    R"({"url": "http://127.0.0.1:4567/mcp", "headers": {"authorization": "Bearer )" + kToken +
    R"("}})";

std::vector<Case> cases() {
  return {
      {"absent", "cursor", std::nullopt, false, true, true, ""},
      {"absent claude", "claude", std::nullopt, false, false, true, ""},
      {"empty file", "cursor", "", false, false, false, kUnsupported},
      {"empty object", "gemini", "{}", false, true, true, ""},
      {"other servers", "cursor", R"({"mcpServers": {"x": {"command": "y"}}})", false, true, true,
       ""},
      {"our entry", "cursor", R"({"mcpServers": {"tarnwheel2": )" + kEntryOk + "}}", true, false,
       true, ""},
      {"claude entry", "claude", R"({"mcpServers": {"tarnwheel2": )" + kEntryOk + "}}", true, false,
       true, ""},
      {"other name", "workbuddy",
       R"({"mcpServers": {"b": {"url": "http://other/mcp"}, "a": {"type": "streamableHttp", "url": "http://127.0.0.1:4567/mcp", "headers": {"Authorization": "bearer  )" +
           kToken + R"("}}}})",
       true, false, true, ""},
      {"disabled", "cursor",
       R"({"mcpServers": {"tarnwheel2": {"disabled": true, "url": "http://127.0.0.1:4567/mcp"}}})",
       false, false, true, "此项已停用，请在客户端中检查。"},
      {"not enabled", "vscode",
       R"({"mcpServers": {"tarnwheel2": {"enabled": "yes", "url": "http://127.0.0.1:4567/mcp"}}})",
       false, false, true, "此项未启用，请在客户端中检查。"},
      {"wrong transport", "vscode",
       R"({"mcpServers": {"tarnwheel2": {"type": "sse", "url": "http://127.0.0.1:4567/mcp"}}})",
       false, false, true, kDiffers},
      {"command", "cursor",
       R"({"mcpServers": {"tarnwheel2": {"command": "npx", "url": "http://127.0.0.1:4567/mcp"}}})",
       false, false, true, kDiffers},
      {"gemini url beside httpUrl", "gemini",
       R"({"mcpServers": {"tarnwheel2": {"httpUrl": "http://127.0.0.1:4567/mcp", "url": "x", "headers": {"Authorization": "Bearer )" +
           kToken + R"("}}}})",
       false, false, true, kDiffers},
      {"no auth", "cursor", R"({"mcpServers": {"t": {"url": "http://127.0.0.1:4567/mcp"}}})", false,
       false, true, kCheckAuth},
      {"two auth headers", "cursor",
       R"({"mcpServers": {"t": {"url": "http://127.0.0.1:4567/mcp", "headers": {"Authorization": "Bearer a", "AUTHORIZATION": "Bearer a"}}}})",
       false, false, true, kCheckAuth},
      {"duplicate deep", "cursor", R"({"a": [{"b": {"c": 1, "c": 2}}], "mcpServers": {}})", false,
       false, false, kUnsupported},
      {"duplicate servers", "cursor", R"({"mcpServers": {}, "mcpServers": {}})", false, false,
       false, kUnsupported},
      {"invalid json", "cursor", R"({"mcpServers": {)", false, false, false, kUnsupported},
      {"servers not object", "cursor", R"({"mcpServers": []})", false, false, false, kUnsupported},
      {"top not object", "cursor", R"([])", false, false, false, kUnsupported},
      {"toml comments", "codex", "# mine\n[mcp_servers.other] # x\ncommand = \"y\"\n", false, true,
       true, ""},
      {"toml entry", "codex",
       "[mcp_servers.tarnwheel2]\nurl = \"http://127.0.0.1:4567/mcp\"\nhttp_headers = { "
       "Authorization = \"Bearer " +
           kToken + "\" }\n",
       true, false, true, ""},
      {"toml two sources", "codex",
       "[mcp_servers.tarnwheel2]\nurl = \"http://127.0.0.1:4567/mcp\"\nbearer_token_env_var = "
       "\"TARNWHEEL_TOKEN\"\nhttp_headers = { Authorization = \"Bearer " +
           kToken + "\" }\n",
       false, false, true, kCheckAuth},
      {"toml inline servers", "codex", "mcp_servers = { other = { command = \"y\" } }\n", false,
       false, true, "已有 TOML 配置无法安全追加服务，请查看连接指南。"},
      {"toml duplicate table", "codex", "[a]\nx = 1\n[a]\ny = 2\n", false, false, false,
       kUnsupported},
      {"toml invalid", "codex", "[a\n", false, false, false, kUnsupported},
  };
}

TEST(ClientsFixtures, StatusAndNote) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Home h;
    if (c.file) writeFile(h.path(c.client), *c.file);
    Client got = h.lookup(c.client);
    EXPECT_EQ(got.configured, c.configured);
    EXPECT_EQ(got.canConfigure, c.canConfigure);
    EXPECT_EQ(got.ConfigKnown, c.configKnown);
    EXPECT_EQ(got.note, c.note);
    if (c.configured) {
      EXPECT_TRUE(got.HasEntry && got.Token == kToken) << got.Token;
    }
    // Configuring never damages a file it cannot handle, and leaves no temporary file.
    Status st = h.m->Configure(c.client, kEndpoint, kToken);
    EXPECT_EQ(st.has_value(), c.canConfigure || c.configured) << (st ? "" : st.error().message());
    if (!st && c.file) {
      EXPECT_EQ(readFile(h.path(c.client)), *c.file);
    }
    if (c.configured && c.file) {
      EXPECT_EQ(readFile(h.path(c.client)), *c.file);
    }
    if (st) {
      EXPECT_TRUE(h.lookup(c.client).configured);
    }
    if (fs::exists(fs::path(h.path(c.client)).parent_path())) {
      EXPECT_TRUE(leftovers(fs::path(h.path(c.client)).parent_path()).empty());
    }
  }
}

TEST(ClientsFixtures, ManagedFilesAreRefused) {
  struct Managed {
    std::string name;
    std::function<void(Home&, const std::string&)> make;
  };
  std::vector<Managed> all = {
      {"over 8 MiB",
       [](Home&, const std::string& p) {
         writeFile(p, "{" + std::string((8 << 20) - 1, ' ') + "}");
       }},
      {"symbolic link",
       [](Home& h, const std::string& p) {
         writeFile(h.tmp / "real.json", "{}");
         fs::create_directories(fs::path(p).parent_path());
         fs::create_symlink(h.tmp / "real.json", p);
       }},
      {"hard link",
       [](Home& h, const std::string& p) {
         writeFile(p, "{}");
         fs::create_hard_link(p, h.tmp / "second.json");
       }},
      {"folder is a link",
       [](Home& h, const std::string& p) {
         writeFile(h.tmp / "elsewhere/mcp.json", "{}");
         fs::create_directory_symlink(h.tmp / "elsewhere", fs::path(p).parent_path());
       }},
      {"fifo",
       [](Home&, const std::string& p) {
         fs::create_directories(fs::path(p).parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    Home h;
    std::string p = h.path("cursor");
    c.make(h, p);
    auto read = readConfig(p);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(ErrManagedConfig)) << read.error().message();
    Client got = h.lookup("cursor");
    EXPECT_EQ(got.note, kReadFailed);
    EXPECT_FALSE(got.ConfigKnown || got.canConfigure);
    EXPECT_FALSE(h.m->Configure("cursor", kEndpoint, kToken));
  }
  // Exactly 8 MiB is still read.
  Home h;
  writeFile(h.path("cursor"), "{" + std::string((8 << 20) - 2, ' ') + "}");
  EXPECT_TRUE(h.lookup("cursor").canConfigure);
}

// ---- references --------------------------------------------------------------------------

TEST(ClientsFixtures, TokenReferences) {
  struct Ref {
    std::string client, value;
    bool configured;
  };
  const std::string url = R"("url": "http://127.0.0.1:4567/mcp")";
  std::vector<Ref> refs = {
      {"gemini", "Bearer ${TARNWHEEL_TOKEN}", true},
      {"gemini", "Bearer ${HOME}", false},
      {"cursor", "Bearer ${env:TARNWHEEL_TOKEN}", true},
      {"cursor", "Bearer ${TARNWHEEL_TOKEN}", false},
      {"vscode", "Bearer ${env:TARNWHEEL_TOKEN}", false},
      {"vscode", "Basic " + kToken, false},
      {"vscode", "Bearer" + kToken, false},
  };
  for (const auto& r : refs) {
    SCOPED_TRACE(r.client + " " + r.value);
    Home h;
    h.env = {{"TARNWHEEL_TOKEN", kToken}, {"HOME", kToken}};
    std::string addr = r.client == "gemini" ? R"("httpUrl": "http://127.0.0.1:4567/mcp")" : url;
    writeFile(h.path(r.client), R"({"mcpServers": {"tarnwheel2": {)" + addr +
                                    R"(, "headers": {"Authorization": ")" + r.value + R"("}}}})");
    Client c = h.lookup(r.client);
    EXPECT_EQ(c.configured, r.configured);
    EXPECT_EQ(c.note, r.configured ? "" : kCheckAuth);
    if (r.configured) {
      EXPECT_EQ(c.Token, kToken);
    }
  }
  // Codex: the token from a variable through either of its two indirections.
  for (std::string how : {"bearer_token_env_var = \"TW2_KEY\"",
                          "env_http_headers = { authorization = \"TW2_HEADER\" }"}) {
    Home h;
    h.env = {{"TW2_KEY", kToken}, {"TW2_HEADER", "Bearer " + kToken}};
    writeFile(h.path("codex"),
              "[mcp_servers.tw]\nurl = \"http://127.0.0.1:4567/mcp\"\n" + how + "\n");
    Client c = h.lookup("codex");
    EXPECT_TRUE(c.configured) << how << c.note;
    EXPECT_EQ(c.Token, kToken);
  }
}

// ---- writes ------------------------------------------------------------------------------

const std::string kCursorEntry = std::string("\"tarnwheel2\": {\n      \"url\": \"") + kEndpoint +
                                 "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer " +
                                 kToken + "\"\n      }\n    }";

TEST(ClientsWrite, JsonInsertionKeepsEveryOtherByte) {
  struct W {
    std::string name, client, before, after;
  };
  const std::string others =
      "{\n\t\"theme\" :\"dark\", \"n\": 1.50e+2,\n  \"mcpServers\":{ \"x\": {\"command\": \"y\", "
      "\"args\": [1, {\"mcpServers\": 0}]} } ,\"tail\":[]}";
  std::vector<W> all = {
      {"other servers first", "cursor", others,
       "{\n\t\"theme\" :\"dark\", \"n\": 1.50e+2,\n  \"mcpServers\":{\n    " + kCursorEntry +
           ", \"x\": {\"command\": \"y\", \"args\": [1, {\"mcpServers\": 0}]} } ,\"tail\":[]}"},
      {"empty servers", "cursor", "{\"mcpServers\": {}}\n",
       "{\"mcpServers\": {\n    " + kCursorEntry + "\n  }}\n"},
      {"no servers", "cursor", "  {\"a\": \"\\\"mcpServers\\\"\"}",
       "  {\n  \"mcpServers\": {\n    " + kCursorEntry + "\n  },\"a\": \"\\\"mcpServers\\\"\"}"},
      {"empty object", "cursor", "{}", "{\n  \"mcpServers\": {\n    " + kCursorEntry + "\n  }\n}"},
      {"new file", "cursor", "", "{\n  \"mcpServers\": {\n    " + kCursorEntry + "\n  }\n}\n"},
      {"vscode", "vscode", "{}",
       "{\n  \"mcpServers\": {\n    \"tarnwheel2\": {\n      \"url\": \"" + kEndpoint +
           "\",\n      \"type\": \"http\",\n      \"tools\": [\n        \"*\"\n      ],\n"
           "      \"headers\": {\n        \"Authorization\": \"Bearer " +
           kToken + "\"\n      }\n    }\n  }\n}"},
      {"gemini", "gemini", "{}",
       "{\n  \"mcpServers\": {\n    \"tarnwheel2\": {\n      \"httpUrl\": \"" + kEndpoint +
           "\",\n      \"headers\": {\n        \"Authorization\": \"Bearer " + kToken +
           "\"\n      }\n    }\n  }\n}"},
      {"workbuddy", "workbuddy", "{}",
       "{\n  \"mcpServers\": {\n    \"tarnwheel2\": {\n      \"url\": \"" + kEndpoint +
           "\",\n      \"type\": \"streamableHttp\",\n      \"headers\": {\n        "
           "\"Authorization\": \"Bearer " +
           kToken + "\"\n      }\n    }\n  }\n}"},
      {"codex with comments, no final line feed", "codex",
       "# settings\nmodel = \"x\" # trailing\n[mcp_servers.other]\ncommand = \"y\"",
       "# settings\nmodel = \"x\" # trailing\n[mcp_servers.other]\ncommand = \"y\"\n"
       "[mcp_servers.tarnwheel2]\nurl = \"" +
           kEndpoint + "\"\nhttp_headers = { Authorization = \"Bearer " + kToken + "\" }\n"},
      {"codex new file", "codex", "",
       "[mcp_servers.tarnwheel2]\nurl = \"" + kEndpoint +
           "\"\nhttp_headers = { Authorization = \"Bearer " + kToken + "\" }\n"},
  };
  for (const auto& w : all) {
    SCOPED_TRACE(w.name);
    Home h;
    std::string p = h.path(w.client);
    if (w.name.find("new file") == std::string::npos) writeFile(p, w.before, 0644);
    Status st = h.m->Configure(w.client, kEndpoint, kToken);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(readFile(p), w.after);
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    Client c = h.lookup(w.client);
    EXPECT_TRUE(c.configured && c.Token == kToken) << c.note;
    EXPECT_TRUE(leftovers(fs::path(p).parent_path()).empty());
  }
}

TEST(ClientsWrite, OpenFileWarnsAndSameTokenWritesNothing) {
  Home h;
  std::string p = h.path("cursor");
  writeFile(p, "{}", 0644);
  EXPECT_EQ(h.lookup("cursor").note, "写入连接密钥后，个人配置文件将仅保留当前用户的访问权限。");
  ASSERT_TRUE(h.m->Configure("cursor", kEndpoint, kToken));
  struct stat first {
  }, again{};
  ASSERT_EQ(::stat(p.c_str(), &first), 0);
  ASSERT_TRUE(h.m->Configure("cursor", kEndpoint, kToken));
  ASSERT_EQ(::stat(p.c_str(), &again), 0);
  EXPECT_EQ(first.st_ino, again.st_ino);
  // Another token never overwrites the entry.
  EXPECT_EQ(h.m->Configure("cursor", kEndpoint, std::string(64, 'c')).error().message(),
            "已有 tarnwheel2 配置，请在客户端中核对或更新");
  EXPECT_EQ(h.m->Configure("claude", kEndpoint, kToken).error().message(),
            "请先安装客户端或查看连接指南");
  EXPECT_TRUE(
      withEntry("claude", std::nullopt, kEndpoint, kToken).error().is(ErrUnsupportedConfig));
  EXPECT_TRUE(
      withEntry("doubao", std::nullopt, kEndpoint, kToken).error().is(ErrUnsupportedConfig));
  EXPECT_EQ(h.m->Configure("cursor", kEndpoint, "bad token").error().message(),
            "本机连接地址或访问密钥无效");
  EXPECT_EQ(h.m->Configure("nope", kEndpoint, kToken).error().message(), "未知客户端");
}

TEST(ClientsWrite, ChangedBetweenReadAndReplace) {
  Home h;
  std::string p = h.path("cursor");
  writeFile(p, "{}");
  auto before = readConfig(p);
  ASSERT_TRUE(before && *before);
  writeFile(p, "{\"edited\": true}");  // the client rewrote it meanwhile
  Status st = writeConfig(p, "{\"mine\": 1}", *before);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrConfigChanged));
  EXPECT_EQ(readFile(p), "{\"edited\": true}");

  // Replaced by another file with the same bytes.
  writeFile(p, "{}");
  before = readConfig(p);
  writeFile(p + ".new", "{}");
  fs::rename(p + ".new", p);
  st = writeConfig(p, "{\"mine\": 1}", *before);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrConfigChanged));

  // Created meanwhile where there was none.
  fs::remove(p);
  before = readConfig(p);
  ASSERT_TRUE(before && !*before);
  writeFile(p, "{}");
  st = writeConfig(p, "{\"mine\": 1}", *before);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrConfigChanged));
  EXPECT_EQ(readFile(p), "{}");
  EXPECT_TRUE(leftovers(fs::path(p).parent_path()).empty());
}

TEST(ClientsWrite, ExtendedAttributesAndAccessLists) {
  Home h;
  std::string p = h.path("cursor");
  writeFile(p, "{}");
  if (::setxattr(p.c_str(), "user.origin", "mine", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_TRUE(h.m->Configure("cursor", kEndpoint, kToken));
  char buf[16] = {};
  ASSERT_EQ(::getxattr(p.c_str(), "user.origin", buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "mine");

  // A file with an access control list is left to its client.
  Home g;
  std::string q = g.path("cursor");
  writeFile(q, "{}", 0640);
  struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    AclEntry e[5];
  } acl{2,
        {{0x01, 6, ~0u},
         {0x02, 4, static_cast<std::uint32_t>(::getuid())},
         {0x04, 4, ~0u},
         {0x10, 4, ~0u},
         {0x20, 0, ~0u}}};
  if (::setxattr(q.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no access control lists on this file system";
  Status st = g.m->Configure("cursor", kEndpoint, kToken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrManagedConfig)) << st.error().message();
  EXPECT_EQ(readFile(q), "{}");
}

}  // namespace
}  // namespace tw::clients
