#pragma once
// Errors are values. An Error carries its message and the chain of kinds it wraps, so callers
// can test for a kind anywhere in the chain with is().
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class Error {
 public:
  Error() = default;
  // A plain error without a kind.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new kind: an error value that others wrap and test for.
  static Error kind(std::string message);
  // A new kind that also counts as `base`; its message is `message` with "%w" replaced by base's.
  static Error kindWrapping(const Error& base, std::string_view message);

  const std::string& message() const { return message_; }
  // True when this error is, or wraps, the given kind (or the exact same plain error).
  bool is(const Error& kind) const;

  // "%w：detail" — the store's form (full-width colon, no space).
  Error detail(std::string_view detail) const;
  // "%w: detail" — ASCII colon and a space.
  Error detailAscii(std::string_view detail) const;
  // Any text that embeds this error's message, keeping its kinds: wrap("步骤 x：" + msg).
  Error rewrap(std::string message) const;

  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
  std::vector<std::uint32_t> kinds_;
};

// Shared kinds with their fixed messages.
extern const Error ErrNotFound;
extern const Error ErrConflict;
extern const Error ErrInvalid;
extern const Error ErrVaultUnavailable;
extern const Error ErrVaultLocked;
extern const Error ErrCredentialMissing;
extern const Error ErrMailUnavailable;
extern const Error ErrMailNotAllowed;
extern const Error ErrWebhookAuth;
extern const Error ErrNeedPublicHTTPS;
extern const Error ErrConfigChanged;
extern const Error ErrManagedConfig;
extern const Error ErrUnsupportedConfig;
// Cancellation and deadlines (context.h).
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// Wraps `cause` into a message built around it: wrap("步骤 a：", cause) keeps cause's kinds.
Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix = {});

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status ok() {
  return {};
}

// Errors from the C library: "open x: No such file or directory" style with errno kept.
Error errnoError(std::string_view what, int err);

}  // namespace tw

// Unwraps a Result or returns its error from the enclosing function (which returns a Result).
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& tw_try_result_ = (expr);                                 \
    if (!tw_try_result_) return ::tw::fail(tw_try_result_.error()); \
    std::move(tw_try_result_).value();                              \
  })

// For Status-returning expressions whose value is void.
#define TRY_STATUS(expr)                                            \
  do {                                                              \
    auto&& tw_try_status_ = (expr);                                 \
    if (!tw_try_status_) return ::tw::fail(tw_try_status_.error()); \
  } while (0)
