// Every byte sequence the program sends to a terminal, in one place. They are ECMA-48 control
// functions plus the DEC private modes that every terminal emulator of today understands; the
// renderer builds its output from these alone.
//
//   CR       0x0D              cursor to column 1 of its row (also ends a pending wrap)
//   LF       0x0A              cursor one row down; on the bottom row of the scroll region the
//                              region scrolls up one row instead. Sent only with the cursor in
//                              column 1, so that it means the same whether or not the terminal
//                              adds a CR to it (ONLCR)
//   BS       0x08              cursor one column left
//   BEL      0x07              the beep (sent by the console, never by the renderer)
//   CUP      CSI row ; col H   cursor to row, column (an omitted number is 1)
//   CUU      CSI n A           cursor n rows up (n omitted: 1)
//   CUD      CSI n B           cursor n rows down
//   CUF      CSI n C           cursor n columns right
//   CUB      CSI n D           cursor n columns left
//   EL       CSI K             erase from the cursor to the end of its row
//   EL       CSI 2 K           erase the cursor's whole row
//   ED       CSI 2 J           erase the whole screen; the cursor stays
//   DECSTBM  CSI top ; bot r   scroll region rows top to bot; the cursor goes to the home position
//   DECSTBM  CSI r             scroll region back to the whole screen
//   SGR      CSI m             default attributes (light grey on black, as the attribute 7)
//   DECTCEM  CSI ? 25 h        cursor visible
//   DECSC    ESC 7             save the cursor (sent only by the signal handlers' restore)
//   DECRC    ESC 8             back to the saved cursor
//   DECSCUSR CSI n SP q        cursor shape: 0 the terminal's default, 2 steady block,
//                              4 steady underline, 6 steady bar
//
// Never sent: the alternate screen, bracketed paste, mouse or focus reports, any query (a late
// answer would arrive as typed keys).
#pragma once

#include <string>
#include <string_view>

namespace reframe::escapes {

inline constexpr char carriage_return = '\r';
inline constexpr char line_feed = '\n';
inline constexpr char backspace = '\b';
inline constexpr char bell = '\a';

inline constexpr std::string_view erase_to_end_of_row = "\x1b[K";
inline constexpr std::string_view erase_row = "\x1b[2K";
inline constexpr std::string_view erase_screen = "\x1b[2J";
inline constexpr std::string_view whole_screen_scrolls = "\x1b[r";
inline constexpr std::string_view default_attributes = "\x1b[m";
inline constexpr std::string_view cursor_visible = "\x1b[?25h";
inline constexpr std::string_view save_cursor =
    "\x1b"
    "7";
inline constexpr std::string_view restore_cursor =
    "\x1b"
    "8";

/// DECSCUSR parameters.
inline constexpr int shape_default = 0;
inline constexpr int shape_block = 2;
inline constexpr int shape_underline = 4;
inline constexpr int shape_bar = 6;

/// Decimal digits of a count of 1 to 255 (or more).
inline int digits(int n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

inline void append_number(std::string& out, int n) {
  char buffer[12];
  int i = sizeof buffer;
  do {
    buffer[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  out.append(buffer + i, sizeof buffer - i);
}

/// CUP; the numbers that are 1 are left out.
inline void cursor_position(std::string& out, int row, int column) {
  out += "\x1b[";
  if (row != 1) append_number(out, row);
  if (column != 1) {
    out += ';';
    append_number(out, column);
  }
  out += 'H';
}

/// CUU, CUD, CUF, CUB by `n` (final `A`, `B`, `C`, `D`); a count of 1 is left out.
inline void cursor_relative(std::string& out, int n, char final_byte) {
  out += "\x1b[";
  if (n != 1) append_number(out, n);
  out += final_byte;
}
inline void cursor_up(std::string& out, int n) {
  cursor_relative(out, n, 'A');
}
inline void cursor_down(std::string& out, int n) {
  cursor_relative(out, n, 'B');
}
inline void cursor_forward(std::string& out, int n) {
  cursor_relative(out, n, 'C');
}
inline void cursor_back(std::string& out, int n) {
  cursor_relative(out, n, 'D');
}

/// DECSTBM for rows `top` to `bottom`.
inline void scroll_region(std::string& out, int top, int bottom) {
  out += "\x1b[";
  append_number(out, top);
  out += ';';
  append_number(out, bottom);
  out += 'r';
}

/// DECSCUSR with one of the shape parameters above.
inline void cursor_shape(std::string& out, int shape) {
  out += "\x1b[";
  append_number(out, shape);
  out += " q";
}

}  // namespace reframe::escapes
