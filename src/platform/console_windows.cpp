// The console: its modes, the screen made ready for the renderer's escapes, and the keyboard.
//
// The keyboard is read as key records (ReadConsoleInputW), each turned into the bytes an xterm
// sends for that key, so that the key decoder above knows them as it knows a terminal's: the
// console's own virtual terminal input is not used, since not every console delivers the cursor
// and function keys through it. What the records give waits here until it is read.
#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/platform_windows.h"

namespace reframe::platform {
namespace windows {
namespace {

// ---- Key records.

constexpr DWORD alt_keys = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
constexpr DWORD ctrl_keys = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;

void append_utf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One UTF-16 unit of a character; the first half of a pair waits for the second. A half
// without its other half is dropped.
void put_character(KeyTranslator& t, wchar_t unit, std::string* out) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    t.high_surrogate = unit;
    return;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (t.high_surrogate != 0) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(t.high_surrogate) - 0xD800) << 10) +
                           (static_cast<char32_t>(unit) - 0xDC00));
    }
    t.high_surrogate = 0;
    return;
  }
  t.high_surrogate = 0;
  append_utf8(out, unit);
}

// The xterm parameter of the modifiers: 1 plus Shift 1, Alt 2, Ctrl 4.
int modifier_parameter(DWORD state) {
  int bits = 0;
  if (state & SHIFT_PRESSED) bits |= 1;
  if (state & alt_keys) bits |= 2;
  if (state & ctrl_keys) bits |= 4;
  return 1 + bits;
}

// CSI final, or CSI 1 ; m final with modifiers.
std::string lettered(char final_byte, int modifiers) {
  std::string s = "\x1b[";
  if (modifiers > 1) s += "1;" + std::to_string(modifiers);
  s += final_byte;
  return s;
}

// CSI n ~, or CSI n ; m ~ with modifiers.
std::string numbered(int number, int modifiers) {
  std::string s = "\x1b[" + std::to_string(number);
  if (modifiers > 1) s += ";" + std::to_string(modifiers);
  s += '~';
  return s;
}

// What xterm sends for the cursor, editing and function keys; false for any other key.
bool sequence_for(WORD key, int modifiers, std::string* sequence) {
  switch (key) {
    case VK_UP:
      *sequence = lettered('A', modifiers);
      return true;
    case VK_DOWN:
      *sequence = lettered('B', modifiers);
      return true;
    case VK_RIGHT:
      *sequence = lettered('C', modifiers);
      return true;
    case VK_LEFT:
      *sequence = lettered('D', modifiers);
      return true;
    case VK_CLEAR:  // the keypad's 5 without Num Lock
      *sequence = lettered('E', modifiers);
      return true;
    case VK_HOME:
      *sequence = lettered('H', modifiers);
      return true;
    case VK_END:
      *sequence = lettered('F', modifiers);
      return true;
    case VK_INSERT:
      *sequence = numbered(2, modifiers);
      return true;
    case VK_DELETE:
      *sequence = numbered(3, modifiers);
      return true;
    case VK_PRIOR:
      *sequence = numbered(5, modifiers);
      return true;
    case VK_NEXT:
      *sequence = numbered(6, modifiers);
      return true;
    default:
      break;
  }
  if (key >= VK_F1 && key <= VK_F4) {
    const char final_byte = static_cast<char>('P' + (key - VK_F1));
    *sequence = modifiers > 1 ? lettered(final_byte, modifiers) : std::string("\x1bO") + final_byte;
    return true;
  }
  // F5 to F12 are numbered as VT220 numbers them, skipping 16 and 22.
  constexpr int function_numbers[] = {15, 17, 18, 19, 20, 21, 23, 24};
  if (key >= VK_F5 && key <= VK_F12) {
    *sequence = numbered(function_numbers[key - VK_F5], modifiers);
    return true;
  }
  return false;
}

