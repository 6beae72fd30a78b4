// The screen model: the truth of what the user sees, W columns by H rows of cells and a cursor.
// Rows 1 to H - 1 are the text area that output uses and that scrolls; row H belongs to the
// function-key line and stays blank while that line is off. Plain data plus functions: nothing
// here knows a terminal. The renderer mirrors the model onto one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace reframe {

/// Light grey on black: every character written, every clear and every scroll uses it.
inline constexpr std::uint8_t screen_attribute = 7;

struct Cell {
  std::uint8_t byte = ' ';
  std::uint8_t attribute = screen_attribute;
  friend bool operator==(const Cell&, const Cell&) = default;
};

inline constexpr Cell blank_cell{};

/// The cursor shapes the screen may ask for; `usual` is the terminal's own.
enum class CursorShape : std::uint8_t { usual, block, underline, bar };

struct Screen {
  int columns = 80;       // W, 1 to 255
  int rows = 25;          // H, 2 to 255
  int cursor_row = 1;     // 1 to H - 1
  int cursor_column = 1;  // 1 to W + 1; W + 1 is the pending wrap after the last column
  bool key_line = false;  // the function-key line is shown on row H
  CursorShape cursor_shape = CursorShape::usual;
  // H rows of W cells, row by row. The rows of the text area lie in a ring that starts at
  // `first_row` (0 to H - 2), so that a scroll moves no cell; row H is always the last.
  std::vector<Cell> cells;
  int first_row = 0;

  // What happened to the text area, counted from start-up, so that a renderer can replay the
  // scrolls (one line feed each) instead of drawing every row again.
  std::uint64_t scrolls = 0;           // scrolls of the text area
  std::uint64_t clears = 0;            // clears of the text area (form feed, clear_screen)
  std::uint64_t scrolls_at_clear = 0;  // `scrolls` at the last clear
};

/// A screen of the size found at start-up: columns clamped to 1..255 and rows to 2..255, a size
/// of 0 or less counting as unknown (80 columns, 25 rows). Blank, the cursor at row 1, column 1.
Screen make_screen(int columns, int rows);

/// The window has a new size, clamped as make_screen clamps it: the text stays from the top
/// left, what no longer fits is dropped, the cursor stays inside the text area and a shown
/// function-key line moves to the new bottom row.
void screen_resize(Screen& s, int columns, int rows);

/// The last row of the text area, H - 1.
inline int last_text_row(const Screen& s) {
  return s.rows - 1;
}

/// Where row `row` (1 to H) starts in `cells`.
inline std::size_t row_start(const Screen& s, int row) {
  int stored = row - 1;
  if (row <= last_text_row(s)) {
    stored += s.first_row;
    if (stored >= last_text_row(s)) stored -= last_text_row(s);
  }
  return static_cast<std::size_t>(stored) * static_cast<std::size_t>(s.columns);
}

inline const Cell& cell_at(const Screen& s, int row, int column) {
  return s.cells[row_start(s, row) + static_cast<std::size_t>(column - 1)];
}

/// Writes one byte at the cursor: the control bytes 7, 9, 10, 11, 12, 13 and 28 to 31 act, every
/// other byte is printable. True for byte 7: the caller sounds the beep; the screen is unchanged.
[[nodiscard]] bool screen_put(Screen& s, std::uint8_t byte);
/// Writes bytes none of which is below 32, as screen_put writes each of them.
void screen_put_plain(Screen& s, std::string_view bytes);
/// Column 1 of the next row; on the last row of the text area the text area scrolls instead.
void screen_line_end(Screen& s);
/// The text area scrolls up one row; its new bottom row is blank, row H is not touched.
void screen_scroll_up(Screen& s);
/// Blanks every row, row H too (so the function-key line is off); cursor to row 1, column 1.
void screen_clear(Screen& s);
/// Shows the function-key line on row H (W / 8 fields of 8 columns, the key's number at the left
/// of each, from F1 on) or blanks it. The cursor does not move.
void screen_set_key_line(Screen& s, bool shown);

/// Puts `byte` into the cell at `row`, `column` (no control byte acts); the cursor stays.
void screen_set_cell(Screen& s, int row, int column, std::uint8_t byte);
/// Cursor to `row` (1 to H - 1) and `column` (1 to W + 1); values outside are clamped.
void screen_move_cursor(Screen& s, int row, int column);

/// Where a line being edited began and how many cells its last showing covered. Scrolling the
/// text area moves `row` up with the line, above row 1 when the line is longer than the screen.
struct LineEcho {
  int row = 1;
  int column = 1;
  int shown = 0;
};

/// A line begins at the cursor; at the pending wrap it begins at column 1 of the next row.
LineEcho screen_begin_line(Screen& s);
/// Shows `line` where it began, continuing on the next rows and scrolling the text area as output
/// does when it runs past the bottom; blanks the cells a longer earlier showing left behind; puts
/// the cursor on the cell of `position` (0-based in the line), which may be the first cell of the
/// next row. Cells that scrolled above row 1 are not shown.
void screen_show_line(Screen& s, LineEcho& echo, std::string_view line, int position);

}  // namespace reframe
