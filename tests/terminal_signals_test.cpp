// Signals into the real program on a real terminal (tmux): every terminating signal hands the
// terminal back at the prompt and in the middle of a run, a stop and a continue leave a working
// prompt, a resize is followed to the end, and a terminal that cannot be driven gets the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/commands.h"
#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::string>;

const std::string prompt = "Enter filename (No Extension) ?";

std::string shop_source() {
  return reframe::testing::example_source();
}

// Many FILE structures: a run long enough to be caught in the middle.
std::string long_source() {
  std::string s = "  PROGRAM\r\n  MAP\r\n  END\r\n\r\n";
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i);
    s += "A" + n + "                 FILE,DRIVER('Clarion'),PRE(A" + n + ")\r\n";
    s += "             X" + n + "  LONG\r\n             END\r\n";
  }
  return s;
}

bool is_prefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0;
}

// The only child of process `pid`, or 0.
int child_of(int pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  int child = 0;
  children >> child;
  return child;
}

bool asleep(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  stat >> id >> name >> state;
  return state == "S";
}

class TerminalSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program that ended early shows as a failed write to its source, not as the end of
    // the test.
    signal(SIGPIPE, SIG_IGN);
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    options.directory = dir.path();
  }
  void TearDown() override {
    if (writer >= 0) close(writer);
  }

  // The clean run's outputs for `source` named `name`.
  void clean_run(const std::string& name, const std::string& source) {
    TempDir clean;
    clean.write(name + ".clw", source);
    RunOptions run;
    run.args = {name};
    ASSERT_EQ(run_reframe(clean.path(), run).status, 0);
    clean_fil = *clean.read(name + ".fil");
    clean_bat = *clean.read("update_.bat");
  }

  // `name`.clw is a FIFO; once the command opened it, it gets `part` bytes and waits for more.
  void feed_fifo_source(Tmux& tmux, const std::string& name, const std::string& part) {
    writer = open(dir.file(name + ".clw").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ASSERT_TRUE(Tmux::wait_until([&] {
      int pid = tmux.command_pid();
      return pid != 0 && asleep(pid);
    }));
    std::this_thread::sleep_for(50ms);
  }

  static void expect_handed_back(Tmux& tmux, int rows = 25) {
    EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
    EXPECT_EQ(tmux.display("#{scroll_region_upper} #{scroll_region_lower} #{cursor_flag}"),
              "0 " + std::to_string(rows - 1) + " 1");
  }

  TempDir dir;
  TmuxOptions options;
  std::string clean_fil;
  std::string clean_bat;
  int writer = -1;
};

struct SignalCase {
  int signal;
  bool at_the_prompt;
};

std::string case_name(const ::testing::TestParamInfo<SignalCase>& info) {
  const int s = info.param.signal;
  std::string name = s >= SIGRTMIN ? "RTMIN" + std::to_string(s - SIGRTMIN) : sigabbrev_np(s);
  return name + (info.param.at_the_prompt ? "AtThePrompt" : "InARun");
}

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << strsignal(c.signal) << (c.at_the_prompt ? " at the prompt" : " in a run");
}

class EverySignal : public TerminalSignals, public ::testing::WithParamInterface<SignalCase> {};

// The terminal as found, whatever the terminating signal; the outputs a part of a clean run's.
// At the prompt the function-key line is shown and insert mode on; the faults leave the cursor
// where it stood.
TEST_P(EverySignal, HandsTheTerminalBack) {
  const SignalCase c = GetParam();
  const bool fault = c.signal == SIGSEGV || c.signal == SIGBUS || c.signal == SIGFPE ||
                     c.signal == SIGILL || c.signal == SIGABRT || c.signal == SIGTRAP ||
                     c.signal == SIGSYS;
  const std::string source = long_source();
  if (!c.at_the_prompt) {
    clean_run("BIG", source);
    ASSERT_EQ(mkfifo(dir.file("BIG.clw").c_str(), 0644), 0);
  }
  Tmux tmux(
      {"sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"", REFRAME_BINARY, c.at_the_prompt ? "" : "big"},
      options);
  if (c.at_the_prompt) {
    ASSERT_TRUE(tmux.wait_for_text(prompt)) << tmux.screen_text();
    ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
    tmux.send_keys({"a", "b", "IC", "C-t"});
    ASSERT_TRUE(tmux.wait_for_screen([](const Rows& rows) {
      return rows[0] == prompt + " ab" && rows[24] == function_key_line;
    })) << tmux.screen_text();
    ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
  } else {
    feed_fifo_source(tmux, "BIG", source.substr(0, 20000));
  }
  const Cursor before = tmux.cursor();
  ASSERT_EQ(kill(tmux.command_pid(), c.signal), 0);
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_signal(), c.signal);
  expect_handed_back(tmux);
  EXPECT_EQ(tmux.screen()[24], "") << "the function-key line blanked";
  if (fault) {
    // The shell names the signal from where the cursor was left.
    const std::string row = tmux.screen()[static_cast<std::size_t>(before.row - 1)];
    EXPECT_GT(row.size(), static_cast<std::size_t>(before.column)) << tmux.screen_text();
    EXPECT_NE(row.substr(static_cast<std::size_t>(before.column - 1), 1), " ") << row;
  }
  if (c.at_the_prompt) {
    EXPECT_EQ(tmux.screen()[0].rfind(prompt + " ab", 0), 0u) << tmux.screen_text();
  } else {
    EXPECT_TRUE(is_prefix(dir.read("BIG.fil").value_or(""), clean_fil));
    EXPECT_TRUE(is_prefix(dir.read("update_.bat").value_or(""), clean_bat));
  }
}

