// The keyboard's modes and the terminal's style, as a POSIX terminal has them.
#include <termios.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix.h"

namespace reframe::platform {
namespace {

bool set(const char* value) {
  return value != nullptr && *value != '\0';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// The first value that is neither null nor empty decides alone; a later one is not consulted even
// when the first names no codeset.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* name = set(lc_all) ? lc_all : set(lc_ctype) ? lc_ctype : set(lang) ? lang : "";
  // language_territory.codeset@modifier; the codeset alone (as in "UTF-8") is taken as well.
  std::string_view locale(name);
  std::size_t dot = locale.find('.');
  // With no dot the whole name stands in, so "UTF-8" passes, while "de_DE@euro" is cut to "de_DE"
  // and fails.
  std::string_view codeset = dot == std::string_view::npos ? locale : locale.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  std::string folded;
  for (char c : codeset)
    if (c != '-') folded += lower(c);
  return folded == "utf8";
}

bool drivable_kind(const char* term) {
  return set(term) && std::strcmp(term, "dumb") != 0;
}

// Only computes the modes, applying nothing. Output flags stay as found.
TerminalModes keyboard_modes(const TerminalModes& found) {
  struct termios m = termios_of(found);
  // With ICRNL, INLCR and IGNCR off, CR and LF arrive as typed; with IXON off, so do Ctrl-S and
  // Ctrl-Q.
  m.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                                      ICRNL | IXON | IXOFF);
  m.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // With ICANON off, a read waits for one byte and no timer cuts it short. Some systems keep VEOF
  // and VEOL in these slots, so both must be set.
  m.c_cc[VMIN] = 1;
  m.c_cc[VTIME] = 0;
  TerminalModes raw = found;
  std::memcpy(raw.bytes, &m, sizeof m);
  return raw;
}

std::uint8_t erase_byte(const TerminalModes& found) {
  return static_cast<std::uint8_t>(termios_of(found).c_cc[VERASE]);
}

TerminalStyle terminal_style() {
  return {drivable_kind(std::getenv("TERM")),
          locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"))};
}

}  // namespace reframe::platform
