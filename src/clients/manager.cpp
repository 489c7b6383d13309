// The client table, program detection, and judging what a configuration file holds.
#include "clients/manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_set>

namespace tw::clients {

namespace fs = std::filesystem;

const std::vector<ClientSpec>& clientTable() {
  static const std::vector<ClientSpec> table = {
      {"codex", {"codex"}, {"Codex.app"}, Format::TOML},
      {"claude", {"claude"}, {}, Format::JSON},
      {"cursor", {"cursor"}, {"Cursor.app"}, Format::JSON},
      {"vscode", {"code"}, {"Visual Studio Code.app"}, Format::JSON},
      {"openclaw", {"openclaw"}, {"OpenClaw.app"}, Format::None},
      {"hermes", {"hermes"}, {"Hermes Agent.app"}, Format::None},
      {"gemini", {"gemini"}, {}, Format::JSON},
      {"workbuddy", {}, {"WorkBuddy AI.app", "WorkBuddy.app"}, Format::JSON},
      {"doubao", {}, {"DoubaoWork.app"}, Format::None},
  };
  return table;
}

const ClientSpec* findSpec(std::string_view id) {
  for (const auto& s : clientTable())
    if (s.id == id) return &s;
  return nullptr;
}

const Field* Field::find(std::string_view key) const {
  const Field* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

namespace {

const std::string kEntryName = "tarnwheel2";
const std::string kNoLocation = "此配置请在客户端中管理";

bool isAbsolute(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

// Folders matching home/prefix/*/suffix, in name order.
void globInto(std::vector<std::string>& out, const std::string& home, const std::string& prefix,
              const std::string& suffix) {
  std::error_code ec;
  fs::path base = fs::path(home) / prefix;
  std::vector<std::string> found;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    found.push_back((it->path() / suffix).string());
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

[[maybe_unused]] bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

#ifndef __APPLE__
// The names of the desktop application entries in `dir` ("Cursor" stands for "Cursor.app").
void desktopNamesInto(std::set<std::string>& out, const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".desktop") continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1 << 20)
      continue;
    std::ifstream in(it->path());
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("[")) {
        if (inEntry) break;
        inEntry = line == "[Desktop Entry]";
        continue;
      }
      if (!inEntry || !line.starts_with("Name")) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      if (key != "Name") continue;
      std::string value = line.substr(eq + 1);
      value.erase(0, value.find_first_not_of(' '));
      out.insert(value);
    }
  }
}
#endif

Field fieldOf(const json::Tree& t) {
  Field f;
  switch (t.kind) {
    case json::Tree::Kind::Null:
      f.kind = Field::Kind::Null;
      break;
    case json::Tree::Kind::Bool:
      f.kind = Field::Kind::Bool;
      f.boolean = t.boolean;
      break;
    case json::Tree::Kind::String:
      f.kind = Field::Kind::String;
      f.text = t.text;
      break;
    case json::Tree::Kind::Object:
      f.kind = Field::Kind::Table;
      // Two levels are all an entry is judged by: its keys and its header tables.
      for (const auto& [k, v] : t.members) {
        Field m;
        if (v.kind == json::Tree::Kind::String) {
          m.kind = Field::Kind::String;
          m.text = v.text;
        } else if (v.kind == json::Tree::Kind::Object) {
          m = fieldOf(v);
        } else if (v.kind == json::Tree::Kind::Bool) {
          m.kind = Field::Kind::Bool;
          m.boolean = v.boolean;
        } else if (v.kind == json::Tree::Kind::Null) {
          m.kind = Field::Kind::Null;
        }
        f.members.emplace_back(k, std::move(m));
      }
      break;
    default:
      break;
  }
  return f;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool checkObjects(const json::Tree& t) {
  if (t.kind == json::Tree::Kind::Array) {
    for (const auto& i : t.items)
      if (!checkObjects(i)) return false;
  } else if (t.kind == json::Tree::Kind::Object) {
    std::unordered_set<std::string_view> keys;
    for (const auto& [k, v] : t.members) {
      if (!keys.insert(k).second) return false;
      if (!checkObjects(v)) return false;
    }
  }
  return true;
}

}  // namespace

// Declared in config_edit.cpp.
Result<std::optional<Entry>> lookupTOML(std::string_view bytes, const std::string& endpoint);

std::shared_ptr<Manager> Manager::New() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return With(home, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  });
}

