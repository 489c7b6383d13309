#include "base/zone.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace tw {

#ifdef TW_TEST_HOOKS
namespace zone_testing {
bool useSystemDatabase = true;
}
#endif

namespace {

bool systemDatabase() {
#ifdef TW_TEST_HOOKS
  return zone_testing::useSystemDatabase;
#else
  return true;
#endif
}

const zone_data::BuiltInZone* findBuiltIn(std::string_view name) {
  const auto* begin = zone_data::kZones;
  const auto* end = begin + zone_data::kZoneCount;
  const auto* it = std::lower_bound(
      begin, end, name,
      [](const zone_data::BuiltInZone& z, std::string_view n) { return z.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// [+-]hh[:mm[:ss]]
bool parseTime(std::string_view& s, int& out, int maxHours) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != ':') break;
      s.remove_prefix(1);
    }
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    int v = 0, digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9' && digits < 3) {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      ++digits;
    }
    parts[i] = v;
  }
  if (parts[0] > maxHours || parts[1] > 59 || parts[2] > 59) return false;
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool parseName(std::string_view& s) {
  if (!s.empty() && s[0] == '<') {
    auto close = s.find('>');
    if (close == std::string_view::npos || close < 2) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  std::size_t n = 0;
  while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

bool parseNumber(std::string_view& s, int& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  out = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9' && out < 1000) {
    out = out * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  return true;
}

bool parseRule(std::string_view& s, PosixRules::Rule& r) {
  if (!s.empty() && s[0] == 'M') {
    s.remove_prefix(1);
    r.form = 'M';
    if (!parseNumber(s, r.month) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parseNumber(s, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!parseNumber(s, r.day)) return false;
    if (r.month < 1 || r.month > 12 || r.week < 1 || r.week > 5 || r.day > 6) return false;
  } else if (!s.empty() && s[0] == 'J') {
    s.remove_prefix(1);
    r.form = 'J';
    if (!parseNumber(s, r.day) || r.day < 1 || r.day > 365) return false;
  } else {
    r.form = 'D';
    if (!parseNumber(s, r.day) || r.day > 365) return false;
  }
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!parseTime(s, r.seconds, 167)) return false;
  }
  return true;
}

// The local date of a rule in a year.
date::sys_days ruleDay(const PosixRules::Rule& r, date::year y) {
  using namespace date;
  if (r.form == 'M') {
    sys_days first = sys_days{y / month(unsigned(r.month)) / 1};
    unsigned wd = weekday(first).c_encoding();
    sys_days d = first + days((unsigned(r.day) + 7 - wd) % 7 + unsigned(r.week - 1) * 7);
    const sys_days last = sys_days{y / month(unsigned(r.month)) / date::last};
    while (d > last) d -= days(7);
    return d;
  }
  sys_days jan1 = sys_days{y / January / 1};
  if (r.form == 'J') {
    int n = r.day - 1;
    if (y.is_leap() && r.day >= 60) ++n;  // Feb 29 is never counted
    return jan1 + days(n);
  }
  return jan1 + days(r.day);
}

}  // namespace

std::optional<PosixRules> PosixRules::parse(std::string_view s) {
  PosixRules p;
  int west = 0;
  if (!parseName(s) || !parseTime(s, west, 24)) return std::nullopt;
  p.stdOffset = -west;
  if (s.empty()) return p;
  if (!parseName(s)) return std::nullopt;
  p.hasDst = true;
  p.dstOffset = p.stdOffset + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!parseTime(s, west, 24)) return std::nullopt;
    p.dstOffset = -west;
  }
  // Without rules POSIX leaves the dates to the system; the zone database always gives them.
  if (s.empty() || s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!parseRule(s, p.start) || s.empty() || s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  if (!parseRule(s, p.end) || !s.empty()) return std::nullopt;
  return p;
}

int PosixRules::offsetAt(date::sys_seconds t) const {
  if (!hasDst) return stdOffset;
  using namespace std::chrono;
  const auto y = date::year_month_day{date::floor<date::days>(t + seconds(stdOffset))}.year();
  auto instant = [](const Rule& r, date::year yr, int offset) {
    return date::sys_seconds{ruleDay(r, yr)} + seconds(r.seconds - offset);
  };
  const auto start = instant(this->start, y, stdOffset);
  const auto end = instant(this->end, y, dstOffset);
  bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? dstOffset : stdOffset;
}

Result<Zone> Zone::load(std::string_view name) {
  const Error unknown("unknown time zone " + std::string(name));
  if (name.empty() || name == "Local" || name.find('\0') != std::string_view::npos)
    return fail(unknown);
  Zone z;
  z.name_ = std::string(name);
  if (systemDatabase()) {
    try {
      // Throws when the name (or the whole database) is missing.
      z.system_ = date::locate_zone(name);
      if (z.system_) return z;
    } catch (const std::exception&) {
    }
  }
  const auto* built = findBuiltIn(name);
  if (!built) return fail(unknown);
  z.builtIn_ = PosixRules::parse(built->rule);
  if (!z.builtIn_) return fail(unknown);
  return z;
}

date::local_seconds Zone::toLocal(date::sys_seconds t) const {
  if (system_) return system_->to_local(t);
  return date::local_seconds{t.time_since_epoch() + std::chrono::seconds(builtIn_->offsetAt(t))};
}

date::sys_seconds Zone::toSys(date::local_seconds t) const {
  const date::sys_seconds asUtc{t.time_since_epoch()};
  if (system_) {
    date::local_info info = system_->get_info(t);
    // Unique and ambiguous: the first (earlier) offset; nonexistent: the offset before the gap.
    return asUtc - info.first.offset;
  }
  using std::chrono::seconds;
  const int a = builtIn_->stdOffset, b = builtIn_->hasDst ? builtIn_->dstOffset : a;
  const int later = std::max(a, b), earlier = std::min(a, b);
  // The offset that gives the earlier instant first (a time that occurs twice); a skipped
  // time takes the smaller offset, in force before the gap.
  if (builtIn_->offsetAt(asUtc - seconds(later)) == later) return asUtc - seconds(later);
  return asUtc - seconds(earlier);
}

}  // namespace tw