// A key of the numeric keypad itself (not the cursor block's twins, which carry ENHANCED_KEY):
// with Alt held it types a digit of a character's number.
bool on_the_keypad(const KEY_EVENT_RECORD& key) {
  if (key.wVirtualKeyCode >= VK_NUMPAD0 && key.wVirtualKeyCode <= VK_NUMPAD9) return true;
  if (key.dwControlKeyState & ENHANCED_KEY) return false;
  switch (key.wVirtualKeyCode) {
    case VK_INSERT:
    case VK_END:
    case VK_DOWN:
    case VK_NEXT:
    case VK_LEFT:
    case VK_CLEAR:
    case VK_RIGHT:
    case VK_HOME:
    case VK_UP:
    case VK_PRIOR:
      return true;
    default:
      return false;
  }
}

// The bytes of one press of a key; false for a key that gives none.
bool press_bytes(KeyTranslator& translator, const KEY_EVENT_RECORD& key, std::string* one) {
  const DWORD state = key.dwControlKeyState;
  const wchar_t unit = key.uChar.UnicodeChar;
  if (sequence_for(key.wVirtualKeyCode, modifier_parameter(state), one)) return true;
  switch (key.wVirtualKeyCode) {
    case VK_CANCEL:
      return false;  // Ctrl-Break: the console's event brings it
    case VK_ESCAPE:
      *one = "\x1b";  // some consoles give it no character
      return true;
    case VK_BACK:
      *one = static_cast<char>(backspace_byte);  // with Ctrl too, as a terminal's erase and ^H
      return true;
    case VK_TAB:
      if (!(state & SHIFT_PRESSED)) break;
      *one = "\x1b[Z";
      return true;
    default:
      break;
  }
  if (unit == 0) return false;  // a modifier, a lock, or a key with no character
  // Alt with a character is Esc and the character. AltGr comes as Ctrl and Alt together, with
  // the character it makes: that is the character alone.
  const bool alt = (state & alt_keys) != 0;
  const bool ctrl = (state & ctrl_keys) != 0;
  if (alt && (!ctrl || unit < 0x20)) *one = "\x1b";
  const std::size_t before = one->size();
  put_character(translator, unit, one);
  return one->size() > before;  // else half a character so far
}

}  // namespace

void translate_key(KeyTranslator& translator, const KEY_EVENT_RECORD& key, std::string* bytes) {
  const DWORD state = key.dwControlKeyState;
  if (!key.bKeyDown) {
    // A character typed by its number comes as Alt is let go.
    const wchar_t unit = key.uChar.UnicodeChar;
    if (key.wVirtualKeyCode == VK_MENU && unit != 0) put_character(translator, unit, bytes);
    return;
  }
  // A digit of a character's number.
  if ((state & alt_keys) && !(state & ctrl_keys) && on_the_keypad(key)) return;
  std::string one;
  if (!press_bytes(translator, key, &one)) return;
  for (int i = std::max<int>(1, key.wRepeatCount); i > 0; --i)
    *bytes += one;
}

namespace {

// ---- The keyboard.

struct Keyboard {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string bytes;  // given by records, not yet read
  std::size_t next = 0;
  KeyTranslator translator;
};
Keyboard keyboard;

Keyboard& keyboard_for(HANDLE h) {
  if (keyboard.handle != h) {
    keyboard = Keyboard{};
    keyboard.handle = h;
  }
  return keyboard;
}

bool has_bytes(const Keyboard& k) {
  return k.next < k.bytes.size();
}

// Takes every record waiting: keys into bytes, a new buffer size noted in `resized`, the rest
// (focus, menu and mouse records, keys released) dropped.
int take_records(Keyboard& k, bool* resized) {
  DWORD waiting = 0;
  if (!::GetNumberOfConsoleInputEvents(k.handle, &waiting)) return failed();
  INPUT_RECORD records[64];
  while (waiting > 0) {
    DWORD got = 0;
    if (!::ReadConsoleInputW(k.handle, records, std::min<DWORD>(waiting, 64), &got)) {
      return failed();
    }
    if (got == 0) break;
    for (DWORD i = 0; i < got; ++i) {
      if (records[i].EventType == KEY_EVENT) {
        translate_key(k.translator, records[i].Event.KeyEvent, &k.bytes);
      } else if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) {
        *resized = true;
      }
    }
    waiting -= std::min(got, waiting);
  }
  return 0;
}

