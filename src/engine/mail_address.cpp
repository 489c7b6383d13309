#include "engine/mail_address.h"

#include "base/quote.h"
#include "engine/origin.h"

namespace tw::engine {

namespace {

// atext (RFC 5322 3.2.3) plus every non-ASCII rune.
bool isAtext(char32_t r) {
  if (r >= 0x80) return true;
  if (r < '!' || r > '~') return false;
  switch (r) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
    case '.':
      return false;
    default:
      return true;
  }
}

// A dot-atom: atoms separated by single dots, no dot at either end.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  if (s.find("..") != std::string_view::npos) return false;
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.width == 1 && r.value == kRuneError) return false;
    if (r.value != '.' && !isAtext(r.value)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace

bool isSingleMailAddress(std::string_view text) {
  if (text.empty() || text.size() > 254) return false;
  // "@" is never part of a dot-atom or an address literal, so the first one splits.
  auto at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (!isDotAtom(local)) return false;
  if (domain.starts_with("[")) {
    if (!domain.ends_with("]") || domain.size() < 3) return false;
    std::string_view literal = domain.substr(1, domain.size() - 2);
    // Only what an IP address is written with (no zones, no NUL, nothing the address reader
    // might stop at), checked before the address reader sees it.
    for (char c : literal) {
      bool digit = c >= '0' && c <= '9';
      bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!digit && !hex && c != '.' && c != ':') return false;
    }
    return IPAddr::parse(literal).has_value();
  }
  return isDotAtom(domain);
}

}  // namespace tw::engine