std::shared_ptr<Manager> Manager::With(std::string home, Getenv getenv) {
  auto m = std::make_shared<Manager>();
  m->home = std::move(home);
  m->getenv = std::move(getenv);
  const std::string& h = m->home;
  auto under = [&](const char* rel) { return h.empty() ? std::string() : h + "/" + rel; };

  std::string path = m->getenv("PATH");
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    m->binDirs.push_back(path.substr(at, colon - at));
    at = colon + 1;
  }
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) m->binDirs.push_back(d);
  for (const char* rel :
       {".local/bin", "bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".asdf/shims",
        "Library/pnpm", ".hermes/venv/bin", ".hermes/hermes-agent/venv/bin"})
    m->binDirs.push_back(under(rel));
  if (std::string pnpm = m->getenv("PNPM_HOME"); isAbsolute(pnpm)) m->binDirs.push_back(pnpm);
  if (!h.empty()) {
    globInto(m->binDirs, h, ".nvm/versions/node", "bin");
    globInto(m->binDirs, h, ".local/share/fnm/node-versions", "installation/bin");
    globInto(m->binDirs, h, ".local/share/mise/installs/node", "bin");
  }
#ifdef __APPLE__
  m->appDirs = {"/Applications", under("Applications")};
#else
  m->appDirs = {"/usr/share/applications", under(".local/share/applications")};
#endif
  return m;
}

bool Manager::installed(const ClientSpec& spec) const {
#ifdef __APPLE__
  for (const auto& dir : appDirs) {
    if (!isAbsolute(dir)) continue;
    for (auto bundle : spec.bundles)
      if (isDirectory(dir + "/" + std::string(bundle))) return true;
  }
#else
  // Application folders are read once per operation, not once per client.
  if (!spec.bundles.empty() && !desktopNames) {
    desktopNames.emplace();
    for (const auto& dir : appDirs)
      if (isAbsolute(dir)) desktopNamesInto(*desktopNames, dir);
  }
  for (auto bundle : spec.bundles)
    if (desktopNames->contains(std::string(bundle.substr(0, bundle.size() - 4)))) return true;
#endif
  for (const auto& dir : binDirs) {
    if (!isAbsolute(dir)) continue;
    for (auto cmd : spec.commands)
      if (isExecutableFile(dir + "/" + std::string(cmd))) return true;
  }
  if (spec.id == "claude" && !home.empty() && isExecutableFile(home + "/.claude/local/claude"))
    return true;
  return false;
}

std::optional<std::string> Manager::configPath(const ClientSpec& spec) const {
  // The folder named by `var` when it is set, else home/rel; nothing when not absolute.
  auto folder = [&](const char* var, const char* rel) -> std::optional<std::string> {
    if (var) {
      std::string v = getenv(var);
      if (!v.empty()) return isAbsolute(v) ? std::optional(v) : std::nullopt;
    }
    if (!isAbsolute(home)) return std::nullopt;
    return *rel ? home + "/" + rel : home;
  };
  std::optional<std::string> dir;
  std::string file;
  if (spec.id == "codex") {
    dir = folder("CODEX_HOME", ".codex"), file = "config.toml";
  } else if (spec.id == "claude") {
    dir = folder("CLAUDE_CONFIG_DIR", ""), file = ".claude.json";
  } else if (spec.id == "cursor") {
    dir = folder(nullptr, ".cursor"), file = "mcp.json";
  } else if (spec.id == "vscode") {
    dir = folder("COPILOT_HOME", ".copilot"), file = "mcp-config.json";
  } else if (spec.id == "gemini") {
    dir = folder("GEMINI_CLI_HOME", ""), file = ".gemini/settings.json";
  } else if (spec.id == "workbuddy") {
    dir = folder(nullptr, ".workbuddy"), file = "mcp.json";
  }
  if (!dir) return std::nullopt;
  std::string d = *dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return (d == "/" ? "" : d) + "/" + file;
}

bool validEndpoint(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return false;
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (u->scheme() != "http" || u->has_userinfo() || u->encoded_path() != "/mcp" || u->has_query() ||
      u->has_fragment())
    return false;
  std::string host(u->encoded_host_address());
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool validToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c < '!' || c > '~') return false;
    if (c == '"' || c == '\'' || c == '\\' || c == '$' || c == '{' || c == '}') return false;
  }
  return true;
}

