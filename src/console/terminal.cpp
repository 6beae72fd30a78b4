// The terminal under the console. The screen is the terminal on standard output, or else the
// controlling terminal, so that the echo and the clearing reach the user even when standard
// output goes to a file. What the user sees is the screen model; the renderer turns its changes
// into one burst of bytes, and a burst is written with one write.
//
// Screen output goes out in frames, at most one a `frame_interval`: a write to the screen that
// comes when a frame is due sends everything that changed since the last one, and the rest waits
// for a later write. Lines that scroll away between two frames are never drawn. There is no timer
// and no signal: the clock is read at each write, and whatever waits is sent whenever the screen
// must be current, before the program waits (for a key, for input, for a file to open), before a
// report and at the ends.
//
// The keyboard is standard input when that is a terminal. It is in raw mode for the whole run:
// no echo, no signal keys, no flow control, no line editing by the system, no CR/NL translation.
// So Ctrl-C, Ctrl-Z and Ctrl-\ typed while the conversion runs do nothing, nothing typed
// disturbs the screen, and keys typed meanwhile wait unechoed (the pause discards them).
#include "console/terminal.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "console/escapes.h"
#include "console/glyphs.h"
#include "console/keys.h"
#include "console/render.h"
#include "console/screen.h"
#include "console/stream.h"
#include "platform/platform.h"

namespace reframe {
namespace {

// One frame of a display at 60 Hz, in microseconds: the screen shows nothing faster, and a long run
// of output costs a write per frame instead of one per line.
constexpr long long frame_interval = 16'000;
// The clock before the first frame: that one is always due.
constexpr long long never_sent = LLONG_MIN / 2;

// A burst of typed keys or a pasted line arrives in one read.
constexpr unsigned long key_buffer_size = 4096;

struct TerminalState {
  bool started = false;
  platform::Handle screen_fd = platform::no_handle;  // none: no screen
  bool own_fd = false;          // the screen was opened here (the controlling terminal)
  bool screen_started = false;  // start_screen took the screen; `screen_found` puts it back
  platform::TerminalModes screen_found;
  platform::Handle keyboard_fd = platform::no_handle;  // none: no keyboard
  bool modes_set = false;  // the keyboard is in raw mode; `found` puts it back
  platform::TerminalModes found;

  Screen screen;
  Renderer renderer;
  LineEcho echo;
  bool dirty = false;                // the model changed since the last render
  std::string out;                   // rendered, not yet written
  long long last_sent = never_sent;  // the clock when the last frame went out

  KeyDecoder decoder;
  std::string keys;  // read from the keyboard, not yet decoded
  std::size_t next_key = 0;

