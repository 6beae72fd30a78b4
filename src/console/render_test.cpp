/*
 * Plays the renderer's bytes into a small emulated terminal and compares what that shows with the
 * screen model. A rig ties one model, one renderer and one terminal together: tests write to the
 * model, then render, which feeds the new bytes to the terminal and counts them. The comparison
 * first demands that the terminal noted no fault, then checks cells and cursor. Other tests bound
 * the byte counts or pin exact byte strings, and the last ones check how the terminal is handed
 * back.
 */
#include "console/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_session.h"

namespace reframe {
namespace {

// A small ECMA-48 terminal that understands the sequences of the renderer and is strict where
// real terminals differ: it refuses anything that relies on the state after the last column
// (the pending wrap) other than CR and CUP, and it leaves the cursor somewhere odd after DECSTBM.
struct Terminal {
  int columns, rows;
  bool adds_cr_to_lf;  // the output mode ONLCR
  std::vector<std::string> cells;
  int row = 1, column = 1;
  // Set by printing in the last column, where `column` stays at `columns`; the model writes the
  // same state as column W + 1.
  bool wrap = false;
  // The scroll region, both rows included; it starts as the whole screen.
  int top = 1, bottom;
  int shape = 0;
  std::string fault;  // the first thing the renderer relied on that it must not

  Terminal(int c, int r, bool onlcr)
      : columns(c),
        rows(r),
        adds_cr_to_lf(onlcr),
        cells(static_cast<std::size_t>(c * r), " "),
        bottom(r) {}

  // Row and column count from 1, and the caller keeps them in range.
  std::string& at(int r, int c) {
    return cells[static_cast<std::size_t>((r - 1) * columns + c - 1)];
  }

  // Keeps the first fault, since later ones may just follow from it. Feeding goes on; the tests
  // look at `fault` afterwards.
  void fail(const std::string& what) {
    if (fault.empty()) fault = what;
  }

  // Moves the rows of the region up by one and blanks its bottom row. Rows outside stay, which is
  // what keeps the function-key row in place during a scroll.
  void scroll_up() {
    for (int r = top; r < bottom; ++r)
      for (int c = 1; c <= columns; ++c)
        at(r, c) = at(r + 1, c);
    for (int c = 1; c <= columns; ++c)
      at(bottom, c) = " ";
  }

  // Cursor, wrap and region carry over from call to call, but a sequence must be complete within
  // one call.
  void feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      auto byte = static_cast<unsigned char>(bytes[i]);
      if (byte == 0x1b) {
        i = control_sequence(bytes, i);
      } else if (byte == '\r') {
        column = 1;
        wrap = false;
        ++i;
      } else if (byte == '\n') {
        if (wrap) fail("line feed at the pending wrap");
        // The cursor column after a line feed depends on this mode, so a renderer that feeds lines
        // from any column but 1 would land differently in the two settings.
        if (adds_cr_to_lf) column = 1;
        // On the region's bottom row the feed scrolls. On the last row below the region it does
        // nothing, so with region 1 to 24 of 25 a feed on row 25 changes neither cells nor row.
        if (row == bottom) {
          scroll_up();
        } else if (row < rows) {
          ++row;
        }
        ++i;
      } else if (byte == '\b') {
        if (wrap) fail("backspace at the pending wrap");
        if (column > 1) --column;
        ++i;
      } else if (byte < 0x20 || byte == 0x7f) {
        fail("control byte " + std::to_string(byte));
        ++i;
      } else {
        // The lead byte gives the length of the UTF-8 character, up to three bytes: 0x41 takes
        // one, 0xe2 three. The whole character goes into one cell, so that it compares directly
        // with the model's glyph.
        std::size_t length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : 3;
        if (wrap) fail("printing at the pending wrap");
        at(row, column) = std::string(bytes.substr(i, length));
        if (column == columns) {
          wrap = true;
        } else {
          ++column;
        }
        i += length;
      }
    }
  }

