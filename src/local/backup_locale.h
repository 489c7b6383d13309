#pragma once
// libarchive converts names through the calling thread's locale; in the "C" locale a non-ASCII
// name cannot be written at all. Every libarchive call runs with UTF-8 as the thread's
// character set, so names go into the archive and come out as UTF-8 whatever the program's
// locale.
#include <locale.h>
#include <clocale>

namespace tw::local {

class ArchiveLocale {
 public:
  ArchiveLocale() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (utf8) old_ = ::uselocale(utf8);
  }
  ~ArchiveLocale() {
    if (old_) ::uselocale(old_);
  }
  ArchiveLocale(const ArchiveLocale&) = delete;
  ArchiveLocale& operator=(const ArchiveLocale&) = delete;

 private:
  locale_t old_ = locale_t(nullptr);
};

}  // namespace tw::local
