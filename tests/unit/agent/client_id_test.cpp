#include "agent/client_id.h"

#include <gtest/gtest.h>

namespace tw::agent {
namespace {

TEST(ClientID, MapsAnnouncedNames) {
  struct Case {
    std::string_view announced;
    std::string_view id;
  } cases[] = {
      {"cursor", "cursor"},
      {"Cursor-VSCode", "cursor"},
      {"  Claude-Code \t", "claude"},
      {"codex-mcp-client", "codex"},
      {"Visual Studio Code", "vscode"},
      {"VISUAL STUDIO CODE - INSIDERS", "vscode"},
      {"openclaw-bundle-mcp", "openclaw"},
      {"gemini-cli-mcp-client", "gemini"},
      {"claude", ""},
      {"tarnwheel-config-check", ""},
      {"visual studio code-insiders", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientID(c.announced), c.id) << c.announced;
}

TEST(ClientID, CatalogueHoldsTheNineClients) {
  for (std::string_view id : {"codex", "claude", "cursor", "vscode", "openclaw", "hermes", "gemini",
                              "workbuddy", "doubao"})
    EXPECT_TRUE(InCatalogue(id)) << id;
  for (std::string_view id : {"", "other", "Codex", "codex ", "copilot"})
    EXPECT_FALSE(InCatalogue(id)) << id;
}

}  // namespace
}  // namespace tw::agent
