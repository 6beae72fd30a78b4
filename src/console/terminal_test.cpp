// The console on a terminal, through the fake platform: what is written to the terminal and in
// how many writes, the keyboard's modes and their restore, and the start-up refusals.
#include "console/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "errors/raise.h"
#include "platform/platform_fake.h"
#include "platform/posix.h"

namespace reframe {
namespace {

using platform::CallKind;
using platform::FakePlatform;

// Standard input and output and the controlling terminal as the fake shows them.
struct Io {
  bool stdin_tty = true;
  bool stdout_tty = true;
  int tty_fd = -1;                  // the controlling terminal, or -1 for none
  std::vector<std::string> bursts;  // what the keyboard sends, each burst in one read
  std::size_t next_burst = 0;
  std::vector<std::string> out;  // each write to standard output
  long long now = 0;             // the clock, in microseconds; it moves only when a test says
  std::vector<std::string> tty;  // each write to the controlling terminal
  struct termios found {};
  std::vector<struct termios> set;  // each set_modes
  bool refuse_set = false;
  bool tty_refuses_size = false;
};

Io io;

long fake_write(int fd, const void* bytes, unsigned long count) {
  std::string text(static_cast<const char*>(bytes), count);
  if (fd == 1) {
    io.out.push_back(text);
  } else if (fd == io.tty_fd) {
    io.tty.push_back(text);
  } else {
    return platform::real_calls().write_file(fd, bytes, count);
  }
  return static_cast<long>(count);
}
long fake_read(int fd, void* buffer, unsigned long count) {
  if (fd != 0) return platform::real_calls().read_file(fd, buffer, count);
  if (io.next_burst == io.bursts.size()) return 0;
  const std::string& burst = io.bursts[io.next_burst++];
  EXPECT_LE(burst.size(), count);
  std::memcpy(buffer, burst.data(), burst.size());
  return static_cast<long>(burst.size());
}
// Bursts come further apart than the wait after an Esc; after the last one the keyboard hangs up.
int fake_wait_readable(int fd, int timeout_ms) {
  if (fd != 0) return 1;
  if (timeout_ms >= 0) return 0;
  return io.next_burst < io.bursts.size() ? 1 : platform::failure(platform::Reason::device_io);
}
int fake_is_terminal(int fd) {
  return (fd == 0 && io.stdin_tty) || (fd == 1 && io.stdout_tty) ? 1 : 0;
}
int fake_get_modes(int, platform::TerminalModes* modes) {
  *modes = platform::modes_of(io.found);
  return 0;
}
int fake_set_modes(int, const platform::TerminalModes* modes) {
  if (io.refuse_set) return platform::failure(platform::Reason::device_io);
  io.set.push_back(platform::termios_of(*modes));
  return 0;
}
int fake_window_size(int fd, int* columns, int* rows) {
  if (fd == io.tty_fd && io.tty_refuses_size) return platform::failure(platform::Reason::other);
  *columns = 80;
  *rows = 25;
  return 0;
}
int fake_open_controlling_terminal() {
  return io.tty_fd >= 0 ? io.tty_fd : platform::failure(platform::Reason::unit_unknown);
}
int fake_discard(int) {
  return 0;
}
long long fake_clock() {
  return io.now;
}

std::string joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const std::string& w : writes)
    all += w;
  return all;
}

class TerminalConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    io = Io{};
    io.found.c_iflag = ICRNL | IXON | BRKINT;
    io.found.c_oflag = OPOST | ONLCR;
    io.found.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    io.found.c_cc[VERASE] = 127;
    io.found.c_cc[VMIN] = 0;
    io.found.c_cc[VTIME] = 3;
    fake.forward.write_file = fake_write;
    fake.forward.read_file = fake_read;
    fake.forward.wait_readable = fake_wait_readable;
    fake.forward.is_terminal = fake_is_terminal;
    fake.forward.get_modes = fake_get_modes;
    fake.forward.set_modes = fake_set_modes;
    fake.forward.window_size = fake_window_size;
    fake.forward.open_controlling_terminal = fake_open_controlling_terminal;
    fake.forward.discard_input = fake_discard;
    fake.forward.clock_us = fake_clock;
  }
  void TearDown() override {
    console_restore();
    if (io.tty_fd >= 0 && fake.count(CallKind::close_file) == 0) ::close(io.tty_fd);
    reset_run_state();
  }

  static void start() {
    char name[] = "reframe";
    char* argv[] = {name, nullptr};
    console_start(platform::command_tail(1, argv, 1));
  }
  // The reply, or "end" when the prompt ended the run.
  static std::string prompt() {
    try {
      return std::string(prompt_line(Text("P")).view());
    } catch (const ProgramEnd&) {
      return "end";
    }
  }

  FakePlatform fake;
};

// A write to the screen sends a frame when 16 ms have passed since the last one, and only then,
// whatever it writes: short lines, lines of several rows that scroll the text area, dots.
TEST_F(TerminalConsole, AFrameGoesOutAtTheFirstWriteOnceOneIsDue) {
  start();
  clear_screen();
  ASSERT_EQ(io.out.size(), 1u) << "the first frame is due at once";
  long long last_frame = io.now;
  for (int i = 0; i < 600; ++i) {
    io.now += 1000 + (i * 7919) % 9000;  // 1 to 10 ms on
    const std::size_t before = io.out.size();
    if (i % 3 == 0) {
      screen_write(Text("."));
    } else {
      screen_write_line(Text(std::string(static_cast<std::size_t>(10 + (i * 37) % 200),
                                         static_cast<char>('a' + i % 26))));
    }
    const bool due = io.now - last_frame >= 16'000;
    ASSERT_EQ(io.out.size(), before + (due ? 1 : 0)) << "write " << i << " at " << io.now;
    if (due) last_frame = io.now;
  }
  EXPECT_GT(io.out.size(), 100u);
  EXPECT_LT(io.out.size(), 300u);
}

// Whatever waits goes out when the screen must be current, however young the last frame is,
// and a frame sent there starts the next 16 ms.
TEST_F(TerminalConsole, WaitsAndEndsSendWhatTheFrameHolds) {
  start();
  clear_screen();
  io.out.clear();
  screen_write_line(Text("held"));
  screen_write(Text("."));
  EXPECT_TRUE(io.out.empty()) << "the clock has not moved: no frame is due";
  console_before_wait();
  ASSERT_EQ(io.out.size(), 1u);
  EXPECT_NE(io.out[0].find("held"), std::string::npos);
  EXPECT_NE(io.out[0].find('.'), std::string::npos);
  console_before_wait();
  console_flush();
  EXPECT_EQ(io.out.size(), 1u) << "nothing waits, nothing is sent";

  io.now = 15'999;
  screen_write_line(Text("still held"));
  EXPECT_EQ(io.out.size(), 1u);
  io.now = 16'000;
  screen_write(Text("."));
  ASSERT_EQ(io.out.size(), 2u) << "due 16 ms after the frame sent before the wait";
  EXPECT_NE(io.out[1].find("still held"), std::string::npos);

  // A beep and the text before it wait in the frame too, in their order; the report and the end
  // send them first.
  io.now += 1;
  screen_write(Text("xy"));
  EXPECT_EQ(io.out.size(), 2u);
  console_report_write("\r\nreport\r\n");
  ASSERT_EQ(io.out.size(), 4u);
  EXPECT_LT(io.out[2].find('x'), io.out[2].find('\a'));
  EXPECT_LT(io.out[2].find('\a'), io.out[2].find('y'));
  EXPECT_EQ(io.out[3], "\r\nreport\r\n");
  screen_write_line(Text("last"));
  console_restore();
  const std::string end = joined(std::vector<std::string>(io.out.begin() + 4, io.out.end()));
  EXPECT_LT(end.find("last"), end.find("\x1b[r")) << "the frame goes out before the restore";
}