std::vector<SignalCase> signal_cases() {
  std::vector<SignalCase> cases;
  for (int s : {SIGHUP,  SIGTERM, SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,  SIGVTALRM,
                SIGPROF, SIGXCPU, SIGPOLL, SIGSTKFLT, SIGPWR,  SIGRTMIN, SIGRTMAX,
                SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,    SIGABRT, SIGTRAP,  SIGSYS}) {
    cases.push_back({s, true});
    cases.push_back({s, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, EverySignal, ::testing::ValuesIn(signal_cases()), case_name);

class EveryStop : public TerminalSignals, public ::testing::WithParamInterface<int> {};

// Under a job-control shell: stopped at the prompt, the terminal is as found; continued, the
// prompt is drawn again, the keyboard is raw again and the reply converts.
TEST_P(EveryStop, AtThePromptThenContinued) {
  const int stop = GetParam();
  const std::string source = shop_source();
  dir.write("SHOP.clw", source);
  clean_run("SHOP", source);
  // bash -m runs the command as a job of its own that owns the terminal, as at an interactive
  // prompt; when it stops, the test looks at the terminal before fg continues it. tmux starts
  // the pane with SIGTTIN and SIGTTOU ignored: env gives them their default action back.
  Tmux tmux({"env", "--default-signal=SIGTTIN,SIGTTOU", "bash", "-mc",
             "exec 2>/dev/null; \"$0\"; stty -g > stopped.new; mv stopped.new stopped; "
             "while [ ! -e go ]; do sleep 0.02; done; fg %1",
             REFRAME_BINARY},
            options);
  ASSERT_TRUE(tmux.wait_for_text(prompt)) << tmux.screen_text();
  int program = 0;
  ASSERT_TRUE(Tmux::wait_until([&] { return (program = child_of(tmux.command_pid())) != 0; }));
  tmux.type("SH");
  tmux.send_keys({"IC", "C-t"});
  ASSERT_TRUE(tmux.wait_for_screen([](const Rows& rows) {
    return rows[0] == prompt + " SH" && rows[24] == function_key_line;
  })) << tmux.screen_text();

  ASSERT_EQ(kill(program, stop), 0);
  ASSERT_TRUE(Tmux::wait_until([&] { return dir.read("stopped").has_value(); }));
  EXPECT_EQ(*dir.read("stopped"), tmux.modes_before() + "\n");
  EXPECT_EQ(tmux.display("#{scroll_region_upper} #{scroll_region_lower} #{cursor_flag}"), "0 24 1");
  EXPECT_EQ(tmux.screen()[24], "");

  dir.write("go", "");
  ASSERT_TRUE(tmux.wait_for_screen([](const Rows& rows) {
    return rows[0] == prompt + " SH" && rows[24] == function_key_line;
  })) << tmux.screen_text();
  EXPECT_EQ(tmux.cursor(), (Cursor{1, 35}));
  tmux.send_keys({"C-t"});
  tmux.type("OP");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 0) << tmux.screen_text();
  EXPECT_EQ(dir.read("SHOP.fil"), clean_fil);
  EXPECT_EQ(dir.read("update_.bat"), clean_bat);
  expect_handed_back(tmux);
}

INSTANTIATE_TEST_SUITE_P(Stops, EveryStop, ::testing::Values(SIGTSTP, SIGTTIN, SIGTTOU),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// The shell's prompt, written right after the program ends, lands on the row below the last
// output, which is the end of what went to NAME.fil: the cursor was left where the model has it
// in the new size.
void expect_prompt_below_the_output(Tmux& tmux, int rows, const std::string& fil) {
  ASSERT_TRUE(tmux.wait_for_text("$")) << tmux.screen_text();
  Rows screen = tmux.screen();
  int at = 0;
  while (at < rows && screen[at] != "$")
    ++at;
  ASSERT_LT(at, rows) << tmux.screen_text();
  for (int row = at + 1; row < rows; ++row)
    EXPECT_EQ(screen[row], "") << tmux.screen_text();
  std::vector<std::string> lines;
  for (std::size_t from = 0, to; (to = fil.find("\r\n", from)) != std::string::npos; from = to + 2)
    lines.push_back(fil.substr(from, to - from));
  for (int i = 1; i <= 5 && i <= at; ++i)
    EXPECT_EQ(screen[at - i], lines[lines.size() - i]) << tmux.screen_text();
}

const char* const then_a_prompt = "\"$0\" \"$@\"; printf '$'";

// True while the program, run under then_a_prompt, waits for a key.
bool program_waits_for_a_key(Tmux& tmux) {
  int program = child_of(tmux.command_pid());
  std::ifstream wchan("/proc/" + std::to_string(program) + "/wchan");
  std::string where;
  wchan >> where;
  return program != 0 && where.find("poll") != std::string::npos;
}

TEST_F(TerminalSignals, ResizeAtThePrompt) {
  const std::string source = shop_source();
  dir.write("SHOP.clw", source);
  clean_run("SHOP", source);
  Tmux tmux({"sh", "-c", then_a_prompt, REFRAME_BINARY}, options);
  ASSERT_TRUE(tmux.wait_for_text(prompt)) << tmux.screen_text();
  ASSERT_TRUE(Tmux::wait_until([&] { return program_waits_for_a_key(tmux); }));
  tmux.type("SH");
  tmux.send_keys({"C-t"});
  ASSERT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows[24] == function_key_line; }))
      << tmux.screen_text();

  tmux.resize(60, 12);
  // The text from the top left, the function-key line on the new bottom row with the fields that
  // fit, the cursor after the typed text.
  const std::string keys_60 = "1       2       3       4       5       6       7";
  ASSERT_TRUE(tmux.wait_for_screen([&](const Rows& rows) {
    return rows[0] == prompt + " SH" && rows[11] == keys_60;
  })) << tmux.screen_text();
  EXPECT_EQ(tmux.cursor(), (Cursor{1, 35}));
  // Narrower than the prompt and the reply: they are cut at the edge.
  tmux.resize(20, 6);
  ASSERT_TRUE(tmux.wait_for_screen([&](const Rows& rows) {
    return rows[0] == prompt.substr(0, 20) && rows[5] == "1       2";
  })) << tmux.screen_text();
  EXPECT_EQ(tmux.cursor(), (Cursor{1, 20}));
  tmux.resize(70, 14);
  ASSERT_TRUE(tmux.wait_for_screen([&](const Rows& rows) {
    return rows[13].rfind("1       2       3       4       5       6       7       8", 0) == 0;
  })) << tmux.screen_text();
  tmux.send_keys({"End"});
  tmux.type("OP");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 0);
  EXPECT_EQ(dir.read("SHOP.fil"), clean_fil);
  expect_handed_back(tmux, 14);
  expect_prompt_below_the_output(tmux, 14, clean_fil);
}

