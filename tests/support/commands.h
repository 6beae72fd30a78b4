// Commands, screen texts and waits shared by the tests that run reframe in tmux.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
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

/// Where the command's process waits in the kernel, or "" while it runs.
inline std::string wait_channel(int pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  wchan >> where;
  return where;
}

/// True while the command waits for a key: it sits in poll, nowhere else.
inline bool waits_for_a_key(Tmux& tmux) {
  int pid = tmux.command_pid();
  if (pid == 0) return false;
#ifdef REFRAME_TESTED_UNDER_WINE
  // reframe.exe under Wine waits on a pipe for the wineserver's answer, which brings the key,
  // and so for a moment at each of its calls: it waits for a key when it stays there.
  for (int i = 0; i < 20; ++i) {
    if (wait_channel(pid).find("pipe_read") == std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
#else
  return wait_channel(pid).find("poll") != std::string::npos;
#endif
}

}  // namespace reframe::testing