TEST_F(TerminalConsole, TypedBurstIsShownInOneWrite) {
  // A pasted reply, and one too long whose excess is refused with a beep for each character.
  const std::string x300(300, 'x');
  struct Case {
    std::string burst;
    std::string reply;
    std::size_t beeps;
  } cases[] = {{"hello world\r", "hello world", 0}, {x300 + "\r", x300.substr(0, 255), 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    io.bursts = {c.burst};
    io.next_burst = 0;
    start();
    clear_screen();
    io.out.clear();
    EXPECT_EQ(prompt(), c.reply);
    console_flush();  // the next wait or the end
    ASSERT_EQ(io.out.size(), 2u) << joined(io.out);
    EXPECT_NE(io.out[0].find("P?"), std::string::npos) << "the prompt before the wait";
    EXPECT_NE(io.out[1].find(c.reply.substr(0, 40)), std::string::npos);
    EXPECT_EQ(static_cast<std::size_t>(std::count(io.out[1].begin(), io.out[1].end(), '\a')),
              c.beeps);
    console_restore();
  }
}

TEST_F(TerminalConsole, KeysOfTheKeyboard) {
  struct Case {
    const char* what;
    std::vector<std::string> bursts;
    std::string reply;
    bool beeps;
  };
  const Case cases[] = {
      {"the erase character is Backspace", {"ab\x7f", "c\r"}, "ac", false},
      {"Left twice, Ins, a character", {"abc\x1b[D\x1b[D\x1b[2~X\r"}, "aXbc", false},
      {"Home in the SS3 form", {"abc\x1bOHX\r"}, "Xbc", false},
      {"a lone Esc after its wait", {"abc", "\x1b", "d\r"}, "d", false},
      {"Ctrl-End with its modifier", {"abcdef\x1b[D\x1b[D\x1b[1;5F\r"}, "abcd", false},
      {"an unknown sequence is a dead key", {"ab\x1b[99~c\r"}, "abc", true},
      {"Up has no function", {"a\x1b[Ab\r"}, "ab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    io.bursts = c.bursts;
    io.next_burst = 0;
    io.out.clear();
    start();
    clear_screen();
    EXPECT_EQ(prompt(), c.reply);
    console_flush();
    EXPECT_EQ(joined(io.out).find('\a') != std::string::npos, c.beeps);
    console_restore();
  }
}

TEST_F(TerminalConsole, KeyboardInRawModeUntilTheRestore) {
  start();
  EXPECT_EQ(fake.count(CallKind::start_screen), 1u);
  EXPECT_EQ(fake.count(CallKind::end_screen), 0u);
  ASSERT_EQ(io.set.size(), 1u);
  const struct termios& raw = io.set[0];
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | BRKINT), 0u);
  EXPECT_EQ(raw.c_oflag, io.found.c_oflag) << "output is left as found";
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);

  console_restore();
  ASSERT_EQ(io.set.size(), 2u);
  EXPECT_EQ(std::memcmp(&io.set[1], &io.found, sizeof io.found), 0) << "modes as found";
  EXPECT_EQ(fake.count(CallKind::end_screen), 1u) << "the screen put back with the modes";
  std::size_t writes = io.out.size();
  console_restore();
  EXPECT_EQ(io.set.size(), 2u);
  EXPECT_EQ(io.out.size(), writes);

  // Standard input redirected: the modes are never touched.
  io = Io{};
  io.stdin_tty = false;
  start();
  console_restore();
  EXPECT_TRUE(io.set.empty());
}

