#include "platform/menu.h"

#include <condition_variable>
#include <mutex>

namespace tw::platform {

namespace {
std::mutex gMu;
std::condition_variable gCv;
bool gStop = false;
}  // namespace

void twRunMenu() {
  std::unique_lock lock(gMu);
  gCv.wait(lock, [] { return gStop; });
  gStop = false;  // consumed: a later menu run waits for its own stop
}

void twStopMenu() {
  {
    std::lock_guard lock(gMu);
    gStop = true;
  }
  gCv.notify_all();
}

}  // namespace tw::platform
