/*
 * Maps a screen byte to the bytes that draw it by looking it up in one of two 256-entry tables
 * built at compile time. The UTF-8 table comes from running each byte through code_point and then
 * encode, so it and cp437_code_point rest on the same two glyph arrays. The views that glyph
 * returns point into these constant tables, so they stay valid for the whole run. Only
 * glyph_set_from_environment asks the platform; glyph itself takes the set as an argument.
 */
#include "console/glyphs.h"

#include <array>

#include "platform/platform.h"

namespace reframe {
namespace {

// Code page 437 below the blank: the PC shows glyphs for the control bytes too.
constexpr char32_t low_glyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};

// Code page 437 from byte 127 on: accented letters, box drawing, Greek and mathematics.
constexpr char32_t high_glyphs[129] = {
    0x2302,                                                          // 7F
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Every glyph is in the Basic Multilingual Plane: 3 bytes of UTF-8 at most.
struct Encoded {
  char bytes[3] = {};
  std::uint8_t length = 0;
};

// Picks the shortest UTF-8 form by range. U+2588 takes the last branch: 0xE0 | 2, 0x80 | 0x16,
// 0x80 | 0x08, giving E2 96 88. There is no four-byte form, so a code point above U+FFFF must not
// be added to the glyph arrays.
constexpr Encoded encode(char32_t c) {
  Encoded e;
  if (c < 0x80) {
    e.bytes[0] = static_cast<char>(c);
    e.length = 1;
  } else if (c < 0x800) {
    e.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    e.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
    e.length = 2;
  } else {
    e.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    e.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    e.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
    e.length = 3;
  }
  return e;
}

// The three ranges meet without a gap: byte 127 reads high_glyphs[0] and byte 255 reads
// high_glyphs[128], its last entry.
constexpr char32_t code_point(std::uint8_t byte) {
  if (byte < 32) return low_glyphs[byte];
  if (byte < 127) return byte;
  return high_glyphs[byte - 127];
}

constexpr std::array<Encoded, 256> make_utf8_table() {
  std::array<Encoded, 256> table{};
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b)
    table[b] = encode(code_point(static_cast<std::uint8_t>(b)));
  return table;
}

constexpr std::array<Encoded, 256> utf8_table = make_utf8_table();

constexpr std::array<char, 256> make_ascii_table() {
  std::array<char, 256> table{};
  // Byte 0 becomes "?" here, although the UTF-8 table draws it as a blank. Byte 127 is excluded
  // because it is the control character DEL.
  for (int b = 0; b < 256; ++b)
    table[b] = (b >= 32 && b < 127) ? static_cast<char>(b) : '?';
  return table;
}

constexpr std::array<char, 256> ascii_table = make_ascii_table();

}  // namespace

std::string_view glyph(GlyphSet set, std::uint8_t byte) {
  if (set == GlyphSet::ascii) return std::string_view(&ascii_table[byte], 1);
  const Encoded& e = utf8_table[byte];
  // The length must go with the pointer: a three-byte glyph fills the array and leaves no
  // terminating zero.
  return std::string_view(e.bytes, e.length);
}

char32_t cp437_code_point(std::uint8_t byte) {
  return code_point(byte);
}

GlyphSet glyph_set_from_environment() {
  return platform::terminal_style().utf8 ? GlyphSet::utf8 : GlyphSet::ascii;
}

}  // namespace reframe
