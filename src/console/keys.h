// The keyboard decoder: turns the bytes a terminal sends into keys, one byte at a time, with an
// explicit timeout for the lone Esc. It knows the sequences of xterm, VT220, rxvt, tmux and the
// Linux console for the editing keys, the arrows and F1 to F12 (CSI and SS3 forms, with
// modifiers). Plain data plus functions, testable without a terminal.
#pragma once

#include <cstdint>
#include <optional>

#include "console/key.h"

namespace reframe {

/// How long to wait after an Esc (or a half sequence) before calling `key_timeout`: a terminal
/// sends the bytes of one key together, a person cannot type Esc and `[` this fast.
inline constexpr int key_timeout_ms = 50;

enum class KeyState : std::uint8_t {
  idle,            // between keys
  escape,          // after Esc
  csi,             // after Esc [, reading parameters up to the final byte
  linux_function,  // after Esc [ [: the Linux console's F1 to F5 follow as A to E
  ss3,             // after Esc O, reading (rare) parameters up to the final byte
};

struct KeyDecoder {
  std::uint8_t erase = 127;  // the terminal's erase character: the Backspace key
  KeyState state = KeyState::idle;
  int parameters[2] = {};  // the first two numbers of a sequence
  int count = 0;           // numbers begun so far
  int length = 0;          // bytes of the sequence so far, Esc included
  bool unknown = false;    // a byte no key sends: the sequence is a dead key
};

/// A decoder for a terminal whose erase character (as its modes say) is `erase`; 0 (disabled)
/// counts as 127, the erase character of most terminals.
KeyDecoder make_key_decoder(std::uint8_t erase);
/// Takes the next byte; a key when it completes one.
std::optional<Key> feed_key_byte(KeyDecoder& d, std::uint8_t byte);
/// No byte came for `key_timeout_ms`: a lone Esc is the Esc key (byte 27), a half sequence a dead
/// key. Nothing when the decoder is idle. The decoder is idle afterwards.
std::optional<Key> key_timeout(KeyDecoder& d);
/// True while a sequence is begun: the caller waits `key_timeout_ms` for more, not forever.
inline bool key_pending(const KeyDecoder& d) {
  return d.state != KeyState::idle;
}

}  // namespace reframe
