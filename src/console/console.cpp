#include "console/console.h"

#include <string>

#include "console/editor.h"
#include "console/glyphs.h"
#include "console/prompt.h"
#include "console/stream.h"
#include "console/tail.h"
#include "console/terminal.h"
#include "errors/assert.h"
#include "errors/raise.h"
#include "platform/platform.h"

namespace reframe {
namespace {

// Standard output as the console's stream, when it is redirected, with what the common cases of
// screen_write and screen_write_line take for granted, so that each is told by one test:
// `echo_in_room`, screen output goes to the stream and the stream has its buffer (a plain text
// that needs no fresh row goes in where it is, with nothing that can fail); `line_in_room`, that
// and the stream stands at column 1. The stream is reached only through `write`, which works
// both out again after whatever it did, and through the two writes in room, which keep them so.
class ConsoleStream {
 public:
  /// Screen output goes to the stream from now on; its bytes go out as `glyphs` when `as_glyphs`.
  void start(bool as_glyphs, GlyphSet glyphs) {
    shown_ = true;
    out_.as_glyphs = as_glyphs;
    out_.glyphs = glyphs;
  }
  bool echo_in_room() const { return echo_in_room_; }
  bool line_in_room() const { return line_in_room_; }
  int column() const { return out_.column; }

  /// Every use of the stream but the two below: `step` is given it, and the flags are worked out
  /// again after it, even when it raises.
  template <typename Step>
  void write(Step&& step) {
    struct Again {
      ConsoleStream& stream;
      ~Again() { stream.note(); }
    } again{*this};
    step(out_);
  }
  /// A plain text that needs no fresh row, while echo_in_room.
  void write_plain_in_room(std::string_view bytes) {
    REFRAME_ASSERT(echo_in_room_);
    stream_write_plain_in_room(out_, bytes);
    line_in_room_ = out_.column == 1;
  }
  /// A plain line and its line end, while line_in_room: the stream stays at column 1.
  void write_plain_line_in_room(std::string_view bytes) {
    REFRAME_ASSERT(line_in_room_);
    stream_write_plain_line_in_room(out_, bytes);
  }

