#pragma once
// Agent client IDs: the short names the setup guide binds tokens to, and the mapping from the
// name an MCP client announces to its ID.
#include <array>
#include <string>
#include <string_view>

namespace tw::agent {

// The clients of the setup guide's catalogue, in its order.
inline constexpr std::array<std::string_view, 9> kCatalogueClients = {
    "codex", "claude", "cursor", "vscode", "openclaw", "hermes", "gemini", "workbuddy", "doubao"};

bool InCatalogue(std::string_view id);

// The client ID for an announced MCP client name (trimmed, compared in lower case), or "" for a
// name we do not know.
std::string ClientID(std::string_view announced);

}  // namespace tw::agent
