/*
 * Derives child contexts and answers whether a context is done. A child cancelled through
 * withCancel gets its own stop source, linked to its parent's so that cancelling the parent also
 * cancels the child; withDeadline shares its parent's stop source and only tightens the deadline.
 */
#include "base/context.h"

#include <functional>
#include <thread>

namespace tw {

Context::WithCancel Context::withCancel() const {
  Context child;
  child.state_ = std::make_shared<State>();
  child.deadline_ = deadline_;
  if (state_) {
    std::weak_ptr<State> weak = child.state_;
    // The parent's callback captures only a weak pointer, so it never keeps a discarded child
    // alive. The callback is stored in the child's state, so it unregisters when that state is
    // destroyed.
    child.state_->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        state_->source.get_token(), std::function<void()>([weak] {
          if (auto s = weak.lock()) s->source.request_stop();
        }));
  }
  // request_stop on an already stopped source does nothing, which makes the returned cancel
  // function safe to call more than once.
  std::weak_ptr<State> weak = child.state_;
  return {child, [weak] {
            if (auto s = weak.lock()) s->source.request_stop();
          }};
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = *this;
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  // A context without state gets a stop source whose cancel function is dropped, so nothing
  // outside can cancel it.
  if (!child.state_)
    child = [&] {
      auto wc = child.withCancel();
      return wc.ctx;
    }();
  return child;
}

bool Context::done() const {
  // err() returns an Error with an empty message exactly when the context is not done.
  return !err().message().empty();
}

Error Context::err() const {
  // Cancellation is checked first, so a context that was cancelled after its deadline passed
  // reports ErrCanceled.
  if (state_ && state_->source.stop_requested()) return ErrCanceled;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return Error();
}

bool Context::sleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  // The local condition variable is never notified and the predicate is always false. The wait
  // therefore ends only when `until` is reached or a stop is requested. For example, sleeping 5s
  // with a deadline 1s away wakes after 1s and returns false.
  cv.wait_until(lock, token(), until, [] { return false; });
  return !done();
}

}  // namespace tw
