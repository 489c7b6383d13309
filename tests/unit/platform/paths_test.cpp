#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "../../support/temp_dir.h"

namespace tw::platform {
namespace {

// Sets or clears an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, UserConfigDir) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // "error" when it must fail
  };
  const std::vector<Case> cases = {
      {"/x/config", "/home/u", "/x/config"}, {"relative/config", "/home/u", "error"},
      {"", "/home/u", "/home/u/.config"},    {std::nullopt, "/home/u", "/home/u/.config"},
      {std::nullopt, std::nullopt, "error"},
  };
  for (const Case& c : cases) {
    EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
    EnvOverride home("HOME", c.home);
    auto dir = userConfigDir();
    if (c.want == "error") {
      EXPECT_FALSE(dir) << c.xdg.value_or("-");
    } else {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

TEST(Paths, MakeDirs) {
  tw::testing::TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp / "a/b/c", 0700));
  ASSERT_TRUE(makeDirs(tmp / "a/b/c/", 0700));  // existing: fine
  struct stat st;
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(makeDirs(tmp / "a/b/c", 0700));
  {
    std::FILE* f = std::fopen((tmp / "plain").c_str(), "w");
    std::fclose(f);
  }
  auto blocked = makeDirs(tmp / "plain/sub", 0700);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("Not a directory"), std::string::npos)
      << blocked.error().message();
}

}  // namespace
}  // namespace tw::platform