std::string Manager::tokenEnv(std::string_view name) const {
  if (!name.starts_with("TARNWHEEL_") && !name.starts_with("TARNWHEEL2_") &&
      !name.starts_with("TW2_"))
    return {};
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return {};
  return getenv(std::string(name));
}

Status checkJSON(const json::Tree& doc) {
  if (!checkObjects(doc)) return fail(ErrUnsupportedConfig.detail("重复的键"));
  return ok();
}

Result<std::optional<Entry>> lookupEntry(std::string_view id, const std::optional<ConfigRead>& file,
                                         const std::string& endpoint) {
  if (!file) return std::optional<Entry>{};
  if (id == "codex") return lookupTOML(file->bytes, endpoint);
  auto doc = json::parseTree(file->bytes);
  if (!doc) return fail(ErrUnsupportedConfig.detail(doc.error().message()));
  TRY_STATUS(checkJSON(*doc));
  if (doc->kind != json::Tree::Kind::Object) return fail(ErrUnsupportedConfig);
  const json::Tree* servers = doc->find("mcpServers");
  if (!servers) return std::optional<Entry>{};
  if (servers->kind != json::Tree::Kind::Object) return fail(ErrUnsupportedConfig);
  if (const json::Tree* mine = servers->find(kEntryName))
    return std::optional<Entry>(Entry{kEntryName, fieldOf(*mine)});
  const std::string addressKey = id == "gemini" ? "httpUrl" : "url";
  const json::Tree* best = nullptr;
  const std::string* bestName = nullptr;
  for (const auto& [name, server] : servers->members) {
    if (server.kind != json::Tree::Kind::Object) continue;
    const json::Tree* url = server.find(addressKey);
    if (!url || url->kind != json::Tree::Kind::String || url->text != endpoint) continue;
    if (!bestName || name < *bestName) best = &server, bestName = &name;
  }
  if (!best) return std::optional<Entry>{};
  return std::optional<Entry>(Entry{*bestName, fieldOf(*best)});
}

Match Manager::matchEntry(std::string_view id, const Entry& entry,
                          const std::string& endpoint) const {
  const Field& e = entry.value;
  if (const Field* f = e.find("enabled"); f && !(f->kind == Field::Kind::Bool && f->boolean))
    return {false, "", "此项未启用，请在客户端中检查。"};
  if (const Field* f = e.find("disabled"); f && !(f->kind == Field::Kind::Bool && !f->boolean))
    return {false, "", "此项已停用，请在客户端中检查。"};

  const Match differs{false, "", "已有同名配置，地址或传输方式不同。请在客户端中核对。"};
  const Field* address = e.find(id == "gemini" ? "httpUrl" : "url");
  if (!address || address->kind != Field::Kind::String || address->text != endpoint) return differs;
  if (const Field* c = e.find("command"); c && c->kind != Field::Kind::Null) return differs;
  if (const Field* t = e.find("type")) {
    bool fits =
        t->kind == Field::Kind::String && (t->text == "http" || t->text == "streamable-http" ||
                                           (id == "workbuddy" && t->text == "streamableHttp"));
    if (!fits) return differs;
  }
  if (id == "gemini")
    if (const Field* u = e.find("url"); u && u->kind != Field::Kind::Null) return differs;

  const Match unauthorised{false, "", "已找到本机地址，请在客户端中核对认证配置。"};
  std::vector<std::string> sources;
  if (const Field* h = e.find(id == "codex" ? "http_headers" : "headers");
      h && h->kind == Field::Kind::Table)
    for (const auto& [k, v] : h->members)
      if (equalFold(k, "Authorization"))
        sources.push_back(v.kind == Field::Kind::String ? v.text : std::string());
  if (id == "codex") {
    if (const Field* v = e.find("bearer_token_env_var"))
      sources.push_back(v->kind == Field::Kind::String ? "Bearer " + tokenEnv(v->text)
                                                       : std::string());
    if (const Field* h = e.find("env_http_headers"); h && h->kind == Field::Kind::Table)
      for (const auto& [k, v] : h->members)
        if (equalFold(k, "Authorization"))
          sources.push_back(v.kind == Field::Kind::String ? tokenEnv(v.text) : std::string());
  }
  if (sources.size() != 1) return unauthorised;
  const std::string& header = sources.front();
  auto space = header.find(' ');
  if (space == std::string::npos || !equalFold(header.substr(0, space), "Bearer"))
    return unauthorised;
  std::string token = header.substr(space + 1);
  token.erase(0, token.find_first_not_of(' '));
  if (token.starts_with("${") && token.ends_with("}") && token.size() >= 3) {
    std::string name = token.substr(2, token.size() - 3);
    if (id == "cursor") {
      if (!name.starts_with("env:")) return unauthorised;
      name = name.substr(4);
    }
    token = tokenEnv(name);
  }
  if (!validToken(token)) return unauthorised;
  return {true, token, ""};
}

