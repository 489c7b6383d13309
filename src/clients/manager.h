#pragma once
// Agent client setup: finds the installed agent clients, reads their personal configuration
// files, recognises an entry for this program and inserts one without disturbing anything else.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tw::clients {

// One client's state.
struct Client {
  std::string id;
  bool installed = false;
  bool configured = false;
  bool canConfigure = false;
  std::string note;
  // Never serialised.
  std::string Token;         // the access token found in the entry
  bool ConfigKnown = false;  // the configuration file could be read and understood
  bool HasEntry = false;     // an entry for this program, or one pointing at the endpoint
};
BOOST_DESCRIBE_STRUCT(Client, (), (id, installed, configured, canConfigure, note))
TW_JSON_OMITEMPTY(Client, note)

enum class Format { None, TOML, JSON };

// One row of the fixed client table.
struct ClientSpec {
  std::string_view id;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> bundles;  // application bundles, "Codex.app"
  Format format = Format::None;
};
// The nine clients in their fixed order.
const std::vector<ClientSpec>& clientTable();
const ClientSpec* findSpec(std::string_view id);

// The bytes of a configuration file and its status when read.
struct ConfigRead {
  std::string bytes;
  struct stat st {};
};

// A configuration value reduced to what judging an entry needs (JSON or TOML alike).
struct Field {
  enum class Kind { Null, Bool, String, Table, Other } kind = Kind::Other;
  bool boolean = false;
  std::string text;
  std::vector<std::pair<std::string, Field>> members;  // Table only
  const Field* find(std::string_view key) const;
};

struct Entry {
  std::string name;
  Field value;
};

struct Match {
  bool configured = false;
  std::string token;
  std::string note;
};

using Getenv = std::function<std::string(const std::string&)>;

class Manager {
 public:
  // A manager for the current user (home from HOME, else the password database).
  static std::shared_ptr<Manager> New();
  // A manager with the given home folder and environment; search folders follow from them as
  // in New, and may be replaced afterwards.
  static std::shared_ptr<Manager> With(std::string home, Getenv getenv);

  std::vector<Client> Scan(const std::string& endpoint);
  std::pair<Client, bool> Lookup(const std::string& id, const std::string& endpoint);
  Status Configure(const std::string& id, const std::string& endpoint, const std::string& token);

  std::string home;
  std::vector<std::string> appDirs;  // application bundles (macOS) or application entries (Linux)
  std::vector<std::string> binDirs;
  Getenv getenv;

  // Internal operations, public for tests.
  bool installed(const ClientSpec& spec) const;
  std::optional<std::string> configPath(const ClientSpec& spec) const;
  std::string tokenEnv(std::string_view name) const;
  Match matchEntry(std::string_view id, const Entry& entry, const std::string& endpoint) const;

 private:
  struct Inspection;
  Inspection inspect(const ClientSpec& spec, const std::string& endpoint) const;
  std::mutex mu;
  // Names of the application entries, read once per operation (under mu).
  mutable std::optional<std::set<std::string>> desktopNames;
};

bool validEndpoint(std::string_view url);
bool validToken(std::string_view token);
// Nothing when the file or its folder does not exist.
Result<std::optional<ConfigRead>> readConfig(const std::string& path);
// ErrUnsupportedConfig when some object repeats a key, at any depth.
Status checkJSON(const json::Tree& doc);
// The entry for this program, or the first pointing at the endpoint; nothing without a file.
Result<std::optional<Entry>> lookupEntry(std::string_view id, const std::optional<ConfigRead>& file,
                                         const std::string& endpoint);
// The file's new bytes with this program's entry added.
Result<std::string> withEntry(std::string_view id, const std::optional<ConfigRead>& file,
                              const std::string& endpoint, const std::string& token);
// Replaces (or creates) the file with `bytes`, giving up if it changed since `before` was read.
Status writeConfig(const std::string& path, std::string_view bytes,
                   const std::optional<ConfigRead>& before);
// Copies the user extended attributes and owner permission bits of `name` in `dirfd` onto `tmp`.
Status copyConfigMetadata(int dirfd, const std::string& name, const struct stat& before, int tmp);

}  // namespace tw::clients