TEST_F(TerminalConsole, RestoreHandsTheTerminalBack) {
  // Insert mode on, then the function-key line shown, then an end while the reply is typed.
  io.bursts = {"a\x1b[2~b\x14"};
  start();
  clear_screen();
  EXPECT_EQ(prompt(), "end");
  std::string during = joined(io.out);
  EXPECT_NE(during.find("\x1b[6 q"), std::string::npos) << "another shape in insert mode";
  EXPECT_NE(during.find("\x1b[25H1"), std::string::npos) << "the function-key line";
  io.out.clear();
  console_restore();
  std::string restore = joined(io.out);
  EXPECT_EQ(io.out.size(), 1u);
  EXPECT_NE(restore.find("\x1b[2K"), std::string::npos) << "the key line blanked";
  EXPECT_NE(restore.find("\x1b[r"), std::string::npos) << "the whole screen scrolls";
  EXPECT_NE(restore.find("\x1b[?25h"), std::string::npos) << "the cursor visible";
  EXPECT_NE(restore.find("\x1b[0 q"), std::string::npos) << "the terminal's own shape";
  for (const char* never : {"\x1b[?1049", "\x1b[?47", "\x1b[?2004", "\x1b[6n"})
    EXPECT_EQ((during + restore).find(never), std::string::npos) << never + 1;
}

TEST_F(TerminalConsole, ControllingTerminalIsTheScreenWhenOutputIsRedirected) {
  io.stdout_tty = false;
  io.tty_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(io.tty_fd, 0);
  io.bursts = {"x\x07y\r"};  // Ctrl-G beeps
  start();
  clear_screen();
  EXPECT_TRUE(io.out.empty()) << "clearing sends nothing to the stream";
  EXPECT_EQ(prompt(), "xy");
  console_flush();
  EXPECT_EQ(joined(io.out), "P? \axy\r\n") << "the beep and the reply in the stream";
  std::string screen = joined(io.tty);
  EXPECT_NE(screen.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(screen.find("xy"), std::string::npos) << "the reply echoed on the screen";
  EXPECT_EQ(screen.find('\a'), std::string::npos);
  EXPECT_EQ(screen.find("P?"), std::string::npos);
  EXPECT_EQ(screen.substr(screen.size() - 2), "\r\n") << "the screen's own line end";
  console_restore();
  EXPECT_EQ(fake.count(CallKind::close_file), 1u);
}

TEST_F(TerminalConsole, StartUpRefusals) {
  struct Case {
    const char* what;
    bool stdin_tty, stdout_tty, controlling, tty_refuses_size, refuse_set;
    bool fails;
  };
  const Case cases[] = {
      {"the controlling terminal refuses its size", false, false, true, true, false, true},
      {"the keyboard refuses raw mode", true, true, false, false, true, true},
      {"no terminal at all", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    io = Io{};
    io.stdin_tty = c.stdin_tty;
    io.stdout_tty = c.stdout_tty;
    io.tty_refuses_size = c.tty_refuses_size;
    io.refuse_set = c.refuse_set;
    if (c.controlling) io.tty_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    fake.clear_record();
    bool failed = false;
    try {
      start();
    } catch (const ProgramEnd&) {
      failed = true;
      EXPECT_EQ(pending_error().cls, ErrorClass::startup);
      EXPECT_EQ(pending_error().number, startup::initialization);
    }
    EXPECT_EQ(failed, c.fails);
    // A screen started is put back, whether the start goes on or fails after it.
    if (c.fails) {
      EXPECT_EQ(fake.count(CallKind::start_screen), 1u);
      EXPECT_EQ(fake.count(CallKind::end_screen), 1u);
    }
    if (c.controlling) {
      EXPECT_EQ(fake.count(CallKind::close_file), c.fails ? 1u : 0u);
    }
    if (!failed) {
      clear_screen();
      screen_write_line(Text("x"));
      console_restore();
      console_flush();
      EXPECT_EQ(joined(io.out), "x\r\n");
      EXPECT_EQ(fake.count(CallKind::end_screen), fake.count(CallKind::start_screen));
    }
    reset_run_state();
  }
}

}  // namespace
}  // namespace reframe
