/*
 * Turns one key at a time into a change of the line record and a set of effects for the caller to
 * carry out. The key is first mapped to an action, byte keys through a table of their own, and
 * insert mode is switched off where that action calls for it. Only then does edit_key change the
 * line and the position. Whatever adds text goes through put, which alone checks the length limit.
 * Nothing is remembered between calls except what the LineEditor holds.
 */
#include "console/editor.h"

#include <algorithm>
#include <string_view>

namespace reframe {
namespace {

// Both "nothing" actions leave the line alone; they differ only in insert mode, which a function
// key keeps and byte 10 switches off.
enum class Action : std::uint8_t {
  put,
  enter,
  brk,
  backspace,
  del,
  tab,
  left,
  right,
  home,
  end,
  word_left,
  word_right,
  cut_rest,
  erase,
  toggle_insert,
  toggle_function_keys,
  nothing_insert_off,  // Ctrl-J
  nothing,
  beep,
};

// A 27 that arrives as a byte erases the line, so an extended key has to come as its own KeyKind
// and not as the bytes of an escape sequence.
Action action_of_byte(std::uint8_t b) {
  switch (b) {
    case 2:
      return Action::word_left;
    case 3:
      return Action::brk;
    case 5:
      return Action::cut_rest;
    case 6:
      return Action::word_right;
    case 8:
      return Action::backspace;
    case 9:
      return Action::tab;
    case 10:
      return Action::nothing_insert_off;
    case 11:
      return Action::home;
    case 13:
      return Action::enter;
    case 14:
      return Action::end;
    case 18:
      return Action::toggle_insert;
    case 20:
      return Action::toggle_function_keys;
    case 21:
    case 27:
      return Action::erase;
    case 28:
      return Action::right;
    case 29:
      return Action::left;
    case 0:
    case 7:
    case 12:
    case 30:
    case 31:
      return Action::beep;
    default:
      return Action::put;  // 32 to 255 and the control bytes left over
  }
}

// The extended keys act like their control-byte twins.
Action action_of(Key key) {
  switch (key.kind) {
    case KeyKind::byte:
      return action_of_byte(key.byte);
    case KeyKind::del:
      return Action::del;
    case KeyKind::ins:
      return Action::toggle_insert;
    case KeyKind::home:
      return Action::home;
    case KeyKind::end:
      return Action::end;
    case KeyKind::left:
      return Action::left;
    case KeyKind::right:
      return Action::right;
    case KeyKind::ctrl_left:
      return Action::word_left;
    case KeyKind::ctrl_right:
      return Action::word_right;
    case KeyKind::ctrl_end:
      return Action::cut_rest;
    case KeyKind::function:
      return Action::nothing;
    default:
      return Action::beep;  // Up, Down, Ctrl-Home, PgUp, PgDn, Ctrl-PgDn, dead keys
  }
}

// toggle_insert must stay out of this list: with the mode switched off first, the flip would turn
// it on each time.
bool switches_insert_off(Action a) {
  switch (a) {
    case Action::enter:
    case Action::brk:
    case Action::word_left:
    case Action::word_right:
    case Action::cut_rest:
    case Action::home:
    case Action::end:
    case Action::erase:
    case Action::left:
    case Action::right:
    case Action::nothing_insert_off:
      return true;
    default:
      return false;
  }
}

// Plain ASCII ranges, so a byte above 127 separates words whatever the locale or the sign of char.
bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Puts `chars` in at the position as one group; false, with the line unchanged, when the line
// would grow past its limit.
bool put(LineEditor& e, std::string_view chars) {
  std::size_t pos = static_cast<std::size_t>(e.position);
  std::size_t n = chars.size();
  // Overwriting grows the line only by what passes its end: eight blanks at position 8 of a
  // 10-byte line give 16 bytes, inserting them gives 18.
  std::size_t grown = e.insert_mode ? e.line.size() + n : std::max(e.line.size(), pos + n);
  if (grown > static_cast<std::size_t>(max_line_length)) return false;
  if (e.insert_mode) {
    e.line.insert(pos, chars);
  } else {
    // Replaces no more than is left of the line; at its end that is nothing, and the text is
    // appended.
    e.line.replace(pos, std::min(n, e.line.size() - pos), chars);
  }
  e.position += static_cast<int>(n);
  return true;
}

}  // namespace

// Needs a position from 0 to line.size(), and each case leaves it so; string calls and indexing
// here rely on it.
KeyEffect edit_key(LineEditor& e, Key key) {
  KeyEffect effect;
  Action action = action_of(key);
  if (switches_insert_off(action)) e.insert_mode = false;
  // The size before the key acts; a case that changes the line must not use it afterwards as the
  // new size.
  int size = static_cast<int>(e.line.size());
  switch (action) {
    case Action::put: {
      char c = static_cast<char>(key.byte);
      effect.beep = !put(e, std::string_view(&c, 1));
      break;
    }
    case Action::enter:
      effect.end = EditEnd::enter;
      break;
    case Action::brk:
      e.position = size;
      effect.end = EditEnd::brk;
      break;
    case Action::backspace:
      if (e.position > 0) {
        e.line.erase(static_cast<std::size_t>(--e.position), 1);
      } else if (size > 0) {
        // At position 0 the character under the cursor goes instead, and the position stays 0.
        e.line.erase(0, 1);
      }
      break;
    case Action::del:
      if (e.position < size) e.line.erase(static_cast<std::size_t>(e.position), 1);
      break;
    // Position 2 gives six blanks, position 8 gives eight. They go in together or not at all: at
    // 250 the six would make 256 bytes, so the key only beeps.
    case Action::tab:
      // The stops count from the start of the line, not from the screen column.
      effect.beep = !put(e, std::string(static_cast<std::size_t>(8 - e.position % 8), ' '));
      break;
    case Action::left:
      if (e.position > 0) --e.position;
      break;
    case Action::right:
      if (e.position < size) {
        ++e.position;
      } else {
        effect.beep = !put(e, " ");
      }
      break;
    case Action::home:
      e.position = 0;
      break;
    case Action::end:
      e.position = size;
      break;
    case Action::word_left:
      // Separators first, then the word: in "abc  def" position 8 goes to 5, and from there to 0.
      while (e.position > 0 && !is_word_byte(e.line[e.position - 1]))
        --e.position;
      while (e.position > 0 && is_word_byte(e.line[e.position - 1]))
        --e.position;
      break;
    case Action::word_right:
      // The rest of the word, then the separators: in "abc  def" position 0 goes to 5, and then to
      // 8, the end.
      while (e.position < size && is_word_byte(e.line[e.position]))
        ++e.position;
      while (e.position < size && !is_word_byte(e.line[e.position]))
        ++e.position;
      break;
    case Action::cut_rest:
      e.line.erase(static_cast<std::size_t>(e.position));
      break;
    case Action::erase:
      e.line.clear();
      e.position = 0;
      break;
    case Action::toggle_insert:
      e.insert_mode = !e.insert_mode;
      break;
    case Action::toggle_function_keys:
      effect.toggle_function_keys = true;
      break;
    case Action::nothing_insert_off:
    case Action::nothing:
      break;
    case Action::beep:
      effect.beep = true;
      break;
  }
  return effect;
}

void move_to_end(LineEditor& e) {
  e.position = static_cast<int>(e.line.size());
}

}  // namespace reframe