struct Manager::Inspection {
  Client client;
  std::optional<Error> err;  // the configuration could not be located, read or understood
  std::string path;
  std::optional<ConfigRead> file;
  std::optional<Entry> entry;
};

Manager::Inspection Manager::inspect(const ClientSpec& spec, const std::string& endpoint) const {
  Inspection in;
  Client& c = in.client;
  c.id = std::string(spec.id);
  c.installed = installed(spec);
  std::string defaultNote;
  if (c.installed && spec.id == "vscode")
    defaultNote = "检测到 VS Code，请在本机确认 Copilot 已启用。";
  c.note = defaultNote;

  auto path = spec.format == Format::None ? std::nullopt : configPath(spec);
  if (!path || !validEndpoint(endpoint)) {
    in.err = Error(kNoLocation);
    return in;
  }
  in.path = *path;
  auto read = readConfig(*path);
  if (!read) {
    c.note = "无法安全读取个人配置，请在客户端中检查。";
    in.err = read.error();
    return in;
  }
  in.file = std::move(*read);
  auto entry = lookupEntry(spec.id, in.file, endpoint);
  if (!entry) {
    c.note = "个人配置含有当前无法自动处理的格式，请查看连接指南。";
    in.err = entry.error();
    return in;
  }
  in.entry = std::move(*entry);
  c.ConfigKnown = true;
  if (in.entry) {
    Match m = matchEntry(spec.id, *in.entry, endpoint);
    c.HasEntry = true;
    c.configured = m.configured;
    c.Token = m.token;
    if (!m.note.empty()) c.note = m.note;
    return in;
  }
  c.canConfigure = c.installed && spec.id != "claude";
  if (c.canConfigure && in.file && (in.file->st.st_mode & 077) != 0)
    c.note += "写入连接密钥后，个人配置文件将仅保留当前用户的访问权限。";
  if (c.canConfigure && spec.id == "codex" && in.file &&
      !withEntry(spec.id, in.file, endpoint, "format-check")) {
    c.canConfigure = false;
    c.note = "已有 TOML 配置无法安全追加服务，请查看连接指南。";
  }
  return in;
}

std::vector<Client> Manager::Scan(const std::string& endpoint) {
  std::lock_guard lock(mu);
  desktopNames.reset();
  std::vector<Client> out;
  for (const auto& spec : clientTable()) out.push_back(inspect(spec, endpoint).client);
  return out;
}

std::pair<Client, bool> Manager::Lookup(const std::string& id, const std::string& endpoint) {
  std::lock_guard lock(mu);
  desktopNames.reset();
  const ClientSpec* spec = findSpec(id);
  if (!spec) return {Client{}, false};
  return {inspect(*spec, endpoint).client, true};
}

Status Manager::Configure(const std::string& id, const std::string& endpoint,
                          const std::string& token) {
  std::lock_guard lock(mu);
  desktopNames.reset();
  if (!validEndpoint(endpoint) || !validToken(token)) return fail("本机连接地址或访问密钥无效");
  const ClientSpec* spec = findSpec(id);
  if (!spec) return fail("未知客户端");
  Inspection in = inspect(*spec, endpoint);
  if (in.err) return fail("无法安全更新个人配置，请查看连接指南");
  if (in.client.configured && in.client.Token == token) return ok();
  if (in.client.HasEntry) return fail("已有 tarnwheel2 配置，请在客户端中核对或更新");
  if (!in.client.canConfigure) return fail("请先安装客户端或查看连接指南");
  auto bytes = withEntry(spec->id, in.file, endpoint, token);
  if (!bytes) return fail("无法保留已有配置，请查看连接指南");
  Status st = writeConfig(in.path, *bytes, in.file);
  if (!st) return fail(wrap("无法保存客户端配置：", st.error()));
  return ok();
}

}  // namespace tw::clients
