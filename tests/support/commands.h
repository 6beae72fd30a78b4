// Commands, screen texts and waits shared by the tests that run reframe in tmux.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/tmux.h"

namespace reframe::testing {

/// Row 25 of an 80-column screen while the function-key line is shown.
inline const std::string function_key_line =
    "1       2       3       4       5       6       7       8       9       10";

/// The reframe under test with these arguments, as a tmux command.
inline std::vector<std::string> reframe(const std::vector<std::string>& args = {}) {
  std::vector<std::string> command{REFRAME_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

/// The command after the screen has been filled with other output, which the run must clear.
inline std::vector<std::string> on_a_full_screen(const std::vector<std::string>& command) {
  std::vector<std::string> shell{"sh", "-c", "seq 1 30; exec \"$@\"", "sh"};
  shell.insert(shell.end(), command.begin(), command.end());
  return shell;
}

/// True while the command waits for a key: it sits in poll, nowhere else. (reframe.exe under Wine
/// waits for the wineserver's answer, which comes with the key, on a pipe.)
inline bool waits_for_a_key(Tmux& tmux) {
  int pid = tmux.command_pid();
  if (pid == 0) return false;
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  wchan >> where;
#ifdef REFRAME_TESTED_UNDER_WINE
  if (where.find("pipe_read") != std::string::npos) return true;
#endif
  return where.find("poll") != std::string::npos;
}

}  // namespace reframe::testing
