#include <gtest/gtest.h>

#include <vector>

#include "server/options.h"

namespace tw::server {
namespace {

const std::string kDefault = "/home/u/.config/Tarnwheel 2";

ParseOutcome parse(std::vector<std::string_view> args) {
  return parseOptions(args, kDefault);
}

struct Accepted {
  std::vector<std::string_view> args;
  std::string data;
  std::int64_t port;
  bool desktopChild;
  bool noOpen;
};

TEST(Options, Accepted) {
  const std::vector<Accepted> cases = {
      {{}, kDefault, 18242, false, false},
      {{"--port", "0"}, kDefault, 0, false, false},
      {{"-port=0"}, kDefault, 0, false, false},
      {{"--port=-1"}, kDefault, -1, false, false},  // range is the listener's business
      {{"-data", "/tmp/x", "--no-open"}, "/tmp/x", 18242, false, true},
      {{"--data=/a=b"}, "/a=b", 18242, false, false},  // only the first "=" splits
      {{"--data="}, "", 18242, false, false},
      {{"--data", "--port"}, "--port", 18242, false, false},  // a value may start with a dash
      {{"--desktop-child", "--no-open=true"}, kDefault, 18242, true, true},
      {{"--no-open=false", "--desktop-child=1"}, kDefault, 18242, true, false},
      {{"--no-open", "false"}, kDefault, 18242, false, true},  // bare boolean; "false" ends options
      {{"--port", "1", "--port", "2"}, kDefault, 2, false, false},       // the last one wins
      {{"--port", "5", "serve", "--bogus"}, kDefault, 5, false, false},  // rest ignored
      {{"--", "--bogus"}, kDefault, 18242, false, false},
      {{"-", "--bogus"}, kDefault, 18242, false, false},
      {{"", "--bogus"}, kDefault, 18242, false, false},
  };
  for (const auto& c : cases) {
    auto out = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Options>(out)) << testing::PrintToString(c.args);
    const auto& o = std::get<Options>(out);
    EXPECT_EQ(o.data, c.data) << testing::PrintToString(c.args);
    EXPECT_EQ(o.port, c.port) << testing::PrintToString(c.args);
    EXPECT_EQ(o.desktopChild, c.desktopChild) << testing::PrintToString(c.args);
    EXPECT_EQ(o.noOpen, c.noOpen) << testing::PrintToString(c.args);
  }
}

TEST(Options, Help) {
  for (auto args : std::vector<std::vector<std::string_view>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"--port", "1", "-help"}, {"-h=x"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse(args))) << testing::PrintToString(args);
  }
  // After the first non-option nothing is looked at, not even a help request.
  EXPECT_TRUE(std::holds_alternative<Options>(parse({"x", "-h"})));
}

TEST(Options, Refused) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--tarnwheel-code-worker", "--port", "0"}, "未知选项: -tarnwheel-code-worker"},
      {{"--bogus=1"}, "未知选项: -bogus"},
      {{"--port"}, "选项缺少值: -port"},
      {{"--data"}, "选项缺少值: -data"},
      {{"--port", "abc"}, "选项 -port 的值无效: \"abc\""},
      {{"--port=12x"}, "选项 -port 的值无效: \"12x\""},
      {{"--port="}, "选项 -port 的值无效: \"\""},
      {{"--port", "99999999999999999999"}, "选项 -port 的值无效: \"99999999999999999999\""},
      {{"--no-open=yes"}, "选项 -no-open 的值无效: \"yes\""},
      {{"---port=1"}, "选项格式错误: ---port=1"},
      {{"-=1"}, "选项格式错误: -=1"},
  };
  for (const auto& [args, message] : cases) {
    auto out = parse(args);
    ASSERT_TRUE(std::holds_alternative<OptionError>(out)) << testing::PrintToString(args);
    EXPECT_EQ(std::get<OptionError>(out).message, message);
  }
}

TEST(Options, UsageListsEveryOptionWithHelpAndDefault) {
  std::string u = usage(kDefault);
  for (const char* part :
       {"--data", "本地工作区", "\"/home/u/.config/Tarnwheel 2\"", "--port", "本机端口，0 自动分配",
        "18242", "--desktop-child", "随桌面客户端退出", "--no-open", "只打印地址，不打开浏览器"}) {
    EXPECT_NE(u.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace tw::server
