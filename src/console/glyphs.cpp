#include "console/glyphs.h"

#include <array>
#include <string_view>

#include "platform/platform.h"

namespace reframe {
namespace {

// Code page 437 below the blank: the PC shows glyphs for the control bytes too.
constexpr std::u32string_view low_glyphs = U" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼";

// Code page 437 from byte 127 on: accented letters, box drawing, Greek and mathematics.
constexpr std::u32string_view high_glyphs =
    U"⌂"                                       // 7F
    U"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒ"        // 80
    U"áíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"        // A0
    U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"        // C0
    U"αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";  // E0
static_assert(low_glyphs.size() == 32 && high_glyphs.size() == 129);

// Every glyph is in the Basic Multilingual Plane: 3 bytes of UTF-8 at most.
struct Encoded {
  char bytes[3] = {};
  std::uint8_t length = 0;
};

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

constexpr char32_t code_point(std::uint8_t byte) {
  if (byte < 32) return low_glyphs[byte];
  if (byte < 127) return byte;
  return high_glyphs[byte - 127];
}

constexpr std::array<Encoded, 256> make_utf8_table() {
  std::array<Encoded, 256> table{};
  for (int b = 0; b < 256; ++b)
    table[b] = encode(code_point(static_cast<std::uint8_t>(b)));
  return table;
}

constexpr std::array<Encoded, 256> utf8_table = make_utf8_table();

constexpr std::array<char, 256> make_ascii_table() {
  std::array<char, 256> table{};
  for (int b = 0; b < 256; ++b)
    table[b] = (b >= 32 && b < 127) ? static_cast<char>(b) : '?';
  return table;
}

constexpr std::array<char, 256> ascii_table = make_ascii_table();

}  // namespace

std::string_view glyph(GlyphSet set, std::uint8_t byte) {
  if (set == GlyphSet::ascii) return std::string_view(&ascii_table[byte], 1);
  const Encoded& e = utf8_table[byte];
  return std::string_view(e.bytes, e.length);
}

char32_t cp437_code_point(std::uint8_t byte) {
  return code_point(byte);
}

GlyphSet glyph_set_from_environment() {
  return platform::terminal_style().utf8 ? GlyphSet::utf8 : GlyphSet::ascii;
}

}  // namespace reframe
