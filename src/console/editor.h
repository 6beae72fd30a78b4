// The line editor of the prompt as a plain record and the one function that feeds it a key. It
// does not know where keys come from or where the line is shown: the console reads the keys and
// carries out the effects.
#pragma once

#include <cstdint>
#include <string>

#include "console/key.h"

namespace reframe {

/// The longest reply line.
inline constexpr int max_line_length = 255;

struct LineEditor {
  std::string line;          // at most max_line_length bytes
  int position = 0;          // 0 to line.size(): where the next character goes
  bool insert_mode = false;  // false: typed characters overwrite
};

enum class EditEnd : std::uint8_t { none, enter, brk };

/// What a key asks of the console besides the change of the line.
struct KeyEffect {
  EditEnd end = EditEnd::none;
  bool beep = false;
  bool toggle_function_keys = false;
};

/// Applies one key to the editor.
KeyEffect edit_key(LineEditor& editor, Key key);
/// Puts the position at the end of the line, as an end of input does.
void move_to_end(LineEditor& editor);

}  // namespace reframe
