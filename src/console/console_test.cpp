// The console with standard input and output replaced through the platform table.
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/raise.h"
#include "platform/platform.h"

namespace reframe {
namespace {

struct FakeStdio {
  std::string input;
  std::size_t read_at = 0;
  std::size_t chunk = 4096;  // the most that one read hands back
  bool input_terminal = false;
  bool output_terminal = false;
  bool refuse_modes = false;
  bool refuse_size = false;
  bool refuse_writes = false;
  std::string output;
  int write_calls = 0;
  std::vector<std::size_t> write_sizes;
  std::vector<std::size_t> output_at_read;  // how much had been written when each read came
};

FakeStdio io;

long fake_read(int fd, void* buffer, unsigned long count) {
  if (fd != 0) return platform::real_calls().read_file(fd, buffer, count);
  io.output_at_read.push_back(io.output.size());
  std::size_t n =
      std::min({io.chunk, static_cast<std::size_t>(count), io.input.size() - io.read_at});
  std::memcpy(buffer, io.input.data() + io.read_at, n);
  io.read_at += n;
  return static_cast<long>(n);
}

long fake_write(int fd, const void* buffer, unsigned long count) {
  if (fd != 1) return platform::real_calls().write_file(fd, buffer, count);
  ++io.write_calls;
  io.write_sizes.push_back(count);
  if (io.refuse_writes) return platform::failure(platform::Reason::other);
  io.output.append(static_cast<const char*>(buffer), count);
  return static_cast<long>(count);
}

int fake_is_terminal(int fd) {
  return (fd == 0 && io.input_terminal) || (fd == 1 && io.output_terminal) ? 1 : 0;
}
int fake_get_modes(int, platform::TerminalModes*) {
  return io.refuse_modes ? platform::failure(platform::Reason::other) : 0;
}
int fake_window_size(int, int* columns, int* rows) {
  if (io.refuse_size) return platform::failure(platform::Reason::other);
  *columns = 80;
  *rows = 25;
  return 0;
}
int fake_wait_readable(int, int) {
  return 1;
}
int fake_discard_input(int) {
  return 0;
}
// The terminal this test runs in is never touched.
int fake_set_modes(int, const platform::TerminalModes*) {
  return 0;
}
int no_controlling_terminal() {
  return platform::failure(platform::Reason::unit_unknown);
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    io = FakeStdio{};
    platform::Calls table = platform::real_calls();
    table.read_file = fake_read;
    table.write_file = fake_write;
    table.is_terminal = fake_is_terminal;
    table.get_modes = fake_get_modes;
    table.window_size = fake_window_size;
    table.wait_readable = fake_wait_readable;
    table.discard_input = fake_discard_input;
    table.set_modes = fake_set_modes;
    table.open_controlling_terminal = no_controlling_terminal;
    platform::use_calls(table);
  }
  void TearDown() override {
    platform::restore_real_calls();
    reset_run_state();
  }

  static void start(std::vector<std::string> args = {}) {
    std::vector<char*> argv{const_cast<char*>("reframe")};
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    console_start(platform::command_tail(static_cast<int>(argv.size()) - 1, argv.data(), 1));
  }

