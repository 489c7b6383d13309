#include "server/options.h"

#include <charconv>

namespace tw::server {
namespace {

enum class Kind { String, Int, Bool };

struct Spec {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

constexpr Spec kSpecs[] = {
    {"data", Kind::String, "本地工作区"},
    {"port", Kind::Int, "本机端口，0 自动分配"},
    {"desktop-child", Kind::Bool, "随桌面客户端退出"},
    {"no-open", Kind::Bool, "只打印地址，不打开浏览器"},
};

const Spec* find(std::string_view name) {
  for (const Spec& s : kSpecs)
    if (s.name == name) return &s;
  return nullptr;
}

std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return out = false, true;
  return false;
}

bool parseInt(std::string_view v, std::int64_t& out) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr std::uint64_t maxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > maxPos + 1) return false;
    out = magnitude == maxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > maxPos) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

}  // namespace

ParseOutcome parseOptions(std::span<const std::string_view> args, const std::string& defaultData) {
  Options opts;
  opts.data = defaultData;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Anything that does not start with a dash (and a lone dash) ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--" ends the options and is consumed
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return OptionError{"选项格式错误: " + std::string(arg)};
    }
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Spec* spec = find(name);
    if (!spec) {
      if (name == "h" || name == "help") return HelpRequested{};
      return OptionError{"未知选项: -" + std::string(name)};
    }
    std::string label = "-" + std::string(name);
    if (spec->kind == Kind::Bool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return OptionError{"选项 " + label + " 的值无效: " + quoted(value)};
      }
      (name == "desktop-child" ? opts.desktopChild : opts.noOpen) = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return OptionError{"选项缺少值: " + label};
      value = args[++i];
    }
    if (spec->kind == Kind::Int) {
      if (!parseInt(value, opts.port)) {
        return OptionError{"选项 " + label + " 的值无效: " + quoted(value)};
      }
    } else {
      opts.data = std::string(value);
    }
  }
  return opts;
}

std::string usage(const std::string& defaultData) {
  std::string out = "用法: tarnwheel2 [选项]\n";
  for (const Spec& s : kSpecs) {
    out += "  --";
    out += s.name;
    if (s.kind == Kind::String) out += " 路径";
    if (s.kind == Kind::Int) out += " 端口";
    out += "\n      ";
    out += s.help;
    out += " (默认 ";
    if (s.kind == Kind::String) out += quoted(defaultData);
    if (s.kind == Kind::Int) out += std::to_string(DefaultPort);
    if (s.kind == Kind::Bool) out += "false";
    out += ")\n";
  }
  out += "  -h, --help\n      只显示这段说明\n";
  return out;
}

}  // namespace tw::server