TEST_F(TerminalSignals, ResizeDuringARun) {
  const std::string source = long_source();
  clean_run("BIG", source);
  ASSERT_EQ(mkfifo(dir.file("BIG.clw").c_str(), 0644), 0);
  Tmux tmux({"sh", "-c", then_a_prompt, REFRAME_BINARY, "big"}, options);
  feed_fifo_source(tmux, "BIG", source.substr(0, 20000));
  tmux.resize(100, 30);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(write(writer, source.data() + 20000, source.size() - 20000),
            static_cast<ssize_t>(source.size() - 20000));
  close(writer);
  writer = -1;
  ASSERT_TRUE(tmux.wait_ended(30s)) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 0);
  EXPECT_EQ(dir.read("BIG.fil"), clean_fil);
  expect_handed_back(tmux, 30);
  expect_prompt_below_the_output(tmux, 30, clean_fil);
}

// TERM dumb, empty or unset: the stream a redirected run writes, and nothing else, not a
// single escape sequence. The keyboard is still the terminal's.
TEST_F(TerminalSignals, PlainTerminalGetsTheStreamOnly) {
  const std::string source = shop_source();
  dir.write("SHOP.clw", source);
  RunOptions redirected;
  redirected.stdin_bytes = "shop\r";
  TempDir clean;
  clean.write("SHOP.clw", source);
  const std::string stream = run_reframe(clean.path(), redirected).out;
  int variant = 0;
  for (const char* term : {"TERM=dumb", "TERM=", "-u TERM"}) {
    SCOPED_TRACE(term);
    const std::string name = "shown" + std::to_string(++variant);
    const std::string recording = dir.file(name);
    Tmux tmux(
        {"sh", "-c",
         std::string("while [ ! -e go ]; do sleep 0.01; done; rm go; exec env ") + term + " \"$0\"",
         REFRAME_BINARY},
        options);
    tmux.record_output(recording);
    dir.write("go", "");
    ASSERT_TRUE(tmux.wait_for_text(prompt)) << tmux.screen_text();
    tmux.type("shop");
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
    EXPECT_EQ(tmux.exit_status(), 0);
    EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
    ASSERT_TRUE(
        Tmux::wait_until([&] { return dir.read(name).value_or("").size() >= stream.size(); }));
    std::string shown = *dir.read(name);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    // The terminal adds a CR to each line end.
    std::string written;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (shown.compare(i, 3, "\r\r\n") == 0) continue;
      written += shown[i];
    }
    EXPECT_EQ(written, stream);
  }
}

