#include "console/render.h"

#include <algorithm>

#include "console/escapes.h"

namespace reframe {
namespace {

struct Pass {
  Renderer& r;
  const Screen& s;
  std::string& out;
};

Cell* shown_row(Renderer& r, int row) {
  return &r.shown[static_cast<std::size_t>((row - 1) * r.columns)];
}

const Cell* model_row(const Screen& s, int row) {
  return &s.cells[row_start(s, row)];
}

bool blank(const Cell* cells, int count) {
  return std::all_of(cells, cells + count, [](const Cell& c) { return c == blank_cell; });
}

int glyph_cost(const Renderer& r, const Cell& c) {
  return static_cast<int>(glyph(r.glyphs, c.byte).size());
}

int shape_parameter(CursorShape shape) {
  switch (shape) {
    case CursorShape::block:
      return escapes::shape_block;
    case CursorShape::underline:
      return escapes::shape_underline;
    case CursorShape::bar:
      return escapes::shape_bar;
    default:
      return escapes::shape_default;
  }
}

// The cheapest way from the terminal's cursor to `row`, `column` (1 to W); CUP when the cursor is
// unknown.
void move_to(Pass& p, int row, int column) {
  Renderer& r = p.r;
  const bool known = r.cursor_row > 0;
  const bool wrap = known && r.cursor_column == r.columns + 1;
  if (known && !wrap && r.cursor_row == row && r.cursor_column == column) return;
  std::string best;
  escapes::cursor_position(best, row, column);
  // Row H lies below the scroll region, where relative moves stop: they serve within the text
  // area or along row H only.
  if (known && (row == r.rows) == (r.cursor_row == r.rows)) {
    std::string path;
    // The column first: CR and horizontal moves keep the row, and from the terminal's pending
    // wrap CR is the one move that every terminal makes alike.
    if (column == 1) {
      if (wrap || r.cursor_column != 1) path += escapes::carriage_return;
    } else if (wrap) {
      path += escapes::carriage_return;
      escapes::cursor_forward(path, column - 1);
    } else if (column > r.cursor_column) {
      escapes::cursor_forward(path, column - r.cursor_column);
    } else if (column < r.cursor_column) {
      int n = r.cursor_column - column;
      if (n <= 3) {
        path.append(static_cast<std::size_t>(n), escapes::backspace);
      } else {
        escapes::cursor_back(path, n);
      }
    }
    int down = row - r.cursor_row;
    if (down > 0 && column == 1 && down <= 3) {
      // Above the region's bottom a line feed only moves down; in column 1 it lands alike
      // whether or not the terminal adds a CR.
      path.append(static_cast<std::size_t>(down), escapes::line_feed);
    } else if (down > 0) {
      escapes::cursor_down(path, down);
    } else if (down < 0) {
      escapes::cursor_up(path, -down);
    }
    if (path.size() < best.size()) best = path;
  }
  p.out += best;
  r.cursor_row = row;
  r.cursor_column = column;
}

// Draws `c` at the cursor, which stands at `row`, `column`.
void draw_cell(Pass& p, int row, int column, const Cell& c) {
  p.out += glyph(p.r.glyphs, c.byte);
  shown_row(p.r, row)[column - 1] = c;
  p.r.cursor_column = column + 1;
}

// Makes the terminal's row `row` show the cells `want`.
void draw_row(Pass& p, int row, const Cell* want) {
  Renderer& r = p.r;
  const int width = r.columns;
  Cell* have = shown_row(r, row);
  int last_wanted = width;  // the model's row is blank after this column
  while (last_wanted > 0 && want[last_wanted - 1] == blank_cell)
    --last_wanted;

  int column = 1;
  while (column <= width) {
    if (have[column - 1] == want[column - 1]) {
      ++column;
      continue;
    }
    if (column > last_wanted) {
      // Only blanks are wanted from here on: erase the rest of the row when that is shorter.
      int last_shown = width;
      while (have[last_shown - 1] == blank_cell)
        --last_shown;
      move_to(p, row, column);
      if (last_shown - column + 1 > static_cast<int>(escapes::erase_to_end_of_row.size())) {
        p.out += escapes::erase_to_end_of_row;
        std::fill(have + column - 1, have + width, blank_cell);
      } else {
        for (; column <= last_shown; ++column)
          draw_cell(p, row, column, blank_cell);
      }
      return;
    }
    move_to(p, row, column);
    draw_cell(p, row, column, want[column - 1]);
    ++column;
    // Equal cells between two changes are drawn over when that is shorter than moving past them.
    while (column <= last_wanted) {
      if (have[column - 1] != want[column - 1]) {
        draw_cell(p, row, column, want[column - 1]);
        ++column;
        continue;
      }
      int next = column;
      while (next <= width && have[next - 1] == want[next - 1])
        ++next;
      if (next > last_wanted) break;
      int gap = 0;
      for (int c = column; c < next; ++c)
        gap += glyph_cost(r, want[c - 1]);
      int jump = next - column == 1 ? 3 : 3 + escapes::digits(next - column);
      if (gap > jump) break;
      for (; column < next; ++column)
        draw_cell(p, row, column, want[column - 1]);
    }
  }
}

// Replays `count` scrolls of the text area as line feeds on its bottom row. The rows that stay
// are first brought up to date where they stand now, so that text written before a scroll is
// drawn once, and the feeds then carry every row to its place.
void replay_scrolls(Pass& p, int count) {
  Renderer& r = p.r;
  const int bottom = last_text_row(p.s);
  const int width = r.columns;
  for (int row = count + 1; row <= bottom; ++row)
    draw_row(p, row, model_row(p.s, row - count));
  move_to(p, bottom, 1);
  p.out.append(static_cast<std::size_t>(count), escapes::line_feed);
  Cell* top = shown_row(r, 1);
  std::copy(top + count * width, top + bottom * width, top);
  std::fill(top + (bottom - count) * width, top + bottom * width, blank_cell);
}

void set_region(Pass& p) {
  escapes::scroll_region(p.out, 1, last_text_row(p.s));
  p.r.region_set = true;
  p.r.cursor_row = 0;  // terminals differ in where the cursor goes
}

}  // namespace

Renderer make_renderer(const Screen& screen, GlyphSet glyphs) {
  Renderer r;
  r.columns = screen.columns;
  r.rows = screen.rows;
  r.glyphs = glyphs;
  r.shown.assign(screen.cells.size(), blank_cell);
  return r;
}

void render(Renderer& r, const Screen& s, std::string& out) {
  Pass p{r, s, out};
  const std::size_t start = out.size();
  const int bottom = last_text_row(s);
  // A scroll region needs two rows at least; a one-row text area is redrawn instead.
  const bool region_possible = bottom >= 2;

  if (!r.known) {
    out += escapes::default_attributes;
    if (region_possible) set_region(p);
    r.cursor_row = 0;
    move_to(p, 1, 1);
    out += escapes::erase_screen;
    std::fill(r.shown.begin(), r.shown.end(), blank_cell);
    r.known = true;
    r.scrolls_seen = s.scrolls;
    r.clears_seen = s.clears;
  } else {
    if (region_possible && !r.region_set) set_region(p);
    std::uint64_t from = r.scrolls_seen;
    if (s.clears != r.clears_seen) {
      // Scrolls before the clear are gone with it.
      r.clears_seen = s.clears;
      from = std::max(from, s.scrolls_at_clear);
      if (!blank(r.shown.data(), static_cast<int>(r.shown.size()))) {
        out += escapes::erase_screen;
        std::fill(r.shown.begin(), r.shown.end(), blank_cell);
      }
    }
    std::uint64_t count = s.scrolls - from;
    r.scrolls_seen = s.scrolls;
    if (count > 0 && r.region_set && !blank(shown_row(r, 1), bottom * r.columns))
      replay_scrolls(p, static_cast<int>(std::min<std::uint64_t>(count, bottom)));
  }

  for (int row = 1; row <= s.rows; ++row)
    draw_row(p, row, model_row(s, row));

  if (s.cursor_shape != r.shape) {
    escapes::cursor_shape(out, shape_parameter(s.cursor_shape));
    r.shape = s.cursor_shape;
    if (s.cursor_shape != CursorShape::usual) r.shape_changed = true;
  }

  const int width = s.columns;
  if (s.cursor_column <= width) {
    move_to(p, s.cursor_row, s.cursor_column);
  } else if (r.cursor_row != s.cursor_row || r.cursor_column != width + 1) {
    // The pending wrap: the terminal has its own after the last column is drawn.
    move_to(p, s.cursor_row, width);
    draw_cell(p, s.cursor_row, width, cell_at(s, s.cursor_row, width));
  }
  if (out.size() != start) r.touched = true;
}

void render_forget(Renderer& r) {
  r.known = false;
  r.cursor_row = 0;
}

void render_lost(Renderer& r) {
  render_forget(r);
  r.region_set = false;
  r.shape = CursorShape::usual;
}

void render_signal_restore(const Renderer& r, const Screen& s, std::string& out) {
  if (!r.touched) return;
  // Setting the scroll region homes the cursor: it is saved around that.
  out += escapes::save_cursor;
  escapes::cursor_position(out, s.rows, 1);
  out += escapes::erase_row;
  out += escapes::whole_screen_scrolls;
  out += escapes::restore_cursor;
  out += escapes::cursor_visible;
  if (r.shape_changed) escapes::cursor_shape(out, escapes::shape_default);
}

void render_restore(Renderer& r, const Screen& s, std::string& out) {
  if (!r.touched) return;
  Pass p{r, s, out};
  const int last = s.rows;
  if (r.known ? !blank(shown_row(r, last), r.columns) : s.key_line) {
    move_to(p, last, 1);
    out += escapes::erase_row;
    std::fill(shown_row(r, last), shown_row(r, last) + r.columns, blank_cell);
  }
  if (r.region_set) {
    out += escapes::whole_screen_scrolls;
    r.region_set = false;
    r.cursor_row = 0;
  }
  // The pending wrap has no place of its own once the program is gone: the next row's start.
  if (s.cursor_column == s.columns + 1) {
    move_to(p, s.cursor_row + 1, 1);
  } else {
    move_to(p, s.cursor_row, s.cursor_column);
  }
  out += escapes::cursor_visible;
  if (r.shape_changed) {
    escapes::cursor_shape(out, escapes::shape_default);
    r.shape = CursorShape::usual;
    r.shape_changed = false;
  }
  r.touched = false;
}

}  // namespace reframe
