// How each byte of the screen is drawn: with its code page 437 glyph, UTF-8 encoded, when the
// terminal takes UTF-8; otherwise printable ASCII as it is and "?" for every other byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace reframe {

enum class GlyphSet : std::uint8_t { ascii, utf8 };

/// The bytes that draw `byte` in `set`: 1 to 3 bytes, never a control byte.
std::string_view glyph(GlyphSet set, std::uint8_t byte);
/// The Unicode code point of the code page 437 glyph of `byte` (byte 0 is drawn as a blank).
char32_t cp437_code_point(std::uint8_t byte);

/// True when the locale that the first set of LC_ALL, LC_CTYPE and LANG names has the character
/// set UTF-8 (a name such as "C.UTF-8" or "en_US.utf8"). Null or empty values are unset.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);
/// The glyph set for the locale of the process environment.
GlyphSet glyph_set_from_environment();

}  // namespace reframe