  // The prompt's reply, or the end it raised.
  static std::string prompt(std::string_view prompt_text = "P") {
    return std::string(prompt_line(Text(prompt_text)).view());
  }
  static EndKind prompt_end() {
    try {
      prompt();
    } catch (const ProgramEnd& end) {
      return end.kind;
    }
    return EndKind::normal;
  }
};

TEST_F(Console, RedirectedFlagsComeFromTheTerminalTest) {
  for (bool in : {false, true}) {
    for (bool out : {false, true}) {
      io.input_terminal = in;
      io.output_terminal = out;
      start();
      EXPECT_EQ(input_redirected(), !in);
      EXPECT_EQ(output_redirected(), !out);
    }
  }
}

// The environment variable `name` set to `value` (null: unset) while the object lives.
class Setting {
 public:
  Setting(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Setting() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A terminal that cannot be driven gets the stream with every byte that would act on it as its
// glyph, many times a buffer's worth; a file or a pipe gets the bytes as they are.
TEST_F(Console, PlainTerminalGetsGlyphsWhereAFileGetsTheBytes) {
  Setting term("TERM", "dumb");
  std::string line(30'000, '\x1b');
  line += "\a\t\x9b A";
  for (const char* locale : {"C.UTF-8", "C"}) {
    Setting all("LC_ALL", locale);
    for (bool terminal : {true, false}) {
      SCOPED_TRACE(std::string(locale) + (terminal ? " terminal" : " file"));
      io = FakeStdio{};
      io.output_terminal = terminal;
      start();
      for (int i = 0; i < 5; ++i)
        screen_write_line(Text(line));
      console_flush();
      std::string want_line = line;
      if (terminal) {
        bool utf8 = std::string_view(locale) != "C";
        want_line = "";
        for (int i = 0; i < 30'000; ++i)
          want_line += utf8 ? "\u2190" : "?";
        want_line += utf8 ? "\a\t\u00a2 A" : "\a\t? A";
      }
      std::string want;
      for (int i = 0; i < 5; ++i)
        want += want_line + "\r\n";
      EXPECT_TRUE(io.output == want) << io.output.size() << " bytes, " << want.size() << " meant";
    }
  }
}

TEST_F(Console, TerminalThatRefusesFailsTheStartUp) {
  struct Setting {
    bool input_terminal, output_terminal, refuse_modes, refuse_size;
  };
  for (Setting s : {Setting{false, true, true, false}, Setting{true, false, false, true},
                    Setting{true, true, true, true}}) {
    io.input_terminal = s.input_terminal;
    io.output_terminal = s.output_terminal;
    io.refuse_modes = s.refuse_modes;
    io.refuse_size = s.refuse_size;
    EXPECT_THROW(start(), ProgramEnd);
    EXPECT_EQ(pending_error().cls, ErrorClass::startup);
    EXPECT_EQ(pending_error().number, startup::initialization);
    reset_run_state();
  }
  // Redirected handles are not asked.
  io = FakeStdio{};
  io.refuse_modes = io.refuse_size = true;
  EXPECT_NO_THROW(start());
}

TEST_F(Console, CommandTailJoinsTheArguments) {
  start({"  abc", "def  "});
  EXPECT_EQ(command_tail().view(), "ABC DEF  ");
  EXPECT_EQ(command_tail().view(), "ABC DEF  ");
  start({"", "", "shop"});
  EXPECT_EQ(command_tail().view(), "SHOP");
  start({" ", " "});
  EXPECT_EQ(command_tail().view(), "");
  start();
  EXPECT_EQ(command_tail().view(), "");
}

TEST_F(Console, LineFitOnTheStream) {
  start();
  for (int i = 0; i < 161; ++i)
    screen_write(Text("."));
  screen_write_line(Text());
  console_flush();
  EXPECT_EQ(io.output, std::string(80, '.') + "\r\n" + std::string(80, '.') + "\r\n.\r\n");
  EXPECT_EQ(io.write_calls, 1);

  struct Case {
    const char* what;
    std::string before;  // written first, with screen_write
    std::string text;
    bool line;
    std::string bytes;
  };
  const std::string s77(77, 's'), s78(78, 's'), s256(256, 's');
  const Case cases[] = {
      {"fits to the last column", "abc", s77, false, "abc" + s77},
      {"one more starts a new row", "abc", s78, false, "abc\r\n" + s78},
      {"256 bytes at column 1", "", s256, false, s256},
      {"256 bytes after text", "a", s256, true, "a\r\n" + s256 + "\r\n"},
      {"an empty write", "abc", "", false, "abc"},
      {"an empty line", "abc", "", true, "abc\r\n"},
      {"line ends and a tab", "", "a\nb\rc\td", true, "a\r\nb\r\nc\td\r\n"},
      {"after a line end in the text", "a\n", s78 + "ss", false, "a\r\n" + s78 + "ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    io.output.clear();
    screen_write(Text(c.before));
    if (c.line) {
      screen_write_line(Text(c.text));
    } else {
      screen_write(Text(c.text));
    }
    console_flush();
    EXPECT_EQ(io.output, c.bytes);
  }
}

// Texts written after others on the stream: a line that follows a part of a row fits or starts a
// fresh row, as a first write would.
TEST_F(Console, LineFitAfterEarlierWrites) {
  const std::string s78(78, 's'), s79(79, 's');
  start();
  screen_write_line(Text("first"));
  screen_write(Text("ab"));
  screen_write_line(Text("cd"));
  screen_write(Text("ab"));
  screen_write_line(Text(s79));
  screen_write(Text("ab"));
  screen_write(Text(s79));
  screen_write_line(Text(s78));
  screen_write(Text("ab"));
  screen_write_line(Text("c\td"));
  screen_write_line(Text("e"));
  console_flush();
  EXPECT_EQ(io.output, "first\r\nabcd\r\nab\r\n" + s79 + "\r\nab\r\n" + s79 + "\r\n" + s78 +
                           "\r\nabc\td\r\ne\r\n");
}

// Redirected output goes out each time 64 KiB or more wait, and only then: the same hand-overs
// whatever the lengths of the lines, the longest text included, so that a full disk shared with
// the outputs takes the same bytes. The line end before a line that starts a fresh row is handed
// over on its own when it fills the buffer.
TEST_F(Console, HandedOverAt64KiB) {
  start();
  std::string want;
  std::vector<std::size_t> sizes;
  std::size_t pending = 0;
  auto line = [&](std::string bytes) {
    screen_write_line(Text(bytes));
    want += bytes + "\r\n";
    pending += bytes.size() + 2;
    if (pending >= 65536) sizes.push_back(std::exchange(pending, 0));
  };
  // Lines until `waiting` bytes wait.
  auto fill = [&](std::size_t waiting) {
    while (pending + 2 > waiting)
      line("");
    while (waiting - pending - 2 > 32767)
      line(std::string(30000, 'f'));
    line(std::string(waiting - pending - 2, 'f'));
  };
  for (int i = 0; i < 5000; ++i)
    line(std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)));
  fill(65536);
  for (int i = 0; i < 3; ++i)
    line(std::string(32767, 'L'));
  fill(65535);
  line(std::string(32767, 'L'));
  fill(65532);
  screen_write(Text("abc"));  // 65,535 bytes wait, at column 4
  screen_write_line(Text(std::string(78, 'x')));
  want += "abc\r\n" + std::string(78, 'x') + "\r\n";
  sizes.push_back(65537);  // the line end before the fresh row, alone
  pending = 80;
  console_flush();
  sizes.push_back(pending);
  EXPECT_EQ(io.write_sizes, sizes);
  EXPECT_TRUE(io.output == want);
}

TEST_F(Console, OutputOnTheTerminalNeverReachesTheStream) {
  io.output_terminal = true;
  io.input = "x\r";
  start();
  clear_screen();
  screen_write_line(Text("abc"));
  EXPECT_EQ(prompt(), "x");
  console_restore();
  // Standard output is the screen: what reached it was drawn, not streamed.
  EXPECT_EQ(io.output.rfind("\x1b[", 0), 0u) << io.output;
  EXPECT_EQ(io.output.find("abc\r\nP? x\r\n"), std::string::npos) << io.output;
}

TEST_F(Console, ClearScreenWritesNothingToTheStream) {
  start();
  screen_write(Text("a"));
  clear_screen();
  screen_write(Text("b"));
  console_flush();
  EXPECT_EQ(io.output, "ab");
}

TEST_F(Console, PromptOnRedirectedStreams) {
  struct Case {
    const char* what;
    std::string input;
    std::string reply;
    std::string bytes;
  };
  const std::string x255(255, 'x');
  const Case cases[] = {
      {"a reply", "  Shop \r", "Shop", "P?   Shop \r\n"},
      {"byte 10 is ignored", "a\nb\r\n", "ab", "P? ab\r\n"},
      {"edited",
       "abc\b\x1b"
       "de\x1dX\r",
       "dX", "P? dX\r\n"},
      {"refused characters beep", x255 + "yz\r", x255, "P? \a\a" + x255 + "\r\n"},
      {"dead key", "a\x07\r", "a", "P? \aa\r\n"},
      {"redo from start", "a,b\r\"c\"d\rx\r", "x",
       "P? a,b\r\n\r\nRedo from start\r\nP? \"c\"d\r\n\r\nRedo from start\r\nP? x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      io = FakeStdio{};
      io.input = c.input;
      io.chunk = chunk;
      start();
      EXPECT_EQ(prompt(), c.reply);
      console_flush();
      EXPECT_EQ(io.output, c.bytes);
    }
  }
}

TEST_F(Console, PromptIsFlushedBeforeEachWait) {
  io.input = "x\r";
  io.chunk = 1;
  start();
  screen_write(Text("..."));
  prompt();
  ASSERT_EQ(io.output_at_read.size(), 2u);
  EXPECT_EQ(io.output_at_read[0], std::string("...P? ").size());
  EXPECT_EQ(io.output_at_read[1], io.output_at_read[0]);
}

TEST_F(Console, BreakKeyWritesNothingOfThePartialReply) {
  io.input =
      "ab\x07"
      "c\x03"
      "def\r";
  start();
  EXPECT_EQ(prompt_end(), EndKind::brk);
  EXPECT_TRUE(pending_error().is_break);
  // Flushed already, so that the break text follows at once.
  EXPECT_EQ(io.output, "P? \a");
  console_report_write("*Break*");
  EXPECT_EQ(io.output, "P? \a*Break*");
}

TEST_F(Console, EndOfInputBeforeEnterIsError62) {
  for (std::string input : {"", "abc", "abc\n\n"}) {
    io = FakeStdio{};
    io.input = input;
    start();
    EXPECT_EQ(prompt_end(), EndKind::error);
    EXPECT_EQ(pending_error().number, err::input_past_end);
    console_abandon_input();
    console_report_write("\r\nreport\r\n");
    EXPECT_EQ(io.output, "P? \r\nreport\r\n");
  }
}

// Standard output refuses the prompt, sent before the wait for the reply; the program goes on,
// and what it writes once standard output takes bytes again arrives whole, the refused bytes
// neither sent again nor holding back the rest.
TEST_F(Console, FailingWritesAreIgnored) {
  io.refuse_writes = true;
  io.input = "a,b\rx\r";
  start();
  EXPECT_EQ(prompt(), "x");
  EXPECT_GT(io.write_calls, 0);
  io.refuse_writes = false;
  screen_write_line(Text("abc"));
  console_report_write("report");
  console_restore();
  console_restore();
  EXPECT_EQ(io.output, "a,b\r\n\r\nRedo from start\r\nP? x\r\nabc\r\nreport");
}

TEST_F(Console, BufferedUntilAnEnd) {
  start();
  for (int i = 0; i < 1000; ++i)
    screen_write_line(Text("0123456789"));
  EXPECT_LT(io.write_calls, 10);
  console_restore();
  EXPECT_EQ(io.output.size(), 12000u);
  console_restore();
  EXPECT_EQ(io.output.size(), 12000u);
}

}  // namespace
}  // namespace reframe
