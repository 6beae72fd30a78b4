/*
 * Drives the screen model through its functions and checks the result in the cells, the cursor and
 * the counts of scrolls and clears. A typical test makes a small screen, sets it up with bytes or
 * by placing the cursor, runs one operation and reads rows back as text. Several tests run a table
 * of cases, each on a screen of its own, so that one case cannot disturb the next. Expected
 * positions count from 1, and a cursor column of W + 1 means a full row whose wrap is still
 * pending.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace reframe {
namespace {

// Row `row` of the screen as text, trailing blanks kept.
std::string row_text(const Screen& s, int row) {
  // Reading through cell_at follows the ring, so the text comes out in the order the user sees,
  // however far the text area has scrolled.
  std::string text;
  for (int c = 1; c <= s.columns; ++c)
    text += static_cast<char>(cell_at(s, row, c).byte);
  return text;
}

// resize also cuts, so a text longer than `width` would lose its end without a word; pass one that
// fits.
std::string padded(std::string text, int width) {
  text.resize(static_cast<std::size_t>(width), ' ');
  return text;
}

// Expecting false for each byte means a text with byte 7 in it fails here; the beep is tested
// through screen_put itself.
void put_all(Screen& s, std::string_view bytes) {
  for (char c : bytes)
    EXPECT_FALSE(screen_put(s, static_cast<std::uint8_t>(c)));
}

// A mismatch is reported at these lines and not at the caller's, so a test that loops over cases
// needs a SCOPED_TRACE to tell which one failed.
void expect_cursor(const Screen& s, int row, int column) {
  EXPECT_EQ(s.cursor_row, row);
  EXPECT_EQ(s.cursor_column, column);
}

TEST(Screen, SizeIsClampedAndUnknownIsEightyByTwentyFive) {
  // Each dimension is judged by itself: -1 by 24 takes the default 80 columns but keeps its 24
  // rows. The least height is 2, one text row plus row H, so 1 by 1 becomes 1 by 2.
  struct Case {
    int columns, rows, want_columns, want_rows;
  } cases[] = {{80, 25, 80, 25}, {0, 0, 80, 25},       {-1, 24, 80, 24}, {132, 0, 132, 25},
               {1, 1, 1, 2},     {300, 999, 255, 255}, {255, 2, 255, 2}};
  for (const Case& c : cases) {
    Screen s = make_screen(c.columns, c.rows);
    EXPECT_EQ(s.columns, c.want_columns) << c.columns;
    EXPECT_EQ(s.rows, c.want_rows) << c.rows;
    EXPECT_EQ(s.cells.size(), static_cast<std::size_t>(c.want_columns * c.want_rows));
    expect_cursor(s, 1, 1);
    EXPECT_EQ(cell_at(s, s.rows, s.columns), blank_cell);
  }
}

// A resize keeps the text from the top left, keeps the cursor inside the text area (a pending
// wrap stays one) and moves a shown function-key line to the new bottom row.
TEST(Screen, ResizeKeepsTheTopLeftAndMovesTheKeyLine) {
  struct Case {
    int columns, rows;
    int cursor_row, cursor_column;  // before
    int want_row, want_column;
  } cases[] = {
      {40, 10, 3, 5, 3, 5},     // everything fits
      {8, 3, 5, 9, 2, 8},       // cut: the cursor to the last cell that stays
      {10, 25, 1, 11, 1, 11},   // the pending wrap after "0123456789" stays one
      {120, 40, 1, 11, 1, 11},  // wider: the same cell
      {0, 0, 2, 1, 2, 1},       // unknown: 80 by 25
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    Screen s = make_screen(10, 25);
    put_all(s, "0123456789ab\rline 3");
    screen_set_key_line(s, true);
    screen_move_cursor(s, c.cursor_row, c.cursor_column);
    screen_resize(s, c.columns, c.rows);
    // A fresh screen of the same request supplies the clamped size, so the 0 by 0 case is compared
    // with 80 by 25 without a special branch.
    Screen want = make_screen(c.columns, c.rows);
    EXPECT_EQ(s.columns, want.columns);
    EXPECT_EQ(s.rows, want.rows);
    EXPECT_EQ(s.cells.size(), want.cells.size());
    expect_cursor(s, c.want_row, c.want_column);
    // The text was laid out 10 wide: a narrower screen cuts it, a wider one only adds blanks and
    // does not join the wrapped "ab" to row 1 again.
    const int width = std::min(s.columns, 10);
    EXPECT_EQ(row_text(s, 1), padded(std::string("0123456789").substr(0, width), s.columns));
    EXPECT_EQ(row_text(s, 2), padded(std::string("ab").substr(0, width), s.columns));
    EXPECT_TRUE(s.key_line);
    EXPECT_EQ(cell_at(s, s.rows, 1).byte, '1');
    // With 3 rows, row 3 is the function-key line and the text that stood there has been dropped.
    if (s.rows > 3) {
      EXPECT_EQ(row_text(s, 3), padded(std::string("line 3").substr(0, width), s.columns));
    }
  }
}

TEST(Screen, PrintableWrapsAfterThePendingWrap) {
  Screen s = make_screen(80, 25);
  put_all(s, std::string(80, '.'));
  expect_cursor(s, 1, 81);  // the pending wrap: row 1 holds all 80
  EXPECT_EQ(row_text(s, 1), std::string(80, '.'));
  EXPECT_EQ(row_text(s, 2), std::string(80, ' '));
  // Only this 81st byte carries out the wrap: it lands in row 2, column 1 and leaves the cursor at
  // column 2.
  put_all(s, ".");
  expect_cursor(s, 2, 2);
  EXPECT_EQ(row_text(s, 2), padded(".", 80));
  EXPECT_EQ(cell_at(s, 2, 1).attribute, screen_attribute);
}

// A plain text put at once lands as its bytes put one at a time: across rows, after the pending
// wrap, scrolling at the bottom, with the key line shown.
TEST(Screen, PlainTextAtOnceIsEachByteInTurn) {
  struct Case {
    int columns, rows, row, column;
    std::size_t length;
  };
  // The lengths sit on the edges. From column 60 of 80, 21 bytes end at the pending wrap and 22
  // put one byte on the next row. From row 24, column 70, 300 bytes fill 11 cells, then 3 whole
  // rows and 49 cells of a fourth, which makes 4 scrolls. The 1 by 2 screen has a single text
  // cell, so every byte after the first scrolls.
  const Case cases[] = {
      {80, 25, 1, 1, 0},  {80, 25, 1, 1, 37},    {80, 25, 3, 60, 21}, {80, 25, 3, 60, 22},
      {80, 25, 2, 81, 5}, {80, 25, 24, 70, 300}, {5, 3, 2, 4, 23},    {1, 2, 1, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + " at " +
                 std::to_string(c.row) + "," + std::to_string(c.column) + ": " +
                 std::to_string(c.length));
    std::string text;
    // Every third byte is 0xb0, which is negative where char is signed, so both paths must treat
    // high bytes as printable.
    for (std::size_t i = 0; i < c.length; ++i)
      text += static_cast<char>(i % 3 == 2 ? 0xb0 : 'a' + i % 26);
    Screen each = make_screen(c.columns, c.rows);
    put_all(each, "first row\rsecond");
    screen_set_key_line(each, true);
    screen_move_cursor(each, c.row, c.column);
    // Copied after the set-up, so both screens start with the same cells, cursor, ring position
    // and scroll count.
    Screen whole = each;
    put_all(each, text);
    screen_put_plain(whole, text);
    // This compares the cells as stored, not as read by row, so the two ways must also leave the
    // ring turned equally far.
    EXPECT_EQ(whole.cells, each.cells);
    expect_cursor(whole, each.cursor_row, each.cursor_column);
    EXPECT_EQ(whole.scrolls, each.scrolls);
  }
}

TEST(Screen, LineEndAtThePendingWrapTakesOneRow) {
  Screen s = make_screen(80, 25);
  // The line end uses up the pending wrap: 80 bytes and a CR reach row 2, not row 3. The 81 bytes
  // that follow fill row 2, put one on row 3, and their CR goes to row 4.
  put_all(s, std::string(80, 'a') + "\r");
  expect_cursor(s, 2, 1);
  put_all(s, std::string(81, 'b') + "\r");
  expect_cursor(s, 4, 1);
  EXPECT_EQ(row_text(s, 3), padded("b", 80));
}

TEST(Screen, ScrollMovesTheTextAreaAndLeavesRowHAlone) {
  Screen s = make_screen(10, 4);  // text area: rows 1 to 3
  screen_set_key_line(s, true);
  const std::string key_row = row_text(s, 4);
  // The first two line ends move down to row 3; the third finds the cursor on the last text row
  // and scrolls, which drops "one".
  put_all(s, "one\rtwo\rthree\r");
  expect_cursor(s, 3, 1);
  EXPECT_EQ(s.scrolls, 1u);
  EXPECT_EQ(row_text(s, 1), padded("two", 10));
  EXPECT_EQ(row_text(s, 2), padded("three", 10));
  EXPECT_EQ(row_text(s, 3), padded("", 10));
  EXPECT_EQ(row_text(s, 4), key_row);
  // Wrapping on the last row scrolls too.
  put_all(s, "0123456789x");
  EXPECT_EQ(s.scrolls, 2u);
  EXPECT_EQ(row_text(s, 2), "0123456789");
  EXPECT_EQ(row_text(s, 3), padded("x", 10));
  EXPECT_EQ(row_text(s, 4), key_row);
}

// Scrolls far past the height of the text area, then a resize and a form feed between more of
// them: the rows stay in their order.
TEST(Screen, RowsKeepTheirOrderThroughManyScrolls) {
  Screen s = make_screen(6, 4);  // text area: rows 1 to 3
  screen_set_key_line(s, true);
  const std::string key_row = row_text(s, 4);
  // Two line ends reach row 3 and the other 8 scroll, more than twice round the ring of 3 rows, so
  // a wrong wrap of the ring would show as rows out of order.
  for (int i = 1; i <= 10; ++i)
    put_all(s, "l" + std::to_string(i) + "\r");
  put_all(s, "x");
  EXPECT_EQ(s.scrolls, 8u);
  EXPECT_EQ(row_text(s, 1), padded("l9", 6));
  EXPECT_EQ(row_text(s, 2), padded("l10", 6));
  EXPECT_EQ(row_text(s, 3), padded("x", 6));
  EXPECT_EQ(row_text(s, 4), key_row);

  // The text area grows from 3 rows to 4, so the length of the ring changes while its start may
  // lie anywhere; the rows must still read in order, with the new blank one below them.
  screen_resize(s, 6, 5);
  EXPECT_EQ(row_text(s, 1), padded("l9", 6));
  EXPECT_EQ(row_text(s, 3), padded("x", 6));
  EXPECT_EQ(row_text(s, 4), padded("", 6));
  EXPECT_EQ(row_text(s, 5), key_row);
  // The first line end only steps down to the new row 4; the next two scroll. The count runs on
  // across the resize, from 8 to 10.
  put_all(s, "\ry\rz\r");
  EXPECT_EQ(s.scrolls, 10u);
  EXPECT_EQ(row_text(s, 1), padded("x", 6));
  EXPECT_EQ(row_text(s, 3), padded("z", 6));
  EXPECT_EQ(row_text(s, 4), padded("", 6));

  // Five lines in 4 rows scroll once after the clear, so "a" is gone and "b" is on top.
  put_all(s, "\fa\rb\rc\rd\re");
  EXPECT_EQ(row_text(s, 1), padded("b", 6));
  EXPECT_EQ(row_text(s, 4), padded("e", 6));
  EXPECT_EQ(row_text(s, 5), key_row);
}

TEST(Screen, CursorControlBytes) {
  // A 10 by 5 screen: the text area is rows 1 to 4; column 11 is the pending wrap.
  struct Case {
    // Bytes 28 and 29 cross row ends, from 2,10 to 3,1 and from 2,1 to 1,10, but stop at the last
    // and the first cell of the text area. Bytes 30 and 31 stop at its top and bottom rows. A tab
    // from column 9 finds no stop left in a row of 10, since the next is 17, and ends at column 9
    // of the row below.
    int row, column;
    std::uint8_t byte;
    int want_row, want_column;
  } cases[] = {
      {2, 5, 28, 2, 6},   {2, 10, 28, 3, 1}, {4, 10, 28, 4, 10}, {2, 11, 28, 3, 1},
      {4, 11, 28, 4, 11}, {2, 5, 29, 2, 4},  {2, 1, 29, 1, 10},  {1, 1, 29, 1, 1},
      {2, 11, 29, 2, 10}, {2, 5, 30, 1, 5},  {1, 5, 30, 1, 5},   {3, 5, 31, 4, 5},
      {4, 5, 31, 4, 5},   {3, 5, 11, 1, 1},  {2, 5, 10, 3, 1},   {2, 5, 13, 3, 1},
      {2, 11, 13, 3, 1},  {1, 1, 9, 1, 9},   {1, 8, 9, 1, 9},    {1, 9, 9, 2, 9},
  };
  for (const Case& c : cases) {
    Screen s = make_screen(10, 5);
    screen_move_cursor(s, c.row, c.column);
    EXPECT_FALSE(screen_put(s, c.byte));
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(s.cursor_row, c.want_row) << int(c.byte) << " from " << c.row << "," << c.column;
    EXPECT_EQ(s.cursor_column, c.want_column)
        << int(c.byte) << " from " << c.row << "," << c.column;
    // At the bottom the cursor bytes stay put; they do not scroll as a line end does.
    EXPECT_EQ(s.scrolls, 0u);
  }
}

TEST(Screen, LineEndOnTheLastTextRowScrolls) {
  for (std::uint8_t byte : {10, 13}) {
    Screen s = make_screen(10, 5);
    screen_move_cursor(s, 4, 3);
    // Setting a cell leaves the cursor at column 3, so the line end starts in mid-row, and the 'z'
    // marks the row that must move up to row 3.
    screen_set_cell(s, 4, 1, 'z');
    EXPECT_FALSE(screen_put(s, byte));
    expect_cursor(s, 4, 1);
    EXPECT_EQ(s.scrolls, 1u);
    EXPECT_EQ(cell_at(s, 3, 1).byte, 'z');
  }
}

TEST(Screen, TabsStopAtColumnsNinePlusMultiplesOfEight) {
  Screen s = make_screen(80, 25);
  struct Case {
    int from, to;
  } cases[] = {{1, 9}, {2, 9}, {8, 9}, {9, 17}, {16, 17}, {72, 73}, {73, 81}, {80, 81}};
  for (const Case& c : cases) {
    screen_move_cursor(s, 1, c.from);
    // The cursor stays on this 'x', so the tab's first blank must overwrite it: a tab writes cells
    // and does not just skip over them.
    screen_set_cell(s, 1, c.from, 'x');
    EXPECT_FALSE(screen_put(s, 9));
    expect_cursor(s, 1, c.to);
    EXPECT_EQ(cell_at(s, 1, c.from).byte, ' ') << "the tab writes blanks from " << c.from;
  }
  // From the pending wrap the blanks start the next row.
  EXPECT_FALSE(screen_put(s, 9));
  expect_cursor(s, 2, 9);

  // A row narrower than 8 has no tab stop after column 1: the blanks end at its edge.
  Screen narrow = make_screen(5, 4);
  screen_move_cursor(narrow, 1, 3);
  EXPECT_FALSE(screen_put(narrow, 9));
  // Columns 3 to 5 are blanked and the wrap is left pending; the next tab then blanks all 5 cells
  // of row 2 and stops at its edge in the same way.
  expect_cursor(narrow, 1, 6);
  EXPECT_FALSE(screen_put(narrow, 9));
  expect_cursor(narrow, 2, 6);
}

TEST(Screen, BeepChangesNothing) {
  Screen s = make_screen(80, 25);
  put_all(s, "ab");
  // The true result is the only sign of the beep, so the cells are held against a copy taken
  // before it.
  Screen before = s;
  EXPECT_TRUE(screen_put(s, 7));
  EXPECT_EQ(s.cells, before.cells);
  expect_cursor(s, 1, 3);
}

TEST(Screen, OtherControlBytesArePrintable) {
  Screen s = make_screen(80, 25);
  // A braced list keeps the 0 as a byte of the string; a literal would end there.
  std::string bytes = {0,  1,  2,  3,  4,  5,  6,  8,  14, 15, 16,
                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
  bytes += '\x7f';
  bytes += '\xff';
  put_all(s, bytes);
  expect_cursor(s, 1, static_cast<int>(bytes.size()) + 1);
  EXPECT_EQ(row_text(s, 1).substr(0, bytes.size()), bytes);
}

TEST(Screen, FormFeedClearsTheTextAreaAndKeepsTheKeyLine) {
  Screen s = make_screen(40, 5);
  put_all(s, "one\rtwo");
  screen_set_key_line(s, true);
  const std::string key_row = row_text(s, 5);
  EXPECT_FALSE(screen_put(s, 12));
  expect_cursor(s, 1, 1);
  for (int row = 1; row <= 4; ++row)
    EXPECT_EQ(row_text(s, row), std::string(40, ' '));
  EXPECT_EQ(row_text(s, 5), key_row);
  // The clear is counted, since a renderer that replays scrolls must know that the text area was
  // blanked in between.
  EXPECT_EQ(s.clears, 1u);
}

TEST(Screen, ClearBlanksEveryRow) {
  Screen s = make_screen(40, 5);
  put_all(s, "one\rtwo");
  screen_set_key_line(s, true);
  screen_clear(s);
  expect_cursor(s, 1, 1);
  for (int row = 1; row <= 5; ++row)
    EXPECT_EQ(row_text(s, row), std::string(40, ' '));
  EXPECT_FALSE(s.key_line);
}

TEST(Screen, KeyLineShowsTheKeyNumbersInFieldsOfEight) {
  Screen s = make_screen(80, 25);
  screen_move_cursor(s, 3, 7);
  screen_set_key_line(s, true);
  EXPECT_EQ(row_text(s, 25),
            "1       2       3       4       5       6       7       8       9       10      ");
  expect_cursor(s, 3, 7);
  screen_set_key_line(s, false);
  EXPECT_EQ(row_text(s, 25), std::string(80, ' '));
  expect_cursor(s, 3, 7);

  // The number of fields is W / 8 rounded down: 7 columns give none, 20 give 2 with 4 columns left
  // over, and 255 give 31 with 7 left over, which padded() fills with blanks.
  struct Case {
    int columns;
    std::string start;
  } cases[] = {
      {7, "       "},
      {8, "1       "},
      {20, "1       2           "},
      {255,
       "1       2       3       4       5       6       7       8       9       10      "
       "11      12      13      14      15      16      17      18      19      20      "
       "21      22      23      24      25      26      27      28      29      30      "
       "31      "},
  };
  for (const Case& c : cases) {
    Screen w = make_screen(c.columns, 3);
    screen_set_key_line(w, true);
    EXPECT_EQ(row_text(w, 3), padded(c.start, c.columns)) << c.columns;
  }
}

TEST(Screen, LineEchoContinuesOnTheNextRowsAndBlanksWhatItLeaves) {
  Screen s = make_screen(80, 25);
  put_all(s, std::string(32, '>'));
  LineEcho echo = screen_begin_line(s);
  EXPECT_EQ(echo.row, 1);
  EXPECT_EQ(echo.column, 33);

  std::string line(100, 'a');
  // 48 of the 100 characters fit after the prompt on row 1 and 52 go to row 2. Position 100 is the
  // cell just past the last character, hence column 53.
  screen_show_line(s, echo, line, 100);
  EXPECT_EQ(row_text(s, 1), std::string(32, '>') + std::string(48, 'a'));
  EXPECT_EQ(row_text(s, 2), padded(std::string(52, 'a'), 80));
  expect_cursor(s, 2, 53);

  // The echo remembers that 100 cells were shown, so the 98 that "xy" does not cover are blanked,
  // those on row 2 included.
  screen_show_line(s, echo, "xy", 1);
  EXPECT_EQ(row_text(s, 1), padded(std::string(32, '>') + "xy", 80));
  EXPECT_EQ(row_text(s, 2), std::string(80, ' '));
  expect_cursor(s, 1, 34);

  screen_show_line(s, echo, "", 0);  // Esc: the line leaves the screen
  EXPECT_EQ(row_text(s, 1), padded(std::string(32, '>'), 80));
  expect_cursor(s, 1, 33);
}

TEST(Screen, LineEchoScrollsAtTheBottomLikeOutput) {
  Screen s = make_screen(80, 25);
  screen_set_key_line(s, true);
  const std::string key_row = row_text(s, 25);
  screen_move_cursor(s, 24, 71);
  LineEcho echo = screen_begin_line(s);
  // Columns 71 to 80 take 10 characters and the other 20 need a new row, so the text area scrolls
  // once and the line's start moves with it from row 24 to row 23.
  screen_show_line(s, echo, std::string(30, 'q'), 30);
  EXPECT_EQ(s.scrolls, 1u);
  EXPECT_EQ(echo.row, 23);
  EXPECT_EQ(row_text(s, 23).substr(70), std::string(10, 'q'));
  EXPECT_EQ(row_text(s, 24), padded(std::string(20, 'q'), 80));
  expect_cursor(s, 24, 21);
  EXPECT_EQ(row_text(s, 25), key_row);

  // The cursor after a character in column 80 stands in column 1 of the next row.
  screen_show_line(s, echo, std::string(90, 'q'), 90);
  // 10 + 80 characters fill both rows exactly. Plain output would wait at the pending wrap, but
  // here the cursor needs a real cell for position 90, which costs a second scroll.
  EXPECT_EQ(s.scrolls, 2u);
  expect_cursor(s, 24, 1);
  EXPECT_EQ(row_text(s, 23), std::string(80, 'q'));
}

TEST(Screen, LineEchoBeginsAfterThePendingWrap) {
  Screen s = make_screen(10, 3);
  put_all(s, "\r" + std::string(10, 'w'));  // row 2, the last of the text area, is full
  expect_cursor(s, 2, 11);
  LineEcho echo = screen_begin_line(s);
  // The new row is made when the line begins and not at its first character, so the echo starts
  // from a real cell; after the scroll that is row 2 again.
  EXPECT_EQ(s.scrolls, 1u);
  EXPECT_EQ(echo.row, 2);
  EXPECT_EQ(echo.column, 1);
  expect_cursor(s, 2, 1);
}

TEST(Screen, LineLongerThanTheTextAreaKeepsItsEnd) {
  Screen s = make_screen(4, 3);  // 2 text rows of 4: 8 cells for a line of 12
  LineEcho echo = screen_begin_line(s);
  // The line takes 3 rows and its cursor cell a fourth, so 2 scrolls leave only "ijkl" and the
  // blank row with the cursor.
  screen_show_line(s, echo, "abcdefghijkl", 12);
  EXPECT_EQ(row_text(s, 1), "ijkl");
  EXPECT_EQ(row_text(s, 2), "    ");
  expect_cursor(s, 2, 1);
  screen_show_line(s, echo, "abcdefghijkl", 0);  // Home: the start has left the screen
  // The line now begins two rows above row 1, so the cursor for position 0 is held at the first
  // cell of the screen.
  expect_cursor(s, 1, 1);
}

}  // namespace
}  // namespace reframe