  // Reads the sequence whose escape stands at `i` and returns the index after it. Parameters come
  // first, then intermediates, then one final byte that selects the action.
  std::size_t control_sequence(std::string_view bytes, std::size_t i) {
    if (i + 1 >= bytes.size() || bytes[i + 1] != '[') {
      fail("escape without [");
      return i + 1;
    }
    std::size_t j = i + 2;
    std::string parameters, intermediates;
    while (j < bytes.size() && bytes[j] >= 0x30 && bytes[j] <= 0x3f)
      parameters += bytes[j++];
    while (j < bytes.size() && bytes[j] >= 0x20 && bytes[j] <= 0x2f)
      intermediates += bytes[j++];
    if (j >= bytes.size()) {
      fail("sequence cut off");
      return j;
    }
    char final_byte = bytes[j];
    std::vector<int> n;  // 0 for an omitted number
    // "1;3" becomes {1, 3}, ";5" becomes {0, 5} and no parameters leave `n` empty. Private
    // parameters, which begin with a question mark, stay text.
    if (!parameters.empty() && parameters[0] != '?') {
      n.push_back(0);
      for (char c : parameters) {
        if (c == ';') {
          n.push_back(0);
        } else {
          n.back() = n.back() * 10 + (c - '0');
        }
      }
    }
    // An omitted or zero number counts as 1, so a bare H goes to row 1, column 1. Erase and shape
    // read `n` directly, because there 0 has a meaning of its own.
    auto number = [&](std::size_t k) { return k < n.size() && n[k] > 0 ? n[k] : 1; };
    auto relative = [&]() {
      if (wrap) fail(std::string("relative move ") + final_byte + " at the pending wrap");
      wrap = false;
    };
    if (!intermediates.empty()) {
      if (intermediates == " " && final_byte == 'q') {
        shape = n.empty() ? 0 : n[0];
      } else {
        fail("unknown sequence");
      }
      return j + 1;
    }
    switch (final_byte) {
      case 'H':
        // Absolute positions are held to the screen, not to the scroll region, so this move can
        // reach the last row from the text area.
        row = std::min(number(0), rows);
        column = std::min(number(1), columns);
        wrap = false;
        break;
      case 'A':
        relative();
        // Relative moves stop at the region's edge when they start on its inner side. With region
        // 1 to 24 of 25, moving down 10 from row 20 ends on row 24, so the last row can't be
        // reached this way.
        row = std::max(row - number(0), row >= top ? top : 1);
        break;
      case 'B':
        relative();
        row = std::min(row + number(0), row <= bottom ? bottom : rows);
        break;
      case 'C':
        relative();
        column = std::min(column + number(0), columns);
        break;
      case 'D':
        relative();
        column = std::max(column - number(0), 1);
        break;
      case 'K': {
        if (wrap) fail("erase at the pending wrap");
        // Without a number or with 0 the erase starts at the cursor, with 2 at column 1. Anything
        // else is a fault, and the loop's lower bound then keeps the column valid.
        int from = n.empty() || n[0] == 0 ? column : n[0] == 2 ? 1 : -1;
        if (from < 0) fail("unknown erase");
        for (int c = std::max(from, 1); c <= columns; ++c)
          at(row, c) = " ";
        break;
      }
      case 'J':
        if (n.size() != 1 || n[0] != 2) fail("unknown erase of the screen");
        for (auto& c : cells)
          c = " ";
        break;
      case 'r': {
        // Without numbers the region becomes the whole screen, which is how the restore undoes it.
        // A region of fewer than two rows is ignored.
        int t = n.empty() ? 1 : number(0), b = n.size() < 2 ? rows : std::min(number(1), rows);
        if (t < b) {
          top = t;
          bottom = b;
          // Terminals home the cursor, but the renderer must not count on where it goes.
          row = rows;
          column = columns / 2 + 1;
          wrap = false;
        }
        break;
      }
      case 'm':
        if (!n.empty()) fail("attributes other than the default");
        break;
      case 'h':
        // Visibility itself is not tracked; hiding the cursor would end in the default case as a
        // fault.
        if (parameters != "?25") fail("unknown mode");
        break;
      default:
        fail(std::string("unknown final ") + final_byte);
    }
    return j + 1;
  }
};

// The terminal shows the model: every cell's glyph, and the cursor (at the pending wrap: on the
// last column with the terminal's own wrap pending).
void expect_mirrors(const Terminal& t, const Screen& s, GlyphSet set, const std::string& where) {
  // Checked first, because a fault explains the mismatches that come after it. A failed assertion
  // leaves just this function, so loops that call it must ask for fatal failures themselves.
  ASSERT_EQ(t.fault, "") << where;
  // Covers the function-key row too. The model is read through `cell_at`, as its text rows form a
  // ring, while the terminal's cells lie in plain row order.
  for (int r = 1; r <= s.rows; ++r)
    for (int c = 1; c <= s.columns; ++c)
      ASSERT_EQ(t.cells[static_cast<std::size_t>((r - 1) * s.columns + c - 1)],
                glyph(set, cell_at(s, r, c).byte))
          << where << ": row " << r << " column " << c;
  ASSERT_EQ(t.row, s.cursor_row) << where;
  if (s.cursor_column == s.columns + 1) {
    ASSERT_EQ(t.column, s.columns) << where;
    ASSERT_TRUE(t.wrap) << where;
  } else {
    ASSERT_EQ(t.column, s.cursor_column) << where;
    ASSERT_FALSE(t.wrap) << where;
  }
}

