#include "base/quote.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace tw {

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kRuneError, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    char32_t r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    char32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4};
  }
  return bad;
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.value == kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

namespace {
std::uint32_t categoryMask(char32_t r) {
  return U_GET_GC_MASK(static_cast<UChar32>(r));
}
}  // namespace

bool isPrintRune(char32_t r) {
  if (r == U' ') return true;
  return (categoryMask(r) &
          (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}
bool isLetterRune(char32_t r) {
  return (categoryMask(r) & U_GC_L_MASK) != 0;
}
bool isDigitRune(char32_t r) {
  return (categoryMask(r) & U_GC_ND_MASK) != 0;
}
bool isMarkRune(char32_t r) {
  return (categoryMask(r) & U_GC_M_MASK) != 0;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.width == 1 && r.value == kRuneError) break;
    if (!isSpaceRune(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    Rune r = decodeRune(s.substr(start));
    if (r.width != s.size() - start) {  // not one whole valid rune: an invalid byte ends the trim
      break;
    }
    if (r.value == kRuneError && r.width == 1) break;
    if (!isSpaceRune(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    s.remove_prefix(r.width);
    appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string quoteQ(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  auto hexDigits = [&](std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
  };
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.width == 1 && r.value == kRuneError) {
      out += "\\x";
      hexDigits(static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, r.width);
    s.remove_prefix(r.width);
    char32_t c = r.value;
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (isPrintRune(c)) {
      out += raw;
      continue;
    }
    switch (c) {
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < U' ' || c == 0x7F) {
      out += "\\x";
      hexDigits(c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      hexDigits(c, 4);
    } else {
      out += "\\U";
      hexDigits(c, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace tw
