// No terminal: the screen operations do nothing, the screen is 80 columns wide, and there is no
// keyboard to read.
#include "console/terminal.h"

namespace reframe {

bool terminal_start(bool, bool) {
  return true;
}
int terminal_columns() {
  return 80;
}
int terminal_cursor_column() {
  return 1;
}
void terminal_clear() {}
void terminal_write(std::string_view) {}
void terminal_begin_line() {}
void terminal_show_line(std::string_view, int) {}
void terminal_toggle_function_keys() {}
bool terminal_read_key(Key*) {
  return false;
}
void terminal_discard_keys() {}
void terminal_after_report(std::string_view) {}
void terminal_flush() {}
void terminal_restore() {}

}  // namespace reframe
