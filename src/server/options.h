#pragma once
// Command-line options of the program. Parsing is a pure function so that every rule can be
// tested with a table: one or two leading dashes, a value after "=" or as the next argument,
// booleans bare or with an explicit value, and the first non-option ends the options.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tw::server {

inline constexpr std::int64_t DefaultPort = 18242;

struct Options {
  std::string data;  // base folder of the workspaces
  std::int64_t port = DefaultPort;
  bool desktopChild = false;
  bool noOpen = false;
};

// -h / -help: print the usage summary only and exit 0.
struct HelpRequested {};

// Unknown option or bad value: print `message` and the usage summary, exit 2.
struct OptionError {
  std::string message;
};

using ParseOutcome = std::variant<Options, HelpRequested, OptionError>;

// Parses `args` (the arguments after the program name). `defaultData` is the default of `data`.
ParseOutcome parseOptions(std::span<const std::string_view> args, const std::string& defaultData);

// The usage summary: every option with its help text and default.
std::string usage(const std::string& defaultData);

}  // namespace tw::server
