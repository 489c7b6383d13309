// Reading the TOML file and inserting this program's entry into a configuration file as text, so
// that every byte outside the entry stays as its owner wrote it.
#include <toml++/toml.h>

#include <algorithm>

#include "clients/manager.h"

namespace tw::clients {

namespace {

const std::string kEntryName = "tarnwheel2";

Field fieldOf(const toml::node& n, int depth) {
  Field f;
  if (auto s = n.as_string()) {
    f.kind = Field::Kind::String;
    f.text = s->get();
  } else if (auto b = n.as_boolean()) {
    f.kind = Field::Kind::Bool;
    f.boolean = b->get();
  } else if (auto t = n.as_table(); t && depth < 2) {
    f.kind = Field::Kind::Table;
    for (const auto& [k, v] : *t)
      f.members.emplace_back(std::string(k.str()), fieldOf(v, depth + 1));
  } else if (n.is_table()) {
    f.kind = Field::Kind::Table;
  }
  return f;
}

// A value of the entry written with indentation, as a JSON pretty-printer would.
struct PVal {
  enum class Kind { String, Array, Object } kind = Kind::String;
  std::string text;
  std::vector<std::string> items;
  std::vector<std::pair<std::string, PVal>> members;
};

PVal str(std::string s) {
  return PVal{PVal::Kind::String, std::move(s), {}, {}};
}

void newline(std::string& out, const std::string& prefix, int level) {
  out += '\n';
  out += prefix;
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void writeIndented(std::string& out, const PVal& v, const std::string& prefix, int level) {
  switch (v.kind) {
    case PVal::Kind::String:
      json::quoteTo(out, v.text);
      break;
    case PVal::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        newline(out, prefix, level + 1);
        json::quoteTo(out, v.items[i]);
      }
      if (!v.items.empty()) newline(out, prefix, level);
      out += ']';
      break;
    case PVal::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        newline(out, prefix, level + 1);
        json::quoteTo(out, v.members[i].first);
        out += ": ";
        writeIndented(out, v.members[i].second, prefix, level + 1);
      }
      if (!v.members.empty()) newline(out, prefix, level);
      out += '}';
      break;
  }
}

std::string indented(const PVal& v, const std::string& prefix) {
  std::string out;
  writeIndented(out, v, prefix, 0);
  return out;
}

PVal object(std::vector<std::pair<std::string, PVal>> members) {
  PVal v;
  v.kind = PVal::Kind::Object;
  v.members = std::move(members);
  return v;
}

PVal jsonEntry(std::string_view id, const std::string& endpoint, const std::string& token) {
  PVal headers = object({{"Authorization", str("Bearer " + token)}});
  if (id == "cursor") return object({{"url", str(endpoint)}, {"headers", headers}});
  if (id == "gemini") return object({{"httpUrl", str(endpoint)}, {"headers", headers}});
  if (id == "workbuddy")
    return object({{"url", str(endpoint)}, {"type", str("streamableHttp")}, {"headers", headers}});
  PVal tools;
  tools.kind = PVal::Kind::Array;
  tools.items = {"*"};
  return object(
      {{"url", str(endpoint)}, {"type", str("http")}, {"tools", tools}, {"headers", headers}});
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view s, std::size_t p) {
  while (p < s.size() && isSpace(s[p])) ++p;
  return p;
}

std::size_t skipString(std::string_view s, std::size_t p) {
  for (++p; p < s.size(); ++p) {
    if (s[p] == '\\') {
      ++p;
    } else if (s[p] == '"') {
      return p + 1;
    }
  }
  return s.size();
}

// The end of the value starting at p (the document is known to be valid JSON).
std::size_t skipValue(std::string_view s, std::size_t p) {
  if (p >= s.size()) return p;
  if (s[p] == '"') return skipString(s, p);
  if (s[p] == '{' || s[p] == '[') {
    std::size_t depth = 0;
    while (p < s.size()) {
      char c = s[p];
      if (c == '"') {
        p = skipString(s, p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return p;
  }
  while (p < s.size() && !isSpace(s[p]) && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
  return p;
}

Result<std::string> editJSON(std::string_view doc, const PVal& entry) {
  std::size_t open = skipSpace(doc, 0);
  if (open >= doc.size() || doc[open] != '{') return fail(ErrUnsupportedConfig);
  std::size_t p = skipSpace(doc, open + 1);
  const bool emptyDoc = p < doc.size() && doc[p] == '}';
  std::optional<std::size_t> servers;
  while (!emptyDoc && p < doc.size() && doc[p] == '"') {
    std::size_t keyEnd = skipString(doc, p);
    auto key = json::parseTree(doc.substr(p, keyEnd - p));
    if (!key) return fail(ErrUnsupportedConfig);
    p = skipSpace(doc, keyEnd);
    if (p >= doc.size() || doc[p] != ':') return fail(ErrUnsupportedConfig);
    std::size_t value = skipSpace(doc, p + 1);
    if (key->text == "mcpServers") {
      servers = value;
      break;
    }
    p = skipSpace(doc, skipValue(doc, value));
    if (p < doc.size() && doc[p] == ',')
      p = skipSpace(doc, p + 1);
    else
      break;
  }
  std::string out(doc.substr(0, 0));
  if (servers) {
    std::size_t at = *servers;
    if (at >= doc.size() || doc[at] != '{') return fail(ErrUnsupportedConfig);
    const bool empty = skipSpace(doc, at + 1) < doc.size() && doc[skipSpace(doc, at + 1)] == '}';
    std::string insert = "\n    " + json::quote(kEntryName) + ": " + indented(entry, "    ");
    insert += empty ? "\n  " : ",";
    out.reserve(doc.size() + insert.size());
    out.append(doc.substr(0, at + 1)).append(insert).append(doc.substr(at + 1));
    return out;
  }
  PVal wrapper = object({{kEntryName, entry}});
  std::string insert = "\n  " + json::quote("mcpServers") + ": " + indented(wrapper, "  ");
  insert += emptyDoc ? "\n" : ",";
  out.reserve(doc.size() + insert.size());
  out.append(doc.substr(0, open + 1)).append(insert).append(doc.substr(open + 1));
  return out;
}

}  // namespace

Result<std::optional<Entry>> lookupTOML(std::string_view bytes, const std::string& endpoint) {
  if (bytes.find('\0') != std::string_view::npos) return fail(ErrUnsupportedConfig);
  toml::table doc;
  try {
    doc = toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    return fail(ErrUnsupportedConfig.detail(std::string(e.description())));
  }
  const toml::node* servers = doc.get("mcp_servers");
  if (!servers) return std::optional<Entry>{};
  const toml::table* table = servers->as_table();
  if (!table) return fail(ErrUnsupportedConfig);
  if (const toml::node* mine = table->get(kEntryName))
    return std::optional<Entry>(Entry{kEntryName, fieldOf(*mine, 0)});
  std::vector<std::string> names;
  for (const auto& [k, v] : *table) names.emplace_back(k.str());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const toml::table* server = table->get(name)->as_table();
    if (!server) continue;
    const toml::node* url = server->get("url");
    if (url && url->as_string() && url->as_string()->get() == endpoint)
      return std::optional<Entry>(Entry{name, fieldOf(*server, 0)});
  }
  return std::optional<Entry>{};
}

Result<std::string> withEntry(std::string_view id, const std::optional<ConfigRead>& file,
                              const std::string& endpoint, const std::string& token) {
  const ClientSpec* spec = findSpec(id);
  // Claude Code's file is only ever read.
  if (!spec || spec->format == Format::None || id == "claude") return fail(ErrUnsupportedConfig);
  std::string out;
  if (spec->format == Format::TOML) {
    if (file) {
      out = file->bytes;
      if (!out.empty() && out.back() != '\n') out += '\n';
    }
    out += "[mcp_servers.tarnwheel2]\n";
    out += "url = " + json::quote(endpoint) + "\n";
    out += "http_headers = { Authorization = " + json::quote("Bearer " + token) + " }\n";
  } else if (!file) {
    PVal doc = object({{"mcpServers", object({{kEntryName, jsonEntry(id, endpoint, token)}})}});
    return indented(doc, "") + "\n";
  } else {
    // Only a document that reads the same to every JSON reader is edited.
    auto tree = json::parseTree(file->bytes);
    if (!tree || tree->kind != json::Tree::Kind::Object) return fail(ErrUnsupportedConfig);
    TRY_STATUS(checkJSON(*tree));
    out = TRY(editJSON(file->bytes, jsonEntry(id, endpoint, token)));
  }
  // The insertion must read back as this program's entry with this token.
  ConfigRead back;
  back.bytes = out;
  auto entry = lookupEntry(id, std::optional<ConfigRead>(std::move(back)), endpoint);
  if (!entry || !*entry || (*entry)->name != kEntryName) return fail(ErrUnsupportedConfig);
  const Field& e = (*entry)->value;
  const Field* url = e.find(id == "gemini" ? "httpUrl" : "url");
  const Field* headers = e.find(id == "codex" ? "http_headers" : "headers");
  const Field* auth = headers ? headers->find("Authorization") : nullptr;
  if (!url || url->text != endpoint || !auth || auth->text != "Bearer " + token)
    return fail(ErrUnsupportedConfig);
  return out;
}

}  // namespace tw::clients
