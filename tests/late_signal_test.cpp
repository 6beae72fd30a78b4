// A terminating signal that arrives while the program is already ending, in this process on a
// fake platform: the signal comes during the close of an output channel, after the run has
// decided how to end, and must still end the process by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/console.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "platform/platform.h"
#include "platform/platform_fake.h"
#include "program/ends.h"
#include "support/in_process.h"
#include "support/run.h"
#include "text/text.h"

namespace reframe {
namespace {

using reframe::testing::no_controlling_terminal;
using reframe::testing::no_discard;

using platform::FakePlatform;

// The signal that the next close of a file (not a standard handle) brings, or 0.
int signal_at_close = 0;
// The one descriptor that claims to be a terminal, or -1.
int terminal_fd = -1;

int close_then_signal(int fd) {
  int r = platform::real_calls().close_file(fd);
  if (fd > 2 && signal_at_close != 0) {
    kill(getpid(), signal_at_close);
    signal_at_close = 0;
  }
  return r;
}
// Standard output onto standard error, where a death test can see it.
long onto_stderr(int fd, const void* bytes, unsigned long count) {
  return platform::real_calls().write_file(fd == 1 ? 2 : fd, bytes, count);
}
int is_terminal(int fd) {
  return fd == terminal_fd ? 1 : 0;
}
int accept_modes(int, platform::TerminalModes* modes) {
  *modes = {};
  return 0;
}
int leave_modes(int, const platform::TerminalModes*) {
  return 0;
}
int size_80_by_25(int, int* columns, int* rows) {
  *columns = 80;
  *rows = 25;
  return 0;
}

// Runs `body` as the program does, the signals taken over first, with SIGTERM coming at the
// first close of a file; what would go to standard output goes to standard error.
[[noreturn]] void run_with_signal_at_close(const testing::TempDir& dir, void (*body)()) {
  if (chdir(dir.path().c_str()) != 0) std::_Exit(2);
  FakePlatform fake;
  fake.forward.write_file = onto_stderr;
  fake.forward.close_file = close_then_signal;
  fake.forward.is_terminal = is_terminal;
  fake.forward.get_modes = accept_modes;
  fake.forward.set_modes = leave_modes;
  fake.forward.window_size = size_80_by_25;
  fake.forward.discard_input = no_discard;
  fake.forward.open_controlling_terminal = no_controlling_terminal;
  signal_at_close = SIGTERM;
  static void (*chosen)() = nullptr;
  chosen = body;
  reset_run_state();
  char name[] = "reframe";
  char* argv[] = {name, nullptr};
  run_to_the_end(
      +[](int argc, char** argv) {
        platform::take_over_signals();
        console_start(platform::command_tail(argc, argv, 1));
        mark_running();
        open_channel(Text("o"), 2, Text("OUT.TXT"), -1);
        write_line(2, Text("kept"));
        chosen();
      },
      1, argv);
  std::_Exit(3);  // the program ended by a status instead
}

// The normal end closes every channel itself; the signal comes during that close.
TEST(LateSignal, DuringTheCloseOfTheNormalEnd) {
  testing::TempDir dir;
  EXPECT_EXIT(run_with_signal_at_close(dir,
                                       [] {
                                         close_all();
                                         raise_normal_end();
                                       }),
              ::testing::KilledBySignal(SIGTERM), "^$");
  EXPECT_EQ(dir.read("OUT.TXT"), "kept\r\n");
}

// An error with standard input redirected and the screen on standard output: the shutdown
// closes the channels and, with no keyboard, skips the pause; the signal comes during the close.
TEST(LateSignal, DuringTheShutdownWithRedirectedInput) {
  testing::TempDir dir;
  terminal_fd = 1;
  EXPECT_EXIT(run_with_signal_at_close(dir, [] { raise_error(err::device_io_error); }),
              ::testing::KilledBySignal(SIGTERM), "Device I/O error");
  terminal_fd = -1;
  EXPECT_EQ(dir.read("OUT.TXT"), "kept\r\n");
}

}  // namespace
}  // namespace reframe
