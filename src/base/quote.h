#pragma once
// Text helpers for messages and checks: the "%q" quoting of values, UTF-8 decoding, and the
// Unicode notions of "printable", "white space" and "blank" that messages and rules rely on.
#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// The "%q" form: the text in double quotes; \a \b \f \n \r \t \v, \" and \\ escaped; other
// control characters and invalid bytes as \xNN; non-printable runes as \uXXXX or \UXXXXXXXX;
// printable Unicode (letters, marks, numbers, punctuation, symbols, the ASCII space) kept.
std::string quoteQ(std::string_view s);

// One decoded rune. An invalid or truncated sequence (surrogates, overlong forms and values
// above U+10FFFF included) decodes as U+FFFD with width 1; empty input has width 0.
struct Rune {
  char32_t value = 0;
  std::size_t width = 0;
};
inline constexpr char32_t kRuneError = 0xFFFD;
Rune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);
bool validUtf8(std::string_view s);

// Unicode general-category tests.
bool isPrintRune(char32_t r);   // L, M, N, P, S, or U+0020
bool isLetterRune(char32_t r);  // L
bool isDigitRune(char32_t r);   // Nd
bool isMarkRune(char32_t r);    // M
// White space: \t \n \v \f \r, space, U+0085, U+00A0 and the other Unicode White_Space runes.
bool isSpaceRune(char32_t r);

// Removes white space (isSpaceRune) from both ends; invalid bytes are never trimmed.
std::string_view trimSpace(std::string_view s);
// True when the text is empty or only white space.
inline bool isBlank(std::string_view s) {
  return trimSpace(s).empty();
}

// Simple Unicode lower-case mapping per rune (invalid bytes become U+FFFD).
std::string unicodeLower(std::string_view s);

// ASCII-only case mapping (identifiers, media types, host names, extensions).
std::string asciiLower(std::string_view s);

}  // namespace tw