// One model, its renderer and the terminal it draws on.
struct Rig {
  // Declared before the renderer and the terminal because both are built from it; they take its
  // size, which `make_screen` may have adjusted.
  Screen screen;
  Renderer renderer;
  Terminal terminal;
  GlyphSet set;
  std::size_t sent = 0;

  Rig(int columns, int rows, GlyphSet glyphs = GlyphSet::utf8, bool onlcr = false)
      : screen(make_screen(columns, rows)),
        renderer(make_renderer(screen, glyphs)),
        terminal(screen.columns, screen.rows, onlcr),
        set(glyphs) {}

  // Renders and returns the bytes sent.
  std::string show() {
    // The renderer already counts these bytes as shown, so they must reach the terminal at once or
    // its copy would no longer match.
    std::string out;
    render(renderer, screen, out);
    terminal.feed(out);
    sent += out.size();
    return out;
  }

  void put(std::string_view bytes) {
    for (char c : bytes)
      (void)screen_put(screen, static_cast<std::uint8_t>(c));
  }
};

TEST(Render, FirstRenderClearsTheTerminalAndDrawsTheModel) {
  Rig rig(80, 25);
  // Leftovers everywhere: where the model is blank, they vanish only if the first render really
  // erases the screen.
  for (auto& c : rig.terminal.cells)
    c = "#";  // what the shell left
  rig.put("hello\rworld");
  rig.show();
  expect_mirrors(rig.terminal, rig.screen, rig.set, "first");
  EXPECT_EQ(rig.terminal.top, 1);
  EXPECT_EQ(rig.terminal.bottom, 24);
  EXPECT_EQ(rig.show(), "") << "nothing changed, nothing is sent";
}

