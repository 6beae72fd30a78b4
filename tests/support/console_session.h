// A random session of console work on a screen model, for the tests that check a renderer's
// bytes against a terminal: a strict model terminal in the unit tests, tmux in the end-to-end
// ones. The caller owns the renderer and the terminal and is told when to render.
#pragma once

#include <functional>
#include <string_view>

#include "console/screen.h"

namespace reframe::testing {

enum class SessionEvent {
  render,  // the console sends the screen here
  report,  // an error report went to the terminal behind the renderer's back
};

/// The bytes that a `report` event stands for: the caller writes them to its terminal itself
/// and makes the renderer forget what the terminal shows.
inline constexpr std::string_view session_report = "\r\nError\r\n";

/// Plays `steps` steps of work on `s`: printable and random bytes, line ends, the control bytes,
/// clears, the function-key line, the cursor shape and the line editor's echo (typing, deleting,
/// erasing, Enter), the same for the same `seed`. `on` is called at each event with the step's
/// number; the session stops early when it returns false.
void play_console_session(Screen& s, unsigned seed, int steps,
                          const std::function<bool(SessionEvent, int step)>& on);

}  // namespace reframe::testing