  // What the signal handlers' restore was last made for; it is made again when these change.
  bool handlers_know = false;
  int handlers_rows = 0;
  bool handlers_touched = false;
  bool handlers_shape = false;
};

TerminalState term;

void close_own_fd() {
  if (term.own_fd) platform::calls().close_file(term.screen_fd);
  term.own_fd = false;
  term.screen_fd = platform::no_handle;
}

// The screen is put back as start_screen found it, and let go.
void end_screen() {
  if (term.screen_started) platform::calls().end_screen(term.screen_fd, &term.screen_found);
  term.screen_started = false;
  close_own_fd();
}

bool on_screen() {
  return term.screen_fd >= 0;
}

// The bytes a stop or a fault sends to the screen, kept up to date with the screen's size and
// with what the renderer has done to the terminal.
void prepare_signal_restore() {
  const Renderer& r = term.renderer;
  if (term.handlers_know && term.handlers_rows == term.screen.rows &&
      term.handlers_touched == r.touched && term.handlers_shape == r.shape_changed) {
    return;
  }
  std::string bytes;
  render_signal_restore(r, term.screen, bytes);
  platform::set_terminal_restore_bytes(bytes.data(), bytes.size());
  term.handlers_know = true;
  term.handlers_rows = term.screen.rows;
  term.handlers_touched = r.touched;
  term.handlers_shape = r.shape_changed;
}

// The window took a new size: the model follows it and the screen is drawn again, whole.
void follow_resize() {
  int columns = 0;
  int rows = 0;
  if (platform::calls().window_size(term.screen_fd, &columns, &rows) < 0) return;
  Screen resized = term.screen;
  screen_resize(resized, columns, rows);
  if (resized.columns == term.screen.columns && resized.rows == term.screen.rows) return;
  term.screen = std::move(resized);
  Renderer fresh = make_renderer(term.screen, term.renderer.glyphs);
  fresh.shape = term.renderer.shape;
  fresh.shape_changed = term.renderer.shape_changed;
  fresh.touched = term.renderer.touched;
  term.renderer = std::move(fresh);
  // A line being edited stays where it began, as far as the new size allows.
  term.echo.row = std::min(term.echo.row, last_text_row(term.screen));
  term.echo.column = std::min(term.echo.column, term.screen.columns);
  term.dirty = true;
}

// A resize or a stop noted by the signal handlers is taken into the model here; true when
// there was one.
bool follow_signals() {
  if (!on_screen()) return false;
  bool seen = false;
  if (platform::take_resized()) {
    follow_resize();
    seen = true;
  }
  if (platform::take_resumed()) {
    // The terminal was handed back while the process was stopped: everything is drawn again.
    term.out.clear();
    render_lost(term.renderer);
    term.dirty = true;
    seen = true;
  }
  return seen;
}

void render_pending() {
  follow_signals();
  if (!term.dirty) return;
  render(term.renderer, term.screen, term.out);
  term.dirty = false;
}

// Screen writes cannot fail as far as the program is concerned: a terminal that went away
// loses what was meant for it. `now` is the clock as the frame starts.
void write_frame(long long now) {
  if (term.out.empty()) return;
  write_all(term.screen_fd, term.out);
  term.out.clear();
  term.last_sent = now;
  prepare_signal_restore();
}

// The screen must be current: everything waiting goes out now.
void send() {
  render_pending();
  if (!term.out.empty()) write_frame(platform::calls().clock_us());
}

// The model changed: a frame goes out when one is due.
void send_if_due() {
  long long now = platform::calls().clock_us();
  if (now - term.last_sent < frame_interval) return;
  render_pending();
  write_frame(now);
}

// The raw report moved the terminal's cursor as a terminal does: CR to column 1, LF one row
// down or, on the bottom row of the text area (the scroll region), a scroll; text wraps at the
// right edge. The model does the same, so its cursor and its cells stay what the user sees.
void follow_report(std::uint8_t byte) {
  Screen& s = term.screen;
  if (byte == '\r') {
    s.cursor_column = 1;
  } else if (byte == '\n') {
    if (s.cursor_row < last_text_row(s)) {
      ++s.cursor_row;
    } else {
      screen_scroll_up(s);
    }
  } else if (byte >= 32) {
    (void)screen_put(s, byte);
  }
}

// The bytes change the model; a beep sounds in its place among the changes.
void put_on_screen(std::string_view bytes) {
  for (char c : bytes) {
    if (screen_put(term.screen, static_cast<std::uint8_t>(c))) {
      terminal_beep();
    } else {
      term.dirty = true;
    }
  }
}

}  // namespace

bool terminal_start(bool keyboard, bool screen, bool drivable) {
  close_own_fd();
  term = TerminalState{};
  platform::Calls& os = platform::calls();

  if (!drivable) {
    // Nothing but the stream reaches a terminal that cannot be driven.
  } else if (screen) {
    term.screen_fd = 1;
  } else if (platform::Handle fd = os.open_controlling_terminal(); fd >= 0) {
    term.screen_fd = fd;
    term.own_fd = true;
  }
  if (on_screen()) {
    if (os.start_screen(term.screen_fd, &term.screen_found) < 0) {
      close_own_fd();
      return false;
    }
    term.screen_started = true;
  }
  int columns = 0;
  int rows = 0;  // 0 by 0: a terminal that does not know its size
  if (on_screen() && os.window_size(term.screen_fd, &columns, &rows) < 0) {
    end_screen();
    return false;
  }
  term.screen = make_screen(columns, rows);
  term.renderer = make_renderer(term.screen, glyph_set_from_environment());

  if (keyboard) {
    if (os.get_modes(0, &term.found) < 0) {
      end_screen();
      return false;
    }
    term.decoder = make_key_decoder(platform::erase_byte(term.found));
    platform::TerminalModes raw = platform::keyboard_modes(term.found);
    if (os.set_modes(0, &raw) < 0) {
      end_screen();
      return false;
    }
    term.keyboard_fd = 0;
    term.modes_set = true;
    platform::arm_terminal_restore(0, &term.found, &raw, term.screen_fd);
  } else if (on_screen()) {
    platform::arm_terminal_restore(platform::no_handle, nullptr, nullptr, term.screen_fd);
  }
  prepare_signal_restore();
  term.started = true;
  return true;
}

int terminal_columns() {
  return term.screen.columns;
}

int terminal_cursor_column() {
  return term.screen.cursor_column;
}

void terminal_clear() {
  if (!on_screen()) return;
  screen_clear(term.screen);
  term.dirty = true;
  send_if_due();
}

void terminal_write(std::string_view bytes) {
  if (!on_screen() || bytes.empty()) return;
  put_on_screen(bytes);
  send_if_due();
}

void terminal_write_text(std::string_view bytes, bool plain, bool fresh_row, bool line_end) {
  if (!on_screen() || (bytes.empty() && !fresh_row && !line_end)) return;
  // The model is marked changed after each step, so that a beep in the text is drawn after
  // what went before it.
  if (fresh_row) {
    screen_line_end(term.screen);
    term.dirty = true;
  }
  if (!plain) {
    put_on_screen(bytes);
  } else if (!bytes.empty()) {
    screen_put_plain(term.screen, bytes);
    term.dirty = true;
  }
  if (line_end) {
    screen_line_end(term.screen);
    term.dirty = true;
  }
  send_if_due();
}

void terminal_beep() {
  if (!on_screen()) return;
  // What changed before the beep is drawn before it sounds.
  render_pending();
  term.out += escapes::bell;
}

void terminal_begin_line() {
  if (!on_screen()) return;
  term.echo = screen_begin_line(term.screen);
  term.dirty = true;
}

void terminal_show_line(std::string_view line, int position) {
  if (!on_screen()) return;
  screen_show_line(term.screen, term.echo, line, position);
  term.dirty = true;
}

void terminal_set_insert_mode(bool insert) {
  if (!on_screen()) return;
  CursorShape shape = insert ? CursorShape::bar : CursorShape::usual;
  if (term.screen.cursor_shape == shape) return;
  term.screen.cursor_shape = shape;
  term.dirty = true;
}

void terminal_toggle_function_keys() {
  if (!on_screen()) return;
  screen_set_key_line(term.screen, !term.screen.key_line);
  term.dirty = true;
}

bool terminal_read_key(Key* key) {
  if (term.keyboard_fd < 0) return false;
  platform::Calls& os = platform::calls();
  for (;;) {
    while (term.next_key < term.keys.size()) {
      auto byte = static_cast<std::uint8_t>(term.keys[term.next_key++]);
      if (std::optional<Key> k = feed_key_byte(term.decoder, byte)) {
        *key = *k;
        return true;
      }
    }
    term.keys.clear();
    term.next_key = 0;
    if (platform::pending_signal() != 0) return false;
    // A resize or a resume while the program waits shows at once.
    if (follow_signals()) send();
    // After an Esc or half a sequence the rest comes at once or not at all.
    const bool pending = key_pending(term.decoder);
    int ready = os.wait_readable(term.keyboard_fd, pending ? key_timeout_ms : -1);
    if (ready == platform::failure(platform::Reason::interrupted)) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      if (std::optional<Key> k = key_timeout(term.decoder)) {
        *key = *k;
        return true;
      }
      continue;
    }
    term.keys.resize(key_buffer_size);
    long n = os.read_file(term.keyboard_fd, term.keys.data(), key_buffer_size);
    term.keys.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n == platform::failure(platform::Reason::would_block) ||
        n == platform::failure(platform::Reason::interrupted)) {
      continue;
    }
    if (n <= 0) return false;  // hang-up: no key will come
  }
}

bool terminal_keys_waiting() {
  return term.next_key < term.keys.size();
}

void terminal_discard_keys() {
  term.keys.clear();
  term.next_key = 0;
  term.decoder = make_key_decoder(term.decoder.erase);
}

void terminal_after_report(std::string_view bytes) {
  // Only a report on standard output reaches this screen; one that went to a file leaves the
  // screen as the user sees it.
  if (term.screen_fd != 1) return;
  for (char c : bytes)
    follow_report(static_cast<std::uint8_t>(c));
  // The renderer's copy does not hold the report: anything drawn later redraws from the model.
  render_forget(term.renderer);
  term.dirty = false;
}

void terminal_flush() {
  if (on_screen()) send();
}

void terminal_restore() {
  if (!term.started) return;
  term.started = false;
  platform::disarm_terminal_restore();
  if (on_screen()) {
    render_pending();
    render_restore(term.renderer, term.screen, term.out);
    send();
  }
  if (term.modes_set) {
    // Failing here leaves nothing to do: the terminal has gone.
    platform::calls().set_modes(term.keyboard_fd, &term.found);
    term.modes_set = false;
  }
  end_screen();
  term.keyboard_fd = platform::no_handle;
}

}  // namespace reframe
