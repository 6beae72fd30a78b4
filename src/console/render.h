// The renderer: mirrors the screen model onto a terminal with ECMA-48 sequences and sends only
// what changed. It keeps its own copy of what the terminal shows (cells, cursor, scroll region,
// cursor shape), compares the model with it and appends the bytes that make the terminal equal
// to the model, so that the caller sends one burst with one write.
//
// The text area is the terminal's scroll region, so a scroll of the model is replayed as a line
// feed on the region's bottom row instead of a redraw. The renderer never relies on what a
// terminal does at its right margin: after the last column it moves the cursor explicitly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/glyphs.h"
#include "console/screen.h"

namespace reframe {

struct Renderer {
  int columns = 80;
  int rows = 25;
  GlyphSet glyphs = GlyphSet::ascii;
  std::vector<Cell> shown;  // what the terminal shows, as the model's cells
  bool known = false;       // false: the terminal's contents are unknown, redraw them all
  int cursor_row = 0;       // 0: the terminal's cursor is unknown
  int cursor_column = 0;    // W + 1: the last column was just drawn (the terminal's own wrap)
  bool region_set = false;  // the scroll region is rows 1 to H - 1
  CursorShape shape = CursorShape::usual;
  bool shape_changed = false;  // a shape other than the terminal's own was ever sent
  bool touched = false;        // anything was sent since start (or since the restore)
  std::uint64_t scrolls_seen = 0;
  std::uint64_t clears_seen = 0;
};

/// A renderer for `screen`, drawing bytes with `glyphs`. The terminal's contents count as
/// unknown: the first render clears the terminal and draws the model.
Renderer make_renderer(const Screen& screen, GlyphSet glyphs);
/// Appends to `out` the bytes that bring the terminal to the model; nothing when it is equal.
void render(Renderer& r, const Screen& screen, std::string& out);
/// Bytes went to the terminal behind the renderer's back: the next render redraws everything
/// (so what must stay on the screen must be in the model); `render_restore` does not redraw.
void render_forget(Renderer& r);
/// The terminal was handed back behind the renderer's back (the process was stopped): its
/// contents, cursor, scroll region and cursor shape are the terminal's own again, and the next
/// render draws everything.
void render_lost(Renderer& r);
/// The bytes a signal handler sends to hand the terminal back with the cursor where it stands:
/// row H blanked, the scroll region the whole screen, the cursor visible in the terminal's own
/// shape. Nothing when nothing was ever sent.
void render_signal_restore(const Renderer& r, const Screen& screen, std::string& out);
/// Appends the bytes that hand the terminal back: a shown function-key line blanked, the scroll
/// region the whole screen, the cursor where the model has it (at the pending wrap: column 1 of
/// the next row), visible, in the terminal's own shape. Nothing when nothing was ever sent, and
/// nothing on a second call.
void render_restore(Renderer& r, const Screen& screen, std::string& out);

}  // namespace reframe
