/*
 * Checks the glyph lookup for both sets. The UTF-8 side is compared with hand-picked samples, then
 * with a whole table obtained from the iconv command, and finally with cp437_code_point by
 * decoding each glyph again. The ASCII side is checked over all 256 bytes against the printable
 * range. The iconv comparison needs that command at run time and is skipped when the conversion
 * yields nothing.
 */
#include "console/glyphs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"

namespace reframe {
namespace {

TEST(Glyphs, Utf8DrawsTheCodePage437Glyph) {
  struct Case {
    std::uint8_t byte;
    std::string_view want;
  } cases[] = {
      {0x00, " "}, {0x01, "☺"}, {0x07, "•"}, {0x0D, "♪"},      {0x1B, "←"},
      {0x1F, "▼"}, {' ', " "},  {'A', "A"},  {'~', "~"},       {0x7F, "⌂"},
      {0x80, "Ç"}, {0x9E, "₧"}, {0xB3, "│"}, {0xC9, "╔"},      {0xDB, "█"},
      {0xE1, "ß"}, {0xE6, "µ"}, {0xFB, "√"}, {0xFF, "\u00a0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glyph(GlyphSet::utf8, c.byte), c.want) << int(c.byte);
}

// The whole table against sources of its own: glibc's converter for the bytes from 128 on, the
// glyphs of the control bytes and of byte 127 as a user would name them, ASCII for the rest.
TEST(Glyphs, Utf8TableIsCodePage437Whole) {
  testing::TempDir dir;
  std::string high;
  // A newline after each byte lets the converted text be split back into one glyph per byte,
  // whatever the length of each in UTF-8.
  for (int b = 128; b < 256; ++b) {
    high += static_cast<char>(b);
    high += '\n';
  }
  dir.write("high", high);
  const std::string command = "iconv -f IBM437 -t UTF-8 <'" + dir.file("high") + "' 2>/dev/null";
  std::string converted;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      converted.append(buffer, n);
    // A failed command may still have printed something; dropping that leads to the skip below
    // instead of a comparison with partial output.
    if (pclose(pipe) != 0) converted.clear();
  }
  if (converted.empty()) GTEST_SKIP() << "iconv cannot convert from IBM437";
  std::vector<std::string> from_iconv;
  for (std::size_t start = 0, end; (end = converted.find('\n', start)) != std::string::npos;
       start = end + 1)
    from_iconv.push_back(converted.substr(start, end - start));
  // This must be fatal, since the loop below indexes the vector with b - 128 up to 127.
  ASSERT_EQ(from_iconv.size(), 128u);

  const char* const controls[32] = {
      " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
      "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
  };
  for (int b = 0; b < 256; ++b) {
    std::string want = b < 32     ? controls[b]
                       : b < 127  ? std::string(1, static_cast<char>(b))
                       : b == 127 ? "⌂"
                                  : from_iconv[static_cast<std::size_t>(b - 128)];
    EXPECT_EQ(glyph(GlyphSet::utf8, static_cast<std::uint8_t>(b)), want) << b;
  }
}

TEST(Glyphs, Utf8GlyphsAreDistinctCharactersWithoutControls) {
  std::set<char32_t> seen;
  // Starts at 1 because bytes 0 and 32 both map to U+0020, which would fail the check for distinct
  // characters.
  for (int b = 1; b < 256; ++b) {
    char32_t c = cp437_code_point(static_cast<std::uint8_t>(b));
    // Rules out the C0 controls, DEL and the C1 controls 0x80 to 0x9F; U+00A0, the glyph of byte
    // 255, is the lowest value allowed above them.
    EXPECT_TRUE(c >= 0x20 && (c < 0x7F || c >= 0xA0)) << b;
    EXPECT_TRUE(seen.insert(c).second) << b;
    // The encoding decodes back to the code point.
    std::string_view g = glyph(GlyphSet::utf8, static_cast<std::uint8_t>(b));
    // Stays 0 if the glyph is not 1 to 3 bytes long, so the comparison at the end then fails.
    char32_t decoded = 0;
    auto lead = static_cast<unsigned char>(g[0]);
    if (g.size() == 1) decoded = lead;
    // For byte 0x80 the glyph is C3 87: 3 << 6 | 7 gives 0xC7.
    if (g.size() == 2) decoded = (lead & 0x1Fu) << 6 | (static_cast<unsigned char>(g[1]) & 0x3Fu);
    if (g.size() == 3)
      decoded = (lead & 0x0Fu) << 12 | (static_cast<unsigned char>(g[1]) & 0x3Fu) << 6 |
                (static_cast<unsigned char>(g[2]) & 0x3Fu);
    EXPECT_EQ(decoded, c) << b;
  }
}

TEST(Glyphs, AsciiKeepsPrintableAsciiAndShowsTheRestAsQuestionMarks) {
  for (int b = 0; b < 256; ++b) {
    std::string want = (b >= 32 && b < 127) ? std::string(1, static_cast<char>(b)) : "?";
    EXPECT_EQ(glyph(GlyphSet::ascii, static_cast<std::uint8_t>(b)), want) << b;
  }
}

}  // namespace
}  // namespace reframe
