#pragma once
// One cancellation type across the program: a stop token with an optional deadline.
// Blocking work observes it and returns err() when it is done.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tw {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled.
  static Context background() { return Context(); }

  // A child that is cancelled with its parent or by its own cancel function.
  struct WithCancel;
  WithCancel withCancel() const;
  // A child that is also done at `deadline`.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

  bool done() const;
  // ErrCanceled, ErrDeadlineExceeded, or an empty Error when not done.
  Error err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  std::stop_token token() const { return state_ ? state_->source.get_token() : std::stop_token(); }

  // Sleeps until `d` passes or the context is done; returns false when it is done.
  bool sleepFor(Clock::duration d) const;
  // Waits on `cv` until pred() or done; returns pred().
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    auto tok = token();
    if (deadline_) {
      cv.wait_until(lock, tok, *deadline_, pred);
    } else {
      cv.wait(lock, tok, pred);
    }
    return pred();
  }

 private:
  struct State {
    std::stop_source source;
    std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  };
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

struct Context::WithCancel {
  Context ctx;
  std::function<void()> cancel;  // idempotent
};

}  // namespace tw
