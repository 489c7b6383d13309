#include "base/thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace tw {

namespace {

void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

void startDetachedThread(std::function<void()> fn, std::size_t stackSize) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  struct Attr {
    pthread_attr_t& a;
    ~Attr() { pthread_attr_destroy(&a); }
  } guard{attr};
  if (int rc = pthread_attr_setstacksize(&attr, stackSize); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
  if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_attr_setdetachstate");
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id;
  if (int rc = pthread_create(&id, &attr, threadMain, owned.get()); rc != 0)
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  owned.release();  // the thread owns it now
}

}  // namespace tw