 private:
  // Once the flags are true the stream has its buffer, and neither write in room can fail with
  // a text in hand, so it is enough to work them out after each other use.
  void note() {
    echo_in_room_ = shown_ && stream_has_buffer(out_);
    line_in_room_ = echo_in_room_ && out_.column == 1;
  }
  OutputStream out_;
  bool shown_ = false;  // output is redirected and the run is not silent
  bool echo_in_room_ = false;
  bool line_in_room_ = false;
};

struct ConsoleState {
  bool silent = false;  // started for a run with no effects: nothing is shown anywhere
  bool input_redirected = false;
  bool output_redirected = false;
  std::string tail;         // normalised once at start-up
  ConsoleStream out;        // standard output, when it is redirected
  std::string typed_ahead;  // bytes read from redirected input, not yet taken as keys
  std::size_t next_typed = 0;
  LineEditor editor;
};

// A text of any length, with a line end before it and one after, fits in the room that the
// stream keeps.
static_assert(max_text_length + 3 <= stream_buffer_size);

ConsoleState console;

// Every byte of screen output: to the stream, or onto the screen.
void put_bytes(std::string_view bytes) {
  if (console.silent) return;
  if (console.output_redirected) {
    console.out.write([&](OutputStream& out) { stream_write(out, bytes); });
  } else {
    terminal_write(bytes);
  }
}

void beep() {
  if (console.output_redirected) {
    console.out.write([](OutputStream& out) { stream_put(out, 7); });
  } else {
    terminal_beep();
  }
}

// True when the bytes, written from `column`, are to start on a fresh row.
bool starts_fresh_row(std::string_view bytes, int column) {
  if (bytes.empty()) return false;
  int length = static_cast<int>(bytes.size());
  // A row is at most 255 columns wide, so a text of 256 bytes or more never fits, whatever the
  // width and the column; said outright, so that it does not rest on how W is clamped.
  bool fits = length < 256 && length <= terminal_columns() - column + 1;
  return !fits && column != 1;
}

// A text that does not fit on the current row starts on a fresh one. The stream does not wrap,
// so its column may pass W + 1; the rule reads it all the same. On the screen the bytes go in
// together, so that a line and its line end are one change of the screen, which the frames then
// send; the stream takes them as they come, since it is sent only when its buffer fills or the
// program waits or ends.
void write_fitted(std::string_view bytes, bool plain, bool line_end) {
  if (console.silent) return;
  if (console.output_redirected) {
    console.out.write([&](OutputStream& out) {
      if (starts_fresh_row(bytes, out.column)) stream_put(out, '\r');
      if (plain) {
        stream_write_plain(out, bytes);
      } else {
        stream_write(out, bytes);
      }
      if (line_end) stream_end_line(out);
    });
    return;
  }
  terminal_write_text(bytes, plain, starts_fresh_row(bytes, terminal_cursor_column()), line_end);
}

// screen_write and screen_write_line in every case but their common one, a plain text that goes
// in where the stream stands: the stream gets its buffer here, so whatever can raise is done here.
[[gnu::noinline]] void write_elsewhere(const Text& text, Where where, bool line_end) {
  ServiceCall call(where);
  if (line_end && console.output_redirected && !console.silent && text.plain()) {
    // The line end before a fresh row goes in, and may be sent, on its own; the line and its own
    // line end are sent together.
    std::string_view bytes = text.view();
    console.out.write([&](OutputStream& out) {
      if (starts_fresh_row(bytes, out.column)) stream_put(out, '\r');
      stream_write_plain_line(out, bytes);
    });
  } else {
    write_fitted(text.view(), text.plain(), line_end);
  }
}

[[noreturn]] void end_by_noted_signal() {
  raise_signal_end(platform::pending_signal());
}

// Reads the next bytes of redirected input; false at its end (or when it cannot be read).
bool read_typed_ahead() {
  console.typed_ahead.resize(512);
  console.next_typed = 0;
  for (;;) {
    if (platform::pending_signal() != 0) end_by_noted_signal();
    // The wait returns when a signal arrives; the read itself would be restarted.
    if (platform::calls().wait_readable(0, -1) ==
        platform::failure(platform::Reason::interrupted)) {
      continue;
    }
    long n = platform::calls().read_file(0, console.typed_ahead.data(), console.typed_ahead.size());
    console.typed_ahead.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n > 0;
  }
}

// The next key: a byte of redirected input, or a key of the keyboard. Whatever waits for
// output is sent before the program waits. False when no key is to come.
bool next_key(Key* key) {
  if (console.input_redirected) {
    if (console.next_typed == console.typed_ahead.size()) {
      console_flush();
      if (!read_typed_ahead()) return false;
    }
    *key = Key{KeyKind::byte, static_cast<std::uint8_t>(console.typed_ahead[console.next_typed++])};
    return true;
  }
  // Keys typed in one burst are all taken before the screen is sent.
  if (!terminal_keys_waiting()) console_flush();
  bool got = terminal_read_key(key);
  if (platform::pending_signal() != 0) end_by_noted_signal();
  return got;
}

// One reply line, edited from empty in overwrite mode. Ends the program at the break key and
// when no key is to come before Enter.
std::string edit_line() {
  console.editor = LineEditor{};
  bool echo = !(console.input_redirected && console.output_redirected);
  if (echo) terminal_begin_line();
  for (;;) {
    Key key;
    if (!next_key(&key)) {
      move_to_end(console.editor);
      if (echo) terminal_show_line(console.editor.line, console.editor.position);
      raise_error(err::input_past_end);
    }
    KeyEffect effect = edit_key(console.editor, key);
    if (effect.beep) beep();
    if (effect.toggle_function_keys) terminal_toggle_function_keys();
    if (echo) terminal_set_insert_mode(console.editor.insert_mode);
    if (echo) terminal_show_line(console.editor.line, console.editor.position);
    if (effect.end == EditEnd::enter) return console.editor.line;
    if (effect.end == EditEnd::brk) {
      // The break end writes its text right after the typed line.
      console_discard_keys();
      console_flush();
      raise_break();
    }
  }
}

}  // namespace

void console_start(std::string_view raw_tail) {
  console = ConsoleState{};
  console.tail = normalised_tail(raw_tail);
  if (run_effects() == RunEffects::none) {
    console.silent = true;
    console.input_redirected = true;
    console.output_redirected = true;
    return;
  }
  platform::Calls& os = platform::calls();
  // A terminal that understands no control sequence is written to as a stream.
  const bool drivable = platform::terminal_style().drivable;
  const bool output_on_a_terminal = os.is_terminal(1) == 1;
  console.output_redirected = !output_on_a_terminal || !drivable;
  console.input_redirected = os.is_terminal(0) != 1;
  // A terminal written to as a stream still acts on what it is sent: the source's bytes reach it
  // as their glyphs. A file or a pipe gets them as they are.
  if (console.output_redirected) {
    bool as_glyphs = output_on_a_terminal;
    console.out.start(as_glyphs, as_glyphs ? glyph_set_from_environment() : GlyphSet::ascii);
  }
  for (int fd : {1, 0}) {
    if (fd == 1 ? console.output_redirected : console.input_redirected) continue;
    platform::TerminalModes modes;
    int columns = 0;
    int rows = 0;
    if (os.get_modes(fd, &modes) < 0 || os.window_size(fd, &columns, &rows) < 0) {
      raise_error(startup::initialization, ErrorClass::startup);
    }
  }
  if (!terminal_start(!console.input_redirected, !console.output_redirected, drivable)) {
    raise_error(startup::initialization, ErrorClass::startup);
  }
}

void clear_screen(Where where) {
  ServiceCall call(where);
  if (console.silent) return;
  terminal_clear();
}

Text command_tail(Where where) {
  ServiceCall call(where);
  return Text(console.tail);
}

Text prompt_line(const Text& prompt, Where where) {
  ServiceCall call(where);
  if (console.silent) raise_error(err::input_past_end);  // no one to ask
  for (;;) {
    put_bytes(prompt.view());
    put_bytes("? ");
    std::string line = edit_line();
    if (console.output_redirected) put_bytes(line);
    put_bytes("\r");
    // Typed on the keyboard, the reply was echoed on the screen while its line end went to the
    // stream: the screen ends the reply's row too, so that what is typed next (a reply after
    // "Redo from start") and the shell after the end start on a row of their own.
    if (console.output_redirected && !console.input_redirected) terminal_write("\r");
    if (std::optional<std::string> item = reply_item(line)) return Text(*item);
    put_bytes("\r");
    put_bytes(message_text(ErrorClass::fragment, fragment::redo_from_start));
    put_bytes("\r");
  }
}

// The common case of a redirected run, a plain text that needs no fresh row, is told by one
// flag and the column and done in place. It can raise nothing, so it only names its place.
void screen_write(const Text& text, Where where) {
  ServiceCall::enter_leaf(where);
  if (console.out.echo_in_room() && text.plain() &&
      !starts_fresh_row(text.view(), console.out.column())) {
    console.out.write_plain_in_room(text.view());
    return;
  }
  write_elsewhere(text, where, false);
}

void screen_write_line(const Text& text, Where where) {
  ServiceCall::enter_leaf(where);
  // The echo of every line of the source, which follows a line end.
  if (console.out.line_in_room() && text.plain()) {
    console.out.write_plain_line_in_room(text.view());
    return;
  }
  write_elsewhere(text, where, true);
}

bool input_redirected() {
  return console.input_redirected;
}
bool output_redirected() {
  return console.output_redirected;
}

void console_flush() {
  console.out.write([](OutputStream& out) { stream_flush(out); });
  terminal_flush();
}

void console_before_wait() {
  terminal_flush();
}

void console_report_write(std::string_view bytes) {
  console_flush();
  write_all(1, bytes);
  terminal_after_report(bytes);
}

void console_abandon_input() {
  console.editor = LineEditor{};
}

void console_discard_keys() {
  if (console.input_redirected) {
    console.typed_ahead.clear();
    console.next_typed = 0;
    return;
  }
  platform::calls().discard_input(0);
  terminal_discard_keys();
}

void console_wait_key() {
  console_flush();
  if (console.input_redirected) return;  // no keyboard to wait on
  Key key;
  terminal_read_key(&key);
  // A terminating signal ends the wait, and the program by that signal.
  if (platform::pending_signal() != 0) end_by_noted_signal();
}

void console_restore() {
  console_flush();
  terminal_restore();
}

}  // namespace reframe
