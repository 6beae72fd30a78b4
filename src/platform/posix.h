// What the POSIX form of the table shares between its files and its tests: the reasons of the
// system's error numbers, the terminal's modes as a termios record, and how the environment says
// a terminal is to be written.
#pragma once

#include <termios.h>

#include <cstring>

#include "platform/platform.h"

namespace reframe::platform {

/// The reason for a call that failed with `error_number` (an errno value).
Reason reason_for(int error_number);
/// The same for a lock or a reservation: another's lock is a sharing violation, and a file
/// system that cannot make the claim gives not_supported.
Reason claim_reason_for(int error_number);

static_assert(sizeof(struct termios) <= sizeof(TerminalModes::bytes) &&
                  alignof(struct termios) <= alignof(TerminalModes),
              "a termios record must fit in TerminalModes");

/// The termios record that `modes` keeps.
inline struct termios termios_of(const TerminalModes& modes) {
  struct termios t;
  std::memcpy(&t, modes.bytes, sizeof t);
  return t;
}
/// `t` kept as TerminalModes; the bytes past the record are 0.
inline TerminalModes modes_of(const struct termios& t) {
  TerminalModes modes;
  std::memcpy(modes.bytes, &t, sizeof t);
  return modes;
}

/// True when the locale that the first set of LC_ALL, LC_CTYPE and LANG names has the character
/// set UTF-8 (a name such as "C.UTF-8" or "en_US.utf8"). Null or empty values are unset.
bool locale_is_utf8(const char* lc_all, const char* lc_ctype, const char* lang);
/// True for a terminal of kind `term` (the value of TERM) that understands the renderer's
/// escapes: any kind but none, the empty one and "dumb" (an editor's shell buffer, a terminal
/// of unknown kind).
bool drivable_kind(const char* term);

}  // namespace reframe::platform
