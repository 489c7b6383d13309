/*
 * Implements Error kinds as ids drawn from one process-wide counter. A kind's id list holds the
 * ids of the kinds it wraps, followed by its own. rewrap, detail and wrap build new messages but
 * copy the kind list unchanged, so is() keeps matching through any number of wrappings.
 */
#include "base/error.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tw {

namespace {
// Ids start at 1 and are drawn atomically, so every kind made by kind or kindWrapping gets a
// distinct id, even when kinds are created from several threads.
std::atomic<std::uint32_t> nextKind{1};
}

Error Error::kind(std::string message) {
  Error e(std::move(message));
  e.kinds_.push_back(nextKind.fetch_add(1));
  return e;
}

Error Error::kindWrapping(const Error& base, std::string_view message) {
  std::string text(message);
  // Only the first "%w" is replaced; text without "%w" keeps base's kinds but not its message.
  if (auto at = text.find("%w"); at != std::string::npos) text.replace(at, 2, base.message());
  Error e = base.rewrap(std::move(text));
  e.kinds_.push_back(nextKind.fetch_add(1));
  return e;
}

bool Error::is(const Error& kind) const {
  // A plain error (empty kind list) matches only an error with the same message and the same
  // kinds. For example, ErrVaultLocked carries [id of ErrVaultUnavailable, own id], so it is()
  // both kinds.
  if (kind.kinds_.empty()) return *this == kind;
  // A kind's own id is the last of its chain; the ones before are kinds it wraps.
  std::uint32_t id = kind.kinds_.back();
  return std::find(kinds_.begin(), kinds_.end(), id) != kinds_.end();
}

Error Error::detail(std::string_view d) const {
  // The full-width colon "：" follows the Chinese messages of the store. detailAscii below uses ":
  // " instead.
  return rewrap(message_ + "：" + std::string(d));
}

Error Error::detailAscii(std::string_view d) const {
  return rewrap(message_ + ": " + std::string(d));
}

Error Error::rewrap(std::string message) const {
  Error e(std::move(message));
  e.kinds_ = kinds_;
  return e;
}

Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  return cause.rewrap(std::string(prefix) + cause.message() + std::string(suffix));
}

// The result is a plain error without any kind, so is() matches it only against an identical
// error.
Error errnoError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// These constants are defined in one translation unit and are therefore initialised in order.
// ErrVaultLocked must stay below ErrVaultUnavailable, because kindWrapping reads it.
const Error ErrNotFound = Error::kind("记录不存在");
const Error ErrConflict = Error::kind("状态已变化，请刷新后再试");
const Error ErrInvalid = Error::kind("工作流定义无效");
const Error ErrVaultUnavailable = Error::kind("系统凭证存储不可用");
const Error ErrVaultLocked =
    Error::kindWrapping(ErrVaultUnavailable, "%w，请解锁登录钥匙串或重新授权 Tarnwheel");
const Error ErrCredentialMissing = Error::kind("请先在 Tarnwheel 填写凭证");
const Error ErrMailUnavailable = Error::kind("发送邮件需要 macOS Mail");
const Error ErrMailNotAllowed = Error::kind(
    "请在 macOS「隐私与安全性 → 自动化」中允许 Tarnwheel 2 控制 Mail，然后继续本次运行");
const Error ErrWebhookAuth = Error::kind("Webhook 凭证无效或已过期");
const Error ErrNeedPublicHTTPS = Error::kind("请提供公网 HTTPS 地址，工作流中请填写凭证 ID");
const Error ErrConfigChanged = Error::kind("配置已被其他程序修改，请刷新后重试");
const Error ErrManagedConfig = Error::kind("此配置文件需要在客户端中编辑");
const Error ErrUnsupportedConfig = Error::kind("不支持此个人配置格式");
// Context::done depends on these two messages being non-empty.
const Error ErrCanceled = Error::kind("context canceled");
const Error ErrDeadlineExceeded = Error::kind("context deadline exceeded");

}  // namespace tw