// A plain terminal is still a terminal: a source's control bytes would set its title, switch it
// to the alternate screen and hide its cursor for good. Every byte of the stream that is neither
// printable ASCII nor CR, LF, BEL or tab reaches it as its code page 437 glyph in a UTF-8 locale
// and as "?" otherwise; a UTF-8 encoded C1 byte is two glyphs. NAME.fil keeps the raw bytes.
TEST_F(TerminalSignals, PlainTerminalGetsNoControlByteOfTheSource) {
  const std::string hostile =
      "\x1b]2;PWNED\a\x1b[?1049h\x1b[?25l \x9b\xc2\x9b\x7f\x01\x0b\x0c\xff\t!";
  std::string source = shop_source();
  const std::string field = "Name                        STRING(30)";
  std::size_t at = source.find(field);
  ASSERT_NE(at, std::string::npos);
  source.insert(at + field.size(), "  ! " + hostile);
  dir.write("SHOP.clw", source);
  clean_run("SHOP", source);
  ASSERT_NE(clean_fil.find(hostile), std::string::npos) << "NAME.fil gets the bytes as they are";
  RunOptions redirected;
  redirected.args = {"SHOP"};
  TempDir clean;
  clean.write("SHOP.clw", source);
  const std::string stream = run_reframe(clean.path(), redirected).out;
  ASSERT_NE(stream.find(hostile), std::string::npos) << "a pipe gets the bytes as they are";

  // The glyphs of the bytes above, as UTF-8.
  const std::vector<std::pair<char, std::string>> glyphs{
      {'\x1b', "\u2190"}, {'\x9b', "\u00a2"}, {'\xc2', "\u252c"}, {'\x7f', "\u2302"},
      {'\x01', "\u263a"}, {'\x0b', "\u2642"}, {'\x0c', "\u2640"}, {'\xff', "\u00a0"}};
  int variant = 0;
  for (bool utf8 : {true, false}) {
    std::string shown_stream;
    for (char c : stream) {
      auto b = static_cast<unsigned char>(c);
      if ((b >= 32 && b < 127) || c == '\a' || c == '\t' || c == '\r' || c == '\n') {
        shown_stream += c;
        continue;
      }
      auto g =
          std::find_if(glyphs.begin(), glyphs.end(), [&](const auto& p) { return p.first == c; });
      ASSERT_NE(g, glyphs.end()) << "byte " << int{b};
      shown_stream += utf8 ? g->second : "?";
    }
    for (const char* term : {"TERM=dumb", "TERM=", "-u TERM"}) {
      SCOPED_TRACE(std::string(term) + (utf8 ? ", UTF-8" : ", C"));
      const std::string name = "glyphs" + std::to_string(++variant);
      const std::string recording = dir.file(name);
      options.utf8 = utf8;
      Tmux tmux({"sh", "-c",
                 std::string("while [ ! -e go ]; do sleep 0.01; done; rm go; exec env ") + term +
                     " \"$0\" SHOP",
                 REFRAME_BINARY},
                options);
      tmux.record_output(recording);
      dir.write("go", "");
      ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
      EXPECT_EQ(tmux.exit_status(), 0);
      EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
      EXPECT_EQ(tmux.display("#{alternate_on} #{cursor_flag} #{pane_title}").substr(0, 4), "0 1 ");
      // The terminal adds a CR to each line end.
      auto written = [&] {
        std::string shown = dir.read(name).value_or("");
        std::string out;
        for (std::size_t i = 0; i < shown.size(); ++i) {
          if (shown.compare(i, 3, "\r\r\n") == 0) continue;
          out += shown[i];
        }
        return out;
      };
      ASSERT_TRUE(Tmux::wait_until([&] { return written().size() >= shown_stream.size(); }))
          << written();
      EXPECT_EQ(written(), shown_stream);
      EXPECT_EQ(dir.read("SHOP.fil"), clean_fil);
      EXPECT_EQ(tmux.display("#{pane_title}").find("PWNED"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace reframe::testing