// The console handle of the screen: `h` itself, or for the keyboard the console's own screen.
HANDLE open_console_screen() {
  return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

bool is_console_input(HANDLE h) {
  DWORD events = 0;
  return ::GetNumberOfConsoleInputEvents(h, &events) != 0;
}

constexpr DWORD screen_modes =
    ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;

}  // namespace

bool reads_key_records(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) &&
         (mode & ENABLE_LINE_INPUT) == 0 && is_console_input(h);
}

// Waits for a record that gives bytes. A new buffer size ends the wait as a signal ends a
// terminal's, for the screen to be drawn again; a console close ends it at once.
int console_wait_readable(HANDLE h, int timeout_ms) {
  Keyboard& k = keyboard_for(h);
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    if (has_bytes(k)) return 1;
    if (pending_signal() != 0) return failure(Reason::interrupted);
    if (take_break()) {
      k.bytes += '\x03';  // the break key, as the keyboard gives Ctrl-C
      return 1;
    }
    bool resized = false;
    if (int r = take_records(k, &resized); r < 0) return r;
    if (resized) note_resized();
    if (has_bytes(k)) return 1;
    if (resized) return failure(Reason::interrupted);
    DWORD wait = INFINITE;
    if (timeout_ms >= 0) {
      const ULONGLONG waited = ::GetTickCount64() - start;
      if (waited >= static_cast<ULONGLONG>(timeout_ms)) return 0;
      wait = static_cast<DWORD>(static_cast<ULONGLONG>(timeout_ms) - waited);
    }
    HANDLE handles[3] = {h};
    DWORD count = 1;
    if (HANDLE noted = noted_event()) handles[count++] = noted;
    if (HANDLE brk = break_event()) handles[count++] = brk;
    const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, wait);
    if (r == WAIT_FAILED) return failed();
  }
}

long console_read(HANDLE h, void* buffer, unsigned long count) {
  Keyboard& k = keyboard_for(h);
  if (!has_bytes(k)) {
    int r = console_wait_readable(h, -1);
    if (r < 0) return r;
  }
  const std::size_t n = std::min<std::size_t>(count, k.bytes.size() - k.next);
  k.bytes.copy(static_cast<char*>(buffer), n, k.next);
  k.next += n;
  if (k.next == k.bytes.size()) {
    k.bytes.clear();
    k.next = 0;
  }
  return static_cast<long>(n);
}

void console_forget(HANDLE h) {
  if (keyboard.handle == h) keyboard = Keyboard{};
}

// ---- The calls of the table.

int console_is_terminal(Handle handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(system_handle(handle), &mode) ? 1 : 0;
}

int console_get_modes(Handle handle, TerminalModes* modes) {
  DWORD mode = 0;
  if (!::GetConsoleMode(system_handle(handle), &mode)) return failed();
  ConsoleModes m;
  m.mark = ConsoleModes::filled;
  m.mode = mode;
  *modes = modes_of(m);
  return 0;
}

int console_set_modes(Handle handle, const TerminalModes* modes) {
  const ConsoleModes m = console_modes_of(*modes);
  if (m.mark != ConsoleModes::filled) return failure(Reason::other);
  return ::SetConsoleMode(system_handle(handle), m.mode) ? 0 : failed();
}

// Virtual terminal processing for the renderer's escapes, and the UTF-8 code page for its
// glyphs; the mode, the code page and the cursor as found are kept for end_screen.
int console_start_screen(Handle handle, TerminalModes* found) {
  HANDLE h = system_handle(handle);
  DWORD mode = 0;
  CONSOLE_CURSOR_INFO cursor{};
  if (!::GetConsoleMode(h, &mode) || !::GetConsoleCursorInfo(h, &cursor)) return failed();
  ConsoleModes m;
  m.mark = ConsoleModes::filled;
  m.mode = mode;
  m.output_code_page = ::GetConsoleOutputCP();
  m.cursor_size = cursor.dwSize;
  m.cursor_visible = cursor.bVisible ? 1 : 0;
  if (!::SetConsoleMode(h, mode | screen_modes)) return failed();
  if (!::SetConsoleOutputCP(CP_UTF8)) {
    const int r = failed();
    ::SetConsoleMode(h, mode);
    return r;
  }
  *found = modes_of(m);
  note_screen(h, &m);
  return 0;
}

