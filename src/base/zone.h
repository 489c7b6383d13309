#pragma once
// Time zones by their database name ("Asia/Shanghai"). The operating system's zone database is
// asked first; a name it lacks (or a system without one) falls back to the copy built into the
// program from the tzdata package, which holds each zone's current rules.
#include <date/tz.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

// A zone's rules in the POSIX TZ form ("CST-8", "EST5EDT,M3.2.0,M11.1.0"): a standard offset,
// and optionally a daylight-saving offset with the rules of its start and end in every year.
struct PosixRules {
  struct Rule {
    char form = 'M';  // 'M' month.week.day, 'J' day 1-365 without Feb 29, 'D' day 0-365
    int month = 0, week = 0, day = 0;
    int seconds = 7200;  // local time of the change
  };
  int stdOffset = 0;  // seconds east of UTC
  int dstOffset = 0;
  bool hasDst = false;
  Rule start, end;

  static std::optional<PosixRules> parse(std::string_view text);
  int offsetAt(date::sys_seconds t) const;
};

class Zone {
 public:
  // Fails for an empty name, "Local", or a name neither database knows.
  static Result<Zone> load(std::string_view name);

  const std::string& name() const { return name_; }
  // True when the zone came from the built-in copy.
  bool builtIn() const { return builtIn_.has_value(); }

  // The local wall-clock time of an instant.
  date::local_seconds toLocal(date::sys_seconds t) const;
  // The instant of a local wall-clock time. A time that occurs twice takes the first; one that a
  // change skips is read with the offset in force before the change (so it does not read back).
  date::sys_seconds toSys(date::local_seconds t) const;

 private:
  std::string name_;
  const date::time_zone* system_ = nullptr;
  std::optional<PosixRules> builtIn_;
};

namespace zone_data {
struct BuiltInZone {
  const char* name;
  const char* rule;  // POSIX TZ form
};
extern const BuiltInZone kZones[];
extern const std::size_t kZoneCount;
}  // namespace zone_data

#ifdef TW_TEST_HOOKS
namespace zone_testing {
// False hides the system's zone database, as on a system without one.
extern bool useSystemDatabase;
}  // namespace zone_testing
#endif

}  // namespace tw
