#include "console/keys.h"

namespace reframe {
namespace {

constexpr std::uint8_t esc = 27;

// No key sends a longer sequence; a runaway one ends as a dead key.
constexpr int longest_sequence = 32;

// Modifier bits of the xterm parameter, which is 1 plus their sum.
constexpr int shift = 1;
constexpr int alt = 2;
constexpr int ctrl = 4;
constexpr int meta = 8;

constexpr Key dead{KeyKind::other, 0};

Key kind(KeyKind k) {
  return Key{k, 0};
}

// Shift changes nothing on the editing keys and arrows; Ctrl gives the twin that the PC keyboard
// knows (Ctrl-Left, Ctrl-Home, ...), any other is an extended key without a function.
Key modified(KeyKind plain, int modifiers) {
  if (modifiers & (alt | meta)) return dead;
  if (!(modifiers & ctrl)) return kind(plain);
  switch (plain) {
    case KeyKind::left:
      return kind(KeyKind::ctrl_left);
    case KeyKind::right:
      return kind(KeyKind::ctrl_right);
    case KeyKind::home:
      return kind(KeyKind::ctrl_home);
    case KeyKind::end:
      return kind(KeyKind::ctrl_end);
    case KeyKind::page_down:
      return kind(KeyKind::ctrl_page_down);
    default:
      return dead;
  }
}

// A function key with any modifier is another extended key (Shift-F1 is not F1).
Key function_key(int number, int modifiers) {
  if (modifiers != 0) return dead;
  return Key{KeyKind::function, static_cast<std::uint8_t>(number)};
}

// The xterm modifier parameter (1 or absent: none) as bits; -1 when it is none of them.
int modifier_bits(int parameter) {
  if (parameter <= 1) return 0;
  if (parameter > 16) return -1;
  return parameter - 1;
}

// The keys of CSI n ~ (and of rxvt's n ^, n $, n @): VT220 and the Linux console number the
// editing keys 1 to 6, rxvt sends Home and End as 7 and 8; the function keys skip 16 and 22.
Key numbered_key(int number, int modifiers) {
  switch (number) {
    case 1:
    case 7:
      return modified(KeyKind::home, modifiers);
    case 2:
      return modified(KeyKind::ins, modifiers);
    case 3:
      return modified(KeyKind::del, modifiers);
    case 4:
    case 8:
      return modified(KeyKind::end, modifiers);
    case 5:
      return modified(KeyKind::page_up, modifiers);
    case 6:
      return modified(KeyKind::page_down, modifiers);
    default:
      break;
  }
  if (number >= 11 && number <= 15) return function_key(number - 10, modifiers);
  if (number >= 17 && number <= 21) return function_key(number - 11, modifiers);
  if (number == 23 || number == 24) return function_key(number - 12, modifiers);
  return dead;
}

// Final letters shared by CSI and SS3: arrows, Home, End and (xterm, VT220 PF1 to PF4) F1 to F4.
Key lettered_key(std::uint8_t final_byte, int modifiers) {
  switch (final_byte) {
    case 'A':
      return modified(KeyKind::up, modifiers);
    case 'B':
      return modified(KeyKind::down, modifiers);
    case 'C':
      return modified(KeyKind::right, modifiers);
    case 'D':
      return modified(KeyKind::left, modifiers);
    case 'H':
      return modified(KeyKind::home, modifiers);
    case 'F':
      return modified(KeyKind::end, modifiers);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return function_key(final_byte - 'P' + 1, modifiers);
    default:
      return dead;
  }
}

Key finish_csi(const KeyDecoder& d, std::uint8_t final_byte) {
  const int first = d.count >= 1 ? d.parameters[0] : 0;
  const int second = d.count >= 2 ? d.parameters[1] : 1;
  switch (final_byte) {
    // rxvt marks the modifier in the final byte: ^ Ctrl, $ Shift, @ Ctrl and Shift.
    case '~':
    case '^':
    case '$':
    case '@': {
      if (d.count == 0) return dead;
      int bits = final_byte == '~'   ? modifier_bits(second)
                 : final_byte == '^' ? ctrl
                 : final_byte == '$' ? shift
                                     : ctrl | shift;
      if (bits < 0 || (final_byte != '~' && d.count > 1)) return dead;
      return numbered_key(first, bits);
    }
    // rxvt's Shift with an arrow.
    case 'a':
      return kind(KeyKind::up);
    case 'b':
      return kind(KeyKind::down);
    case 'c':
      return kind(KeyKind::right);
    case 'd':
      return kind(KeyKind::left);
    default: {
      // Letters carry the modifier as the second number after a first of 1 (CSI 1 ; 5 D).
      int bits = modifier_bits(second);
      if (first > 1 || bits < 0) return dead;
      return lettered_key(final_byte, bits);
    }
  }
}

Key finish_ss3(const KeyDecoder& d, std::uint8_t final_byte) {
  // Some terminals put the modifier right after Esc O (Esc O 5 P), others as xterm does.
  const int parameter = d.count == 1 ? d.parameters[0] : d.count >= 2 ? d.parameters[1] : 1;
  const int bits = modifier_bits(parameter);
  if (bits < 0) return dead;
  switch (final_byte) {
    // rxvt's Ctrl with an arrow; only Ctrl-Left and Ctrl-Right have a function.
    case 'a':
    case 'b':
      return dead;
    case 'c':
      return kind(KeyKind::ctrl_right);
    case 'd':
      return kind(KeyKind::ctrl_left);
    default:
      return lettered_key(final_byte, bits);
  }
}

void begin(KeyDecoder& d, KeyState state) {
  d.state = state;
  d.parameters[0] = d.parameters[1] = 0;
  d.count = 0;
  d.unknown = false;
}

std::optional<Key> finish(KeyDecoder& d, Key key) {
  d.state = KeyState::idle;
  return d.unknown ? dead : key;
}

// A byte that no sequence holds ends the sequence as a dead key; an Esc also begins a new one.
std::optional<Key> abandon(KeyDecoder& d, std::uint8_t byte) {
  if (byte == esc) {
    begin(d, KeyState::escape);
    d.length = 1;
  } else {
    d.state = KeyState::idle;
  }
  return dead;
}

// Parameter bytes of CSI and SS3: digits and ";" make the numbers; ":", "<", "=", ">" and "?"
// (sub-parameters, private markers) belong to reports and keyboard protocols never asked for.
void take_parameter(KeyDecoder& d, std::uint8_t byte) {
  if (byte == ';') {
    if (d.count == 0) d.count = 1;
    ++d.count;
  } else if (byte >= '0' && byte <= '9') {
    if (d.count == 0) d.count = 1;
    if (d.count > 2) {
      d.unknown = true;
    } else {
      int& n = d.parameters[d.count - 1];
      // Beyond any key number; the cap keeps the arithmetic bounded.
      if (n < 1000) n = n * 10 + (byte - '0');
    }
  } else {
    d.unknown = true;
  }
  if (d.count > 2) d.unknown = true;
}

}  // namespace

KeyDecoder make_key_decoder(std::uint8_t erase) {
  KeyDecoder d;
  d.erase = erase == 0 ? 127 : erase;
  return d;
}

std::optional<Key> feed_key_byte(KeyDecoder& d, std::uint8_t byte) {
  if (d.state == KeyState::idle) {
    if (byte == esc) {
      begin(d, KeyState::escape);
      d.length = 1;
      return std::nullopt;
    }
    if (byte == d.erase) return Key{KeyKind::byte, 8};
    return Key{KeyKind::byte, byte};
  }

  ++d.length;
  if (d.state == KeyState::escape) {
    switch (byte) {
      case '[':
        begin(d, KeyState::csi);
        return std::nullopt;
      case 'O':
        begin(d, KeyState::ss3);
        return std::nullopt;
      case esc:
        // The first Esc was a key of its own.
        d.length = 1;
        return Key{KeyKind::byte, esc};
      default:
        // Alt with a key: an extended key without a function.
        d.state = KeyState::idle;
        return dead;
    }
  }

  // Inside a sequence only the bytes 32 to 126 may come.
  if (byte < 0x20 || byte > 0x7E) return abandon(d, byte);
  if (d.length > longest_sequence) {
    d.state = KeyState::idle;
    return dead;
  }

  switch (d.state) {
    case KeyState::linux_function:
      d.state = KeyState::idle;
      if (byte >= 'A' && byte <= 'E') return function_key(byte - 'A' + 1, 0);
      return dead;
    case KeyState::csi:
      if (byte == '[' && d.length == 3) {
        d.state = KeyState::linux_function;
        return std::nullopt;
      }
      if (byte >= 0x30 && byte <= 0x3F) {
        take_parameter(d, byte);
        return std::nullopt;
      }
      // rxvt's "$" after the number ends the sequence, though ECMA-48 counts it intermediate.
      if (byte == '$') return finish(d, finish_csi(d, byte));
      if (byte < 0x40) {
        d.unknown = true;  // intermediate bytes: no key sends them
        return std::nullopt;
      }
      return finish(d, finish_csi(d, byte));
    case KeyState::ss3:
      if (byte >= 0x30 && byte <= 0x3F) {
        take_parameter(d, byte);
        return std::nullopt;
      }
      if (byte < 0x40) {
        d.unknown = true;
        return std::nullopt;
      }
      return finish(d, finish_ss3(d, byte));
    default:
      d.state = KeyState::idle;
      return dead;
  }
}

std::optional<Key> key_timeout(KeyDecoder& d) {
  KeyState was = d.state;
  d.state = KeyState::idle;
  switch (was) {
    case KeyState::idle:
      return std::nullopt;
    case KeyState::escape:
      return Key{KeyKind::byte, esc};
    default:
      return dead;
  }
}

}  // namespace reframe