// Everything is put back, each part whatever another's refusal: the console goes on after the
// program, for the shell that started it.
int console_end_screen(Handle handle, const TerminalModes* found) {
  const ConsoleModes m = console_modes_of(*found);
  if (m.mark != ConsoleModes::filled) return failure(Reason::other);
  HANDLE h = system_handle(handle);
  note_screen(h, nullptr);
  bool ok = m.output_code_page == 0 || ::SetConsoleOutputCP(m.output_code_page);
  if (m.cursor_size != 0) {
    CONSOLE_CURSOR_INFO cursor{m.cursor_size, m.cursor_visible != 0};
    ok = ::SetConsoleCursorInfo(h, &cursor) && ok;
  }
  ok = ::SetConsoleMode(h, m.mode) && ok;
  return ok ? 0 : failed();
}

// The window, not the buffer behind it: what the user sees. The keyboard has the size of the
// console's screen.
int console_window_size(Handle handle, int* columns, int* rows) {
  HANDLE h = system_handle(handle);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(h, &info)) {
    if (!is_console_input(h)) return failed();
    HANDLE screen = open_console_screen();
    if (screen == INVALID_HANDLE_VALUE) return failed();
    const BOOL ok = ::GetConsoleScreenBufferInfo(screen, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(screen);
    if (!ok) return failure(reason_for(error));
  }
  *columns = info.srWindow.Right - info.srWindow.Left + 1;
  *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return 0;
}

int console_discard_input(Handle handle) {
  HANDLE h = system_handle(handle);
  if (!::FlushConsoleInputBuffer(h)) return failed();
  if (keyboard.handle == h) {
    keyboard.bytes.clear();
    keyboard.next = 0;
    keyboard.translator = KeyTranslator{};
  }
  take_break();
  return 0;
}

// The console's own screen; refused when the process has no console.
Handle console_open_controlling_terminal() {
  HANDLE h = open_console_screen();
  if (h == INVALID_HANDLE_VALUE) return failed();
  return enter_handle(h);
}

}  // namespace windows

// No processed input (Ctrl-C arrives as the byte 3, the break key), no line input, no echo, no
// virtual terminal input (the records are translated here); a new buffer size comes as a record.
TerminalModes keyboard_modes(const TerminalModes& found) {
  windows::ConsoleModes m = windows::console_modes_of(found);
  m.mode &= ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                ENABLE_VIRTUAL_TERMINAL_INPUT);
  m.mode |= ENABLE_WINDOW_INPUT;
  TerminalModes raw = found;
  std::memcpy(raw.bytes, &m, sizeof m);
  return raw;
}

std::uint8_t erase_byte(const TerminalModes&) {
  return windows::backspace_byte;
}

// A console is driven when its screen takes virtual terminal processing (asked for and put back
// at once). Such a screen shows UTF-8, since start_screen sets the code page; one that is not
// driven shows it when its code page already is UTF-8.
TerminalStyle terminal_style() {
  TerminalStyle style;
  HANDLE own = INVALID_HANDLE_VALUE;
  HANDLE screen = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
  for (Handle handle : {1, 2}) {
    HANDLE h = windows::system_handle(handle);
    if (::GetConsoleMode(h, &mode) && !windows::is_console_input(h)) {
      screen = h;
      break;
    }
  }
  if (screen == INVALID_HANDLE_VALUE) {
    own = windows::open_console_screen();
    if (own != INVALID_HANDLE_VALUE && ::GetConsoleMode(own, &mode)) screen = own;
  }
  if (screen != INVALID_HANDLE_VALUE) {
    style.drivable =
        (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
        (::SetConsoleMode(screen, mode | windows::screen_modes) && ::SetConsoleMode(screen, mode));
    style.utf8 = style.drivable || ::GetConsoleOutputCP() == CP_UTF8;
  }
  if (own != INVALID_HANDLE_VALUE) ::CloseHandle(own);
  return style;
}

}  // namespace reframe::platform
