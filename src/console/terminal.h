// The terminal under the console: its screen and its keyboard. The console decides what goes to
// the screen and what to the redirected stream; these only act on the terminal, and each does
// nothing when there is no screen or keyboard to act on. Used by the console alone.
#pragma once

#include <string_view>

#include "console/key.h"

namespace reframe {

/// Takes over the terminals that standard input and output are; false when one refuses. A
/// terminal that is not `drivable` gets no screen at all, not even the controlling terminal.
bool terminal_start(bool keyboard, bool screen, bool drivable);
/// The screen width W, which the line-fit rule also uses on the stream; 80 with no screen.
int terminal_columns();
/// The cursor column, 1 to W + 1 (W + 1: the pending wrap after the last column).
int terminal_cursor_column();
/// Blanks every row, the function-key row too, and puts the cursor at row 1, column 1; sent as
/// terminal_write's bytes are.
void terminal_clear();
/// Writes bytes at the cursor as screen output: 7 beeps, line ends, tabs and moves act. They
/// reach the terminal with the next frame: at once when one is due, else with a later write or
/// at terminal_flush.
void terminal_write(std::string_view bytes);
/// terminal_write of the bytes with a CR before them when `fresh_row` and one after them when
/// `line_end`, as one change of the screen. `plain`: no byte is below 32, so each only shows.
void terminal_write_text(std::string_view bytes, bool plain, bool fresh_row, bool line_end);
/// The beep, in its place among the screen's changes; it goes out with them.
void terminal_beep();
/// The edited line begins at the cursor (column 1 of the next row at the pending wrap).
void terminal_begin_line();
/// Shows the edited line from its start, cursor at `position`, blanking leftovers of a longer one.
void terminal_show_line(std::string_view line, int position);
/// The cursor shape of the line editor's mode: another shape while insert mode is on.
void terminal_set_insert_mode(bool insert);
/// Shows or hides the function-key line on the bottom row; the cursor stays.
void terminal_toggle_function_keys();
/// Waits for the next key; false when none will come (no keyboard, hang-up, a noted signal).
bool terminal_read_key(Key* key);
/// True while bytes already read from the keyboard wait to be decoded: keys typed in one burst,
/// so the caller need not send the screen before it takes the next.
bool terminal_keys_waiting();
/// Drops the keys the decoder holds back; the system's buffer is discarded by the console.
void terminal_discard_keys();
/// Report bytes went raw to standard output: each line end moves the cursor to the next row.
void terminal_after_report(std::string_view bytes);
/// Sends whatever waits for the terminal, frame or not.
void terminal_flush();
/// Puts the terminal back as it was found; a second call does nothing.
void terminal_restore();

}  // namespace reframe
