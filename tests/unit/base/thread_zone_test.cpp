#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>

#include "base/thread.h"
#include "base/zone.h"

namespace tw {
namespace {

TEST(Thread, StackSizeIsOursNotTheEnvironments) {
  // glibc sizes new threads by the soft stack limit; make it small, as `ulimit -s 512` does.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &old), 0);
  rlimit small = old;
  small.rlim_cur = 512 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::size_t seen = 0;
  startDetachedThread([&] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(mu);
    seen = size;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  setrlimit(RLIMIT_STACK, &old);
  EXPECT_GE(seen, kThreadStackSize);
}

TEST(Zone, BuiltInCopyServesWhenTheSystemLacksTheName) {
  zone_testing::useSystemDatabase = false;
  struct Restore {
    ~Restore() { zone_testing::useSystemDatabase = true; }
  } restore;
  using namespace std::chrono;
  const auto noon = date::sys_days{date::year{2026} / 7 / 1} + hours(12);  // UTC
  struct Case {
    const char* name;
    hours offset;  // in July 2026
  } cases[] = {
      {"Asia/Shanghai", hours(8)},
      {"Europe/Berlin", hours(2)},      // daylight-saving time
      {"America/New_York", hours(-4)},  // daylight-saving time
      {"Asia/Chongqing", hours(8)},     // a link
      {"UTC", hours(0)},
  };
  for (const auto& c : cases) {
    auto z = Zone::load(c.name);
    ASSERT_TRUE(z) << c.name;
    EXPECT_TRUE(z->builtIn()) << c.name;
    EXPECT_EQ(z->toLocal(noon), date::local_seconds{noon.time_since_epoch() + c.offset}) << c.name;
    EXPECT_EQ(z->toSys(z->toLocal(noon)), noon) << c.name;
  }
  // 2026-03-08 02:30 does not exist in New York; it does not read back.
  auto ny = Zone::load("America/New_York");
  ASSERT_TRUE(ny);
  const auto skipped = date::local_days{date::year{2026} / 3 / 8} + hours(2) + minutes(30);
  EXPECT_NE(ny->toLocal(ny->toSys(skipped)), skipped);
  for (const char* bad : {"", "Local", "Mars/Olympus", "asia/shanghai"})
    EXPECT_FALSE(Zone::load(bad)) << bad;
}

TEST(Zone, SystemDatabaseComesFirst) {
  auto z = Zone::load("Asia/Shanghai");
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->builtIn());
}

}  // namespace
}  // namespace tw
