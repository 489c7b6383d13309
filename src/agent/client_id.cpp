#include "agent/client_id.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tw::agent {

bool InCatalogue(std::string_view id) {
  return std::ranges::find(kCatalogueClients, id) != kCatalogueClients.end();
}

std::string ClientID(std::string_view announced) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"cursor", "cursor"},
      {"cursor-vscode", "cursor"},
      {"claude-code", "claude"},
      {"codex-mcp-client", "codex"},
      {"visual studio code", "vscode"},
      {"visual studio code - insiders", "vscode"},
      {"openclaw-bundle-mcp", "openclaw"},
      {"gemini-cli-mcp-client", "gemini"},
  };
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = announced.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = announced.find_last_not_of(kSpace);
  std::string name(announced.substr(begin, end - begin + 1));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, id] : kNames)
    if (name == known) return std::string(id);
  return {};
}

}  // namespace tw::agent
