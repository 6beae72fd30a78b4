/*
 * Drives a screen model through repeatable random work. Each step draws 0 to 99 and picks its
 * action by rising limits: 0 to 44 puts a letter, 68 to 99 goes to the line editor. The edited
 * line, its echo and the editing flag outlive a step, so other output can land in the middle of an
 * edit.
 */
#include "support/console_session.h"

#include <random>
#include <string>

namespace reframe::testing {

void play_console_session(Screen& s, unsigned seed, int steps,
                          const std::function<bool(SessionEvent, int step)>& on) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::string line;
  LineEcho echo;
  bool editing = false;
  for (int step = 0; step < steps; ++step) {
    int what = pick(100);
    if (what < 45) {
      (void)screen_put(s, static_cast<std::uint8_t>('a' + pick(26)));
    } else if (what < 50) {
      (void)screen_put(s, static_cast<std::uint8_t>(pick(256)));
    } else if (what < 57) {
      (void)screen_put(s, '\r');
    } else if (what < 60) {
      static const std::uint8_t controls[] = {9, 11, 12, 28, 29, 30, 31};
      (void)screen_put(s, controls[pick(7)]);
    } else if (what < 61) {
      screen_clear(s);
    } else if (what < 64) {
      screen_set_key_line(s, !s.key_line);
    } else if (what < 66) {
      s.cursor_shape = static_cast<CursorShape>(pick(4));
    } else if (what < 68) {
      if (!on(SessionEvent::report, step)) return;
    } else {
      // The line editor: type, delete, erase the line, Enter.
      if (!editing) {
        echo = screen_begin_line(s);
        line.clear();
        editing = true;
      }
      // A full line turns an insertion into a deletion, and an empty line turns a deletion into
      // clearing.
      int edit = pick(10);
      if (edit < 6 && line.size() < 255) {
        line.insert(
            static_cast<std::size_t>(pick(static_cast<int>(line.size()) + 1)),
            std::string(static_cast<std::size_t>(1 + pick(3)), static_cast<char>(pick(256))));
        // An insertion adds one to three characters, so a line of 254 can reach 257 before this
        // cut.
        if (line.size() > 255) line.resize(255);
      } else if (edit < 8 && !line.empty()) {
        line.erase(static_cast<std::size_t>(pick(static_cast<int>(line.size()))), 1);
      } else if (edit < 9) {
        line.clear();
      } else {
        // Enter keeps the text for one last echo below; the next editor step begins a new echo
        // with an empty line.
        editing = false;
      }
      screen_show_line(s, echo, line, pick(static_cast<int>(line.size()) + 1));
    }
    if (pick(3) == 0 && !on(SessionEvent::render, step)) return;
  }
}

}  // namespace reframe::testing
