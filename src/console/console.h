// The console: the screen (or standard output when it is redirected) and the keyboard (or
// standard input when it is redirected). The conversion uses the first block; the ends of the
// program use the second.
#pragma once

#include <string_view>

#include "text/text.h"

namespace reframe {

/// Start-up: standard descriptors, the two redirected flags, the terminal's size and modes, and
/// the command tail normalised from `raw_tail` (as platform::command_tail gives it). Raises the
/// start-up error "Error during run-time initialization" when a terminal refuses. For a run with
/// no effects (run_effects) only the command tail is formed, and no terminal or stream touched:
/// clearing and writing then do nothing, and the prompt reads no reply, as at the end of
/// redirected input.
void console_start(std::string_view raw_tail);

/// Blanks the whole screen and puts the cursor at row 1, column 1; nothing goes to a stream.
void clear_screen(Where where = Where::current());
/// The command line after the program name, normalised.
Text command_tail(Where where = Where::current());
/// Shows the prompt, "?" and a blank, reads one reply and returns it as one text item.
Text prompt_line(const Text& prompt, Where where = Where::current());
/// Writes the text at the cursor, with no line end.
void screen_write(const Text& text, Where where = Where::current());
/// Writes the text, then a line end.
void screen_write_line(const Text& text, Where where = Where::current());

bool input_redirected();
bool output_redirected();

// For the ends of the program.

/// Sends whatever waits for standard output or the terminal.
void console_flush();
/// Brings the screen up to date, for the program is about to wait for input or a file: what
/// the user sees then must be all that was written.
void console_before_wait();
/// Writes report bytes raw to standard output (following redirection); after each line end the
/// screen's cursor moves to column 1 of the next row, stopping at the bottom of the text area.
void console_report_write(std::string_view bytes);
/// Forgets a line being edited; nothing of it is finished.
void console_abandon_input();
/// Discards the keys typed ahead.
void console_discard_keys();
/// Waits for one key from the keyboard, read without echo.
void console_wait_key();
/// Puts the terminal back as it was found: modes, scroll region, cursor, function-key line.
/// A second call does nothing.
void console_restore();

}  // namespace reframe
