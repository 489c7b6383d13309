#include <gtest/gtest.h>

#include "base/error.h"

namespace tw {
namespace {

TEST(Error, KindsSurviveWrapping) {
  Error e = wrap("步骤 a：", ErrConflict.detail("x"));
  EXPECT_EQ(e.message(), "步骤 a：状态已变化，请刷新后再试：x");
  EXPECT_TRUE(e.is(ErrConflict));
  EXPECT_FALSE(e.is(ErrNotFound));
  EXPECT_EQ(ErrInvalid.detailAscii("y").message(), "工作流定义无效: y");
}

TEST(Error, LockedVaultIsAlsoUnavailable) {
  EXPECT_EQ(ErrVaultLocked.message(), "系统凭证存储不可用，请解锁登录钥匙串或重新授权 Tarnwheel");
  Error e = ErrVaultLocked.detail("z");
  EXPECT_TRUE(e.is(ErrVaultLocked));
  EXPECT_TRUE(e.is(ErrVaultUnavailable));
  EXPECT_FALSE(ErrVaultUnavailable.is(ErrVaultLocked));
}

Result<int> half(int v) {
  if (v % 2) return fail(ErrInvalid.detail("odd"));
  return v / 2;
}
Result<int> quarter(int v) {
  return half(TRY(half(v)));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_TRUE(quarter(6).error().is(ErrInvalid));
}

}  // namespace
}  // namespace tw
