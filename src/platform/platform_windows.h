// What the Windows form of the table shares between its files and its tests: names between
// UTF-8 and UTF-16, the one map of the system's error codes, the handles, the console's modes as
// TerminalModes keeps them, the translation of key records into the bytes of a terminal, the
// splitting of the command line, and the notes the console events leave.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace reframe::platform::windows {

// ---- Names.

/// `utf8` as UTF-16; false when it is not UTF-8.
bool to_wide(std::string_view utf8, std::wstring* wide);
/// `wide` as UTF-8 (a lone surrogate becomes U+FFFD).
std::string to_utf8(std::wstring_view wide);
/// The name the system is to be handed for the program's `wide`: as it is, or, when it is too
/// long for the usual form, its "\\?\" form (separators turned to "\", the dots and blanks that
/// the usual form drops from the end of a component dropped here too).
std::wstring system_name(std::wstring_view wide);

/// The drive of the absolute name `full` (as the system gives one, "\\?\" form or not): its
/// root, "C:" or "\\server\share", and the components after it. False for any other name.
bool drive_of_name(std::wstring_view full, Drive* drive);

// ---- Reasons.

/// The one map of the system's error codes onto the reasons. `character_device`: the call was
/// on a character device, whose "not ready" is a device's, not a drive's.
Reason reason_for(DWORD error, bool character_device = false);
/// failure(reason_for(GetLastError())).
int failed(bool character_device = false);

/// Whether the user may create the file `name` (in the system's form) in its folder: 0, or the
/// reason a creation there would be refused for (access_windows.cpp).
int may_add_file(const std::wstring& name);

// ---- Handles.

/// The system's handle behind `handle`: GetStdHandle's for 0, 1 and 2, else the table's
/// (INVALID_HANDLE_VALUE when there is none).
HANDLE system_handle(Handle handle);
/// Enters `h`, opened on the system's `name`, into the table; too_many_files when it is full
/// (and `h` is closed).
Handle enter_handle(HANDLE h, std::wstring name = {});

// ---- The console.

/// The console's modes as TerminalModes keeps them.
struct ConsoleModes {
  std::uint32_t mark = 0;  // `filled` when the record was read from a console
  std::uint32_t mode = 0;  // GetConsoleMode
  std::uint32_t output_code_page = 0;
  std::uint32_t cursor_size = 0;
  std::uint32_t cursor_visible = 0;
  static constexpr std::uint32_t filled = 0x4d434652;  // "RFCM"
};
static_assert(sizeof(ConsoleModes) <= sizeof(TerminalModes::bytes));

inline ConsoleModes console_modes_of(const TerminalModes& modes) {
  ConsoleModes m;
  std::memcpy(&m, modes.bytes, sizeof m);
  return m;
}
inline TerminalModes modes_of(const ConsoleModes& m) {
  TerminalModes modes;
  std::memcpy(modes.bytes, &m, sizeof m);
  return modes;
}

/// The byte that the keyboard's Backspace gives.
inline constexpr std::uint8_t backspace_byte = 8;

/// What a translation keeps between two key records: the first half of a character beyond the
/// 16 bits of one record.
struct KeyTranslator {
  wchar_t high_surrogate = 0;
};
/// Appends the bytes a terminal sends for the key record `key` to `bytes`: the xterm sequences
/// for the cursor, editing and function keys (with their modifiers), characters in UTF-8, Alt
/// with a character as Esc and the character. A key released gives nothing, unless it ends the
/// entry of a character by its number on the keypad (Alt held).
void translate_key(KeyTranslator& translator, const KEY_EVENT_RECORD& key, std::string* bytes);

/// The calls of the table that work on the console (console_windows.cpp).
int console_is_terminal(Handle handle);
int console_get_modes(Handle handle, TerminalModes* modes);
int console_set_modes(Handle handle, const TerminalModes* modes);
int console_start_screen(Handle handle, TerminalModes* found);
int console_end_screen(Handle handle, const TerminalModes* found);
int console_window_size(Handle handle, int* columns, int* rows);
int console_discard_input(Handle handle);
Handle console_open_controlling_terminal();
/// True when reads of `h` are the keyboard's, in the modes keyboard_modes gives: key records
/// translated into bytes.
bool reads_key_records(HANDLE h);
/// A read of the keyboard: the bytes its records give, waiting for one that gives any.
long console_read(HANDLE h, void* buffer, unsigned long count);
/// wait_readable on the keyboard.
int console_wait_readable(HANDLE h, int timeout_ms);
/// The console input `h` is closed: what was read ahead from it goes.
void console_forget(HANDLE h);

// ---- The command line.

/// Where the word that begins at or after `from` in `line` ends, as CommandLineToArgvW splits
/// the words after the program's name (blanks and tabs between words; quotes, with the
/// backslashes before them, hide a blank). `from` may point at the blanks before the word.
std::size_t end_of_word(std::wstring_view line, std::size_t from);
/// Where the program's name ends: a name that begins with a quote runs to the next quote, any
/// other to the first blank or tab.
std::size_t end_of_program_name(std::wstring_view line);
/// The part of `line` from word `first` on (1: everything after the program's name), as typed
/// but for the blanks at its end.
std::wstring tail_of(std::wstring_view line, int first);

// ---- Console events and faults (signals_windows.cpp).

/// Set (and kept set) once a console close, logoff or shutdown event is noted; waits include
/// it so that they end at once. Null before take_over_signals.
HANDLE noted_event();
/// Set when Ctrl-Break comes while a keyboard is in use; waits on the keyboard include it.
HANDLE break_event();
/// True once for each Ctrl-Break that came while a keyboard was in use.
bool take_break();
/// A WINDOW_BUFFER_SIZE_EVENT was read.
void note_resized();
/// The handler of the console's events that take_over_signals installs.
BOOL WINAPI on_console_event(DWORD event);
/// The screen as start_screen found it, for the fault handler to put back; `found` null: the
/// screen was ended.
void note_screen(HANDLE screen, const ConsoleModes* found);

/// Marks the time the main thread may wait in a read or write of a pipe or a device (when
/// `active`): once an event is noted, such a wait is cancelled every 20 ms.
class BlockingCall {
 public:
  explicit BlockingCall(bool active);
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

 private:
  bool active_;
};

}  // namespace reframe::platform::windows