TEST(Render, RandomWorkOfTheConsoleStaysMirrored) {
  struct Size {
    int columns, rows;
  } sizes[] = {{80, 25}, {10, 4}, {1, 2}, {3, 3}, {9, 3}, {17, 6}};
  // The small sizes reach the edges: 1x2 has a one-row text area, so no scroll region is set, and
  // in a single column each printed character leaves the wrap pending.
  for (const Size& size : sizes) {
    for (GlyphSet set : {GlyphSet::utf8, GlyphSet::ascii}) {
      for (bool onlcr : {false, true}) {
        Rig rig(size.columns, size.rows, set, onlcr);
        const std::string where = std::to_string(size.columns) + "x" + std::to_string(size.rows);
        testing::play_console_session(rig.screen,
                                      static_cast<unsigned>(size.columns * 1000 + size.rows), 1500,
                                      [&](testing::SessionEvent event, int step) {
                                        // These bytes bypass the renderer, so a fault they cause
                                        // is not its own and is cleared. Nothing is compared here:
                                        // terminal and model differ until the next render redraws.
                                        if (event == testing::SessionEvent::report) {
                                          rig.terminal.feed(testing::session_report);
                                          rig.terminal.fault.clear();
                                          render_forget(rig.renderer);
                                          return true;
                                        }
                                        rig.show();
                                        expect_mirrors(rig.terminal, rig.screen, set,
                                                       where + " step " + std::to_string(step));
                                        return !::testing::Test::HasFatalFailure();
                                      });
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(Render, TypedCharactersCostOneByteEach) {
  Rig rig(80, 25);
  screen_clear(rig.screen);
  rig.put("Enter filename (No Extension) ? ");
  rig.show();
  LineEcho echo = screen_begin_line(rig.screen);
  std::string line;
  for (char c : std::string("MYFILE")) {
    line += c;
    // The model rewrites the whole line each time, but just the new cell differs from what is
    // shown, and the cursor already stands there.
    screen_show_line(rig.screen, echo, line, static_cast<int>(line.size()));
    EXPECT_EQ(rig.show(), std::string(1, c));
  }
  // The prompt's 32 characters and the 6 typed ones put the cursor in column 39.
  EXPECT_EQ(rig.terminal.column, 39);
}

TEST(Render, EchoedLinesCostAboutOneByteEachWithTheirLineEndsAndScrolls) {
  for (int length : {10, 40, 79, 80, 100, 200}) {
    for (bool onlcr : {false, true}) {
      Rig rig(80, 25, GlyphSet::utf8, onlcr);
      screen_clear(rig.screen);
      rig.show();
      std::size_t before = rig.sent;
      std::size_t text = 0;
      // Far more lines than rows: most of them scroll the text area.
      for (int i = 0; i < 200; ++i) {
        std::string content(static_cast<std::size_t>(length), static_cast<char>('A' + i % 26));
        rig.put(content + "\r");
        text += content.size() + 1;
        rig.show();
      }
      expect_mirrors(rig.terminal, rig.screen, rig.set, "lines of " + std::to_string(length));
      double ratio = static_cast<double>(rig.sent - before) / static_cast<double>(text);
      // The shortest lines come closest to the limit: 10 letters, a CR and a line feed are 12
      // bytes for 11 written, a ratio of about 1.09.
      EXPECT_LE(ratio, 1.1) << "lines of " << length;
    }
  }
}

// A frame comes after any number of lines: fewer than the text area holds, as many, or far more.
// The rows that scrolled away meanwhile are never drawn, so a frame costs at most a screenful
// however much was written since the last.
TEST(Render, FramesAfterManyLinesDrawOnlyWhatStays) {
  struct Size {
    int columns, rows;
  } sizes[] = {{80, 25}, {120, 40}, {10, 4}, {5, 2}};
  for (const Size& size : sizes) {
    for (bool onlcr : {false, true}) {
      Rig rig(size.columns, size.rows, GlyphSet::utf8, onlcr);
      const std::string where = std::to_string(size.columns) + "x" + std::to_string(size.rows);
      screen_clear(rig.screen);
      rig.show();
      const int text_rows = size.rows - 1;
      // The counts lie around the point where no old row stays. With a one-row text area
      // `text_rows - 1` is 0, which tests a frame after no output at all.
      for (int lines : {1, 3, text_rows - 1, text_rows, text_rows + 1, 5 * text_rows, 1000}) {
        for (int i = 0; i < lines; ++i) {
          // Lines of every width up to two rows and a half, and rows of dots between them.
          int length = (i * 37 + lines) % (size.columns * 5 / 2);
          rig.put(std::string(static_cast<std::size_t>(length), static_cast<char>('a' + i % 26)));
          rig.put(i % 7 == 0 ? "..." : "\r");
        }
        const std::size_t before = rig.sent;
        rig.show();
        expect_mirrors(rig.terminal, rig.screen, rig.set,
                       where + " after " + std::to_string(lines) + " lines");
        // One byte for each column and 12 more per row for moves and feeds: 80x25 may cost 92 * 25
        // = 2300 bytes, even after 1000 lines.
        EXPECT_LE(rig.sent - before, static_cast<std::size_t>((size.columns + 12) * size.rows))
            << where << " after " << lines << " lines";
      }
    }
  }
}

TEST(Render, ProgressDotsCostOneByteEach) {
  Rig rig(80, 25);
  screen_clear(rig.screen);
  rig.show();
  std::size_t before = rig.sent;
  for (int i = 0; i < 3000; ++i) {
    rig.put(".");
    rig.show();
  }
  expect_mirrors(rig.terminal, rig.screen, rig.set, "dots");
  // A dot that starts a new row costs three bytes, with CR and line feed before it. That happens
  // 37 times in 3000 dots of 80 per row, so 3074 bytes are sent against a limit of 3300.
  EXPECT_LE(static_cast<double>(rig.sent - before), 3000 * 1.1);
}

TEST(Render, LongEchoBurstAtTheBottom) {
  Rig rig(80, 25);
  screen_set_key_line(rig.screen, true);
  screen_move_cursor(rig.screen, 24, 33);
  rig.show();
  std::size_t before = rig.sent;
  LineEcho echo = screen_begin_line(rig.screen);
  std::string line(255, 'k');
  screen_show_line(rig.screen, echo, line, 255);
  std::string burst = rig.show();
  expect_mirrors(rig.terminal, rig.screen, rig.set, "burst");
  // The line starts 32 cells into row 24 and the cursor goes to index 255: (32 + 255) / 80 = 3
  // rows further down, so row 27 has to come up to row 24.
  EXPECT_EQ(rig.screen.scrolls, 3u);
  EXPECT_LE(static_cast<double>(rig.sent - before), 255 * 1.1) << ::testing::PrintToString(burst);
  EXPECT_EQ(burst.find("\x1b[2J"), std::string::npos) << "a scroll is no redraw";
}

TEST(Render, ScrollIsOneLineFeedOnTheBottomRow) {
  Rig rig(80, 25);
  // The 24th line end already scrolls once, which leaves the cursor in column 1 of a blank bottom
  // row.
  for (int i = 0; i < 24; ++i)
    rig.put(std::string(60, static_cast<char>('a' + i)) + "\r");
  rig.show();
  std::size_t before = rig.sent;
  rig.put("\r");  // one more line end on the last row
  // The cursor is already where the feed must happen and the rows that stay are up to date, so the
  // feed is all that is left to send.
  EXPECT_EQ(rig.show(), "\n");
  expect_mirrors(rig.terminal, rig.screen, rig.set, "scroll");
  EXPECT_EQ(rig.sent - before, 1u);
}

TEST(Render, PendingWrapIsTheTerminalsOwn) {
  Rig rig(10, 4);
  rig.put("0123456789");
  // Default attributes, region, home and erase come before the text. Nothing follows the last
  // digit, because drawing it leaves the terminal in the very state the model is in.
  EXPECT_EQ(rig.show(), "\x1b[m\x1b[1;3r\x1b[H\x1b[2J0123456789");
  expect_mirrors(rig.terminal, rig.screen, rig.set, "wrap");
  rig.put("a");
  // The CR ends the pending wrap before the line feed; a feed alone would be a fault here.
  EXPECT_EQ(rig.show(), "\r\na");
}

TEST(Render, RestoreHandsTheTerminalBack) {
  Rig rig(80, 25);
  rig.put("last");
  screen_set_key_line(rig.screen, true);
  // One change is enough: going back to the usual shape below does not clear the renderer's note
  // that a shape was sent.
  rig.screen.cursor_shape = CursorShape::bar;
  rig.show();
  rig.screen.cursor_shape = CursorShape::usual;  // overwrite mode again
  rig.show();
  std::string out;
  render_restore(rig.renderer, rig.screen, out);
  rig.terminal.feed(out);
  EXPECT_EQ(rig.terminal.fault, "");
  for (int c = 1; c <= 80; ++c)
    EXPECT_EQ(rig.terminal.at(25, c), " ");
  EXPECT_EQ(rig.terminal.top, 1);
  EXPECT_EQ(rig.terminal.bottom, 25);
  EXPECT_EQ(rig.terminal.row, 1);
  EXPECT_EQ(rig.terminal.column, 5);
  EXPECT_EQ(rig.terminal.shape, 0);
  EXPECT_NE(out.find("\x1b[?25h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[0 q"), std::string::npos) << "the shape was changed once";
  std::string again;
  // The first restore marked the terminal as untouched, so a second call adds nothing.
  render_restore(rig.renderer, rig.screen, again);
  EXPECT_EQ(again, "");
}

TEST(Render, RestoreAtThePendingWrapLeavesTheCursorOnTheNextRow) {
  Rig rig(10, 4);
  rig.put("\r\r0123456789");
  rig.show();
  std::string out;
  render_restore(rig.renderer, rig.screen, out);
  rig.terminal.feed(out);
  EXPECT_EQ(rig.terminal.fault, "");
  EXPECT_EQ(out.find(" q"), std::string::npos) << "the shape was never changed";
  // Row 3 is the last text row, so the next row is the function-key row. It is reached with an
  // absolute move, since resetting the region made the cursor's place unknown.
  EXPECT_EQ(rig.terminal.row, 4);
  EXPECT_EQ(rig.terminal.column, 1);
}

TEST(Render, NothingSentNothingRestored) {
  Rig rig(80, 25);
  std::string out;
  // Without a render before it, the renderer has not touched the terminal and must leave it alone.
  render_restore(rig.renderer, rig.screen, out);
  EXPECT_EQ(out, "");
}

TEST(Render, AfterForgettingTheRestoreTrustsTheModelsCursor) {
  Rig rig(80, 25);
  screen_set_key_line(rig.screen, true);
  rig.put("Enter filename (No Extension) ? ");
  rig.show();
  // Goes around the renderer: the report lands on row 2 and the cursor on row 3, while the
  // renderer's copy still has the old state.
  rig.terminal.feed("\r\nError 62\r\n");
  render_forget(rig.renderer);
  screen_move_cursor(rig.screen, 3, 1);  // where the report's line ends took the cursor
  std::string out;
  // With the contents unknown, the model's key-line flag decides whether the last row is erased,
  // and the cursor is placed absolutely.
  render_restore(rig.renderer, rig.screen, out);
  rig.terminal.feed(out);
  EXPECT_EQ(rig.terminal.fault, "");
  EXPECT_EQ(rig.terminal.at(2, 1), "E") << "the report stays";
  EXPECT_EQ(rig.terminal.at(25, 1), " ");
  EXPECT_EQ(rig.terminal.row, 3);
  EXPECT_EQ(rig.terminal.column, 1);
}

}  // namespace
}  // namespace reframe
