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

/// The glyph set for the terminal as the platform finds it: UTF-8 when it shows UTF-8.
GlyphSet glyph_set_from_environment();

}  // namespace reframe
