#include "console/screen.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace reframe {
namespace {

Cell& cell_ref(Screen& s, int row, int column) {
  return s.cells[row_start(s, row) + static_cast<std::size_t>(column - 1)];
}

// The widest row there is, blank. Copied over a row, it blanks the row in one move of memory,
// where a fill would go a cell at a time; every line that scrolls blanks a row.
constexpr int widest_row = 255;
constexpr std::array<Cell, widest_row> blank_row{};

void blank_rows(Screen& s, int first, int last) {
  for (int row = first; row <= last; ++row)
    std::copy_n(blank_row.begin(), s.columns,
                s.cells.begin() + static_cast<std::ptrdiff_t>(row_start(s, row)));
}

void clear_text_area(Screen& s) {
  blank_rows(s, 1, last_text_row(s));
  s.first_row = 0;
  ++s.clears;
  s.scrolls_at_clear = s.scrolls;
  s.cursor_row = 1;
  s.cursor_column = 1;
}

void put_printable(Screen& s, std::uint8_t byte) {
  if (s.cursor_column == s.columns + 1) screen_line_end(s);
  cell_ref(s, s.cursor_row, s.cursor_column) = Cell{byte, screen_attribute};
  ++s.cursor_column;
}

}  // namespace

Screen make_screen(int columns, int rows) {
  Screen s;
  s.columns = columns <= 0 ? 80 : std::min(columns, widest_row);
  s.rows = rows <= 0 ? 25 : std::clamp(rows, 2, 255);
  s.cells.assign(static_cast<std::size_t>(s.columns * s.rows), blank_cell);
  return s;
}

void screen_resize(Screen& s, int columns, int rows) {
  Screen next = make_screen(columns, rows);
  const int keep_rows = std::min(last_text_row(s), last_text_row(next));
  const int keep_columns = std::min(s.columns, next.columns);
  for (int row = 1; row <= keep_rows; ++row) {
    for (int column = 1; column <= keep_columns; ++column)
      cell_ref(next, row, column) = cell_at(s, row, column);
  }
  next.cursor_shape = s.cursor_shape;
  next.scrolls = s.scrolls;
  next.clears = s.clears;
  next.scrolls_at_clear = s.scrolls_at_clear;
  // A pending wrap stays one; any other cursor stays on a cell.
  const bool wrap = s.cursor_column == s.columns + 1;
  screen_move_cursor(next, s.cursor_row, std::min(s.cursor_column, next.columns + (wrap ? 1 : 0)));
  if (s.key_line) screen_set_key_line(next, true);
  s = std::move(next);
}

bool screen_put(Screen& s, std::uint8_t byte) {
  const int bottom = last_text_row(s);
  switch (byte) {
    case 7:
      return true;
    case 9:
      // Blanks up to the next column that is one more than a multiple of 8, at least one. A row
      // narrower than 8 has no such column after column 1: there the blanks end at its edge,
      // or they would never end.
      do {
        put_printable(s, ' ');
      } while ((s.cursor_column - 1) % 8 != 0 &&
               !(s.columns < 8 && s.cursor_column == s.columns + 1));
      return false;
    case 10:
    case 13:
      screen_line_end(s);
      return false;
    case 11:
      s.cursor_row = 1;
      s.cursor_column = 1;
      return false;
    case 12:
      clear_text_area(s);
      return false;
    case 28:
      if (s.cursor_column < s.columns) {
        ++s.cursor_column;
      } else if (s.cursor_row < bottom) {
        ++s.cursor_row;
        s.cursor_column = 1;
      }
      return false;
    case 29:
      if (s.cursor_column > 1) {
        --s.cursor_column;
      } else if (s.cursor_row > 1) {
        --s.cursor_row;
        s.cursor_column = s.columns;
      }
      return false;
    case 30:
      if (s.cursor_row > 1) --s.cursor_row;
      return false;
    case 31:
      if (s.cursor_row < bottom) ++s.cursor_row;
      return false;
    default:
      put_printable(s, byte);
      return false;
  }
}

