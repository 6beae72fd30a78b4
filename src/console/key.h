// One key as the line editor sees it: a byte (from redirected input, or a plain key of the
// keyboard) or one of the keyboard's extended keys.
#pragma once

#include <cstdint>

namespace reframe {

enum class KeyKind : std::uint8_t {
  byte,  // `byte` holds it: printable characters, Enter (13), the break key (3), Ctrl-letters
  del,
  ins,
  home,
  end,
  left,
  right,
  up,
  down,
  ctrl_left,
  ctrl_right,
  ctrl_home,
  ctrl_end,
  page_up,
  page_down,
  ctrl_page_down,
  function,  // F1 to F12: `byte` holds the number
  other,     // any other extended key, or a sequence the decoder does not know: a dead key
};

struct Key {
  KeyKind kind = KeyKind::byte;
  std::uint8_t byte = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

}  // namespace reframe
