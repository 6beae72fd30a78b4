// The screen model over arbitrary writes. Whatever is written, the cursor must stay within rows
// 1 to H - 1 and columns 1 to W + 1; row H must change only when the function-key line is
// shown or hidden and when the screen is cleared, and hold nothing while that line is off; a
// beep must leave the screen as it was.
//
// Input: two bytes for the width and the height the terminal reports (0: unknown), then the
// writes. A byte is written as it is, except that 0xF0 to 0xF7 name the other operations, some
// with bytes of their own (0xF0 followed by a byte writes that byte; see `apply`).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/screen.h"
#include "fuzz/invariant.h"

namespace reframe::fuzzing {
namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

std::vector<Cell> bottom_row(const Screen& s) {
  auto first = s.cells.begin() + static_cast<std::ptrdiff_t>((s.rows - 1) * s.columns);
  return std::vector<Cell>(first, first + s.columns);
}

bool blank(const std::vector<Cell>& row) {
  for (const Cell& c : row) {
    if (c != blank_cell) return false;
  }
  return true;
}

struct Fuzzed {
  Screen screen;
  LineEcho echo;
  std::vector<Cell> row_h;  // row H as the last key-line change or clear left it
};

// One operation; true when it may change row H.
bool apply(Fuzzed& f, Input& in) {
  Screen& s = f.screen;
  std::uint8_t op = in.next();
  if (op <= 0xF0 || op >= 0xF8) {
    std::uint8_t byte = op == 0xF0 ? in.next() : op;
    Screen before = byte == 7 ? s : Screen{};
    bool beep = screen_put(s, byte);
    check(beep == (byte == 7), "only byte 7 beeps");
    if (beep) {
      check(s.cells == before.cells && s.cursor_row == before.cursor_row &&
                s.cursor_column == before.cursor_column,
            "a beep changes nothing");
    }
    return false;
  }
  switch (op) {
    case 0xF1:
      screen_line_end(s);
      return false;
    case 0xF2:
      screen_scroll_up(s);
      return false;
    case 0xF3:
      screen_clear(s);
      check(!s.key_line && blank(bottom_row(s)), "a clear blanks row H");
      return true;
    case 0xF4: {
      bool shown = (in.next() & 1) != 0;
      screen_set_key_line(s, shown);
      check(s.key_line == shown, "the function-key line is as asked");
      if (!shown) check(blank(bottom_row(s)), "a hidden function-key line leaves row H blank");
      return true;
    }
    case 0xF5: {
      // Anywhere, off the screen too: the move clamps.
      int row = static_cast<std::int8_t>(in.next());
      int column = static_cast<std::int8_t>(in.next()) * 2;
      screen_move_cursor(s, row, column);
      return false;
    }
    case 0xF6:
      f.echo = screen_begin_line(s);
      return false;
    case 0xF7: {
      // A line as the editor holds it: up to 255 bytes, the position within it.
      std::size_t length = in.next();
      std::string line;
      for (std::size_t i = 0; i < length; ++i)
        line.push_back(static_cast<char>(in.more() ? in.next() : 'x'));
      int position = static_cast<int>(in.next() % (length + 1));
      screen_show_line(s, f.echo, line, position);
      return false;
    }
    default:
      return false;
  }
}

}  // namespace
}  // namespace reframe::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reframe;
  using namespace reframe::fuzzing;
  Input in{data, size};
  Fuzzed f;
  f.screen = make_screen(in.next(), in.next());
  const Screen& s = f.screen;
  check(s.columns >= 1 && s.columns <= 255 && s.rows >= 2 && s.rows <= 255, "a screen's size");
  check(s.cells.size() == static_cast<std::size_t>(s.columns * s.rows), "every cell is there");
  f.echo = screen_begin_line(f.screen);
  f.row_h = bottom_row(s);
  check(blank(f.row_h), "row H starts blank");

  while (in.more()) {
    bool may_change_row_h = apply(f, in);
    check(s.cursor_row >= 1 && s.cursor_row <= last_text_row(s), "the cursor row is in 1..H-1");
    check(s.cursor_column >= 1 && s.cursor_column <= s.columns + 1,
          "the cursor column is in 1..W+1");
    check(s.cells.size() == static_cast<std::size_t>(s.columns * s.rows), "the size holds");
    if (!s.key_line) check(blank(bottom_row(s)), "row H is blank while the key line is off");
    if (may_change_row_h) {
      f.row_h = bottom_row(s);
    } else {
      check(bottom_row(s) == f.row_h, "row H changes only by the function-key line or a clear");
    }
  }
  for (const Cell& c : s.cells)
    check(c.attribute == screen_attribute, "every cell has the screen's attribute");
  return 0;
}