void screen_put_plain(Screen& s, std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  // A piece of the text at a time, as far as the row takes it.
  while (left > 0) {
    if (s.cursor_column == s.columns + 1) screen_line_end(s);
    std::size_t piece = std::min(left, static_cast<std::size_t>(s.columns + 1 - s.cursor_column));
    Cell* to = &cell_ref(s, s.cursor_row, s.cursor_column);
    for (std::size_t i = 0; i < piece; ++i)
      to[i] = Cell{p[i], screen_attribute};
    s.cursor_column += static_cast<int>(piece);
    p += piece;
    left -= piece;
  }
}

void screen_line_end(Screen& s) {
  s.cursor_column = 1;
  if (s.cursor_row < last_text_row(s)) {
    ++s.cursor_row;
  } else {
    screen_scroll_up(s);
  }
}

void screen_scroll_up(Screen& s) {
  // Row 1 goes blank and becomes the bottom row: the ring starts one row on.
  blank_rows(s, 1, 1);
  s.first_row = s.first_row + 1 == last_text_row(s) ? 0 : s.first_row + 1;
  ++s.scrolls;
}

void screen_clear(Screen& s) {
  clear_text_area(s);
  blank_rows(s, s.rows, s.rows);
  s.key_line = false;
}

void screen_set_key_line(Screen& s, bool shown) {
  s.key_line = shown;
  blank_rows(s, s.rows, s.rows);
  if (!shown) return;
  // One field of 8 columns for each whole 8 the row holds; a wide screen numbers its fields on,
  // past F12.
  const int fields = s.columns / 8;
  for (int key = 1; key <= fields; ++key) {
    int column = (key - 1) * 8 + 1;
    if (key >= 10) screen_set_cell(s, s.rows, column++, static_cast<std::uint8_t>('0' + key / 10));
    screen_set_cell(s, s.rows, column, static_cast<std::uint8_t>('0' + key % 10));
  }
}

void screen_set_cell(Screen& s, int row, int column, std::uint8_t byte) {
  cell_ref(s, row, column) = Cell{byte, screen_attribute};
}

void screen_move_cursor(Screen& s, int row, int column) {
  s.cursor_row = std::clamp(row, 1, last_text_row(s));
  s.cursor_column = std::clamp(column, 1, s.columns + 1);
}

LineEcho screen_begin_line(Screen& s) {
  if (s.cursor_column == s.columns + 1) screen_line_end(s);
  return LineEcho{s.cursor_row, s.cursor_column, 0};
}

void screen_show_line(Screen& s, LineEcho& echo, std::string_view line, int position) {
  const int width = s.columns;
  const int bottom = last_text_row(s);
  const int length = static_cast<int>(line.size());
  // Index i of the line lies `offset + i` cells after column 1 of the line's first row.
  const int offset = echo.column - 1;
  auto row_of = [&](int index) { return echo.row + (offset + index) / width; };

  // The line and the cursor's cell must be on the screen: scroll as output would.
  int lowest = row_of(std::max(length - 1, position));
  for (; lowest > bottom; --lowest) {
    screen_scroll_up(s);
    --echo.row;
  }

  // The rest of a longer earlier showing goes blank; rows it never reached need no blanking.
  const int last = std::max(length, echo.shown);
  for (int i = 0; i < last; ++i) {
    int row = row_of(i);
    if (row < 1) continue;
    if (row > bottom) break;
    std::uint8_t byte = i < length ? static_cast<std::uint8_t>(line[i]) : ' ';
    screen_set_cell(s, row, (offset + i) % width + 1, byte);
  }
  echo.shown = length;

  s.cursor_row = std::max(row_of(position), 1);
  s.cursor_column = (offset + position) % width + 1;
}

}  // namespace reframe
