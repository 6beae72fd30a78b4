// The ends of the real program on a real terminal (tmux, 80 by 25): the report on the screen,
// the pause, the break, a failure inside the shutdown, the terminating signals, and the
// terminal's modes, scroll region and function-key line as they were found at every end.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/commands.h"
#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

using Rows = std::vector<std::string>;

const std::string prompt = "Enter filename (No Extension) ?";
const std::string pause_text = "Hit any key to return to system";

std::string report(const std::string& text) {
  return text + " in module REFRAME  at address [0-9A-F]{4}:[0-9A-F]{4}";
}

// The screen's rows match these patterns, the rest blank.
bool rows_match(const Rows& rows, const std::vector<std::string>& patterns) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string pattern = i < patterns.size() ? patterns[i] : "";
    if (!std::regex_match(rows[i], std::regex(pattern))) return false;
  }
  return true;
}

std::string quoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class TerminalEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    options.directory = dir.path();
  }

  // Waits for the screen to match; a failure shows the screen.
  static void expect_rows(Tmux& tmux, const std::vector<std::string>& patterns) {
    EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows_match(rows, patterns); }))
        << tmux.screen_text();
  }
  // Presses a key once the program waits for it (the keys typed before the wait are discarded)
  // and waits for the end.
  static void press_a_key(Tmux& tmux) {
    ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); })) << tmux.screen_text();
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  }
  // The terminal as the program found it.
  static void expect_handed_back(Tmux& tmux) {
    EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
    EXPECT_EQ(tmux.display("#{scroll_region_upper} #{scroll_region_lower} #{cursor_flag}"),
              "0 24 1");
    EXPECT_EQ(tmux.screen()[24], "") << "the function-key line blanked";
  }

  TempDir dir;
  TmuxOptions options;
};

TEST_F(TerminalEnds, MissingSourceReportThenThePause) {
  Tmux tmux(on_a_full_screen(reframe({"nosuch"})), options);
  // The cleared screen's first row ends empty; the report stands on the next.
  const std::vector<std::string> shown{"", report("File not found"), "", quoted(pause_text)};
  expect_rows(tmux, shown);
  EXPECT_EQ(tmux.cursor(), (Cursor{4, 32}));
  EXPECT_FALSE(tmux.ended());
  press_a_key(tmux);
  EXPECT_EQ(tmux.exit_status(), 255);
  expect_rows(tmux, shown);
  EXPECT_EQ(tmux.cursor(), (Cursor{5, 1}));
  expect_handed_back(tmux);
}

TEST_F(TerminalEnds, ErrorWhileDotsStandOnAnUnfinishedRow) {
  dir.write("DOTS.clw", "a\r\nb\r\n" + std::string(32767, 'x') + "\r\n");
  Tmux tmux(reframe({"dots"}), options);
  expect_rows(tmux, {"\\.\\.", report("Illegal function call"), "", quoted(pause_text)});
  press_a_key(tmux);
  EXPECT_EQ(tmux.exit_status(), 255);
  EXPECT_EQ(tmux.cursor(), (Cursor{5, 1}));
  expect_handed_back(tmux);
}

TEST_F(TerminalEnds, BreakAfterTheTypedTextThenThePause) {
  Tmux tmux(reframe(), options);
  ASSERT_TRUE(tmux.wait_for_text(prompt)) << tmux.screen_text();
  ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
  tmux.type("abc");
  tmux.send_keys({"Home", "C-c"});
  // The break key moved to the end of the line first; the pause's line end follows the text.
  const std::vector<std::string> shown{quoted(prompt + " abc*Break*"), quoted(pause_text)};
  expect_rows(tmux, shown);
  press_a_key(tmux);
  EXPECT_EQ(tmux.exit_status(), 0);
  expect_rows(tmux, shown);
  EXPECT_EQ(tmux.cursor(), (Cursor{3, 1}));
  expect_handed_back(tmux);
}

// Both outputs wait in their buffers when a short END stops the run; under a file-size limit
// the final flush of S.fil then fails while update_.bat closes with all its bytes.
TEST_F(TerminalEnds, FailureInsideTheShutdownHasItsOwnReportAndOnePause) {
  std::string source = "Cust                 FILE,DRIVER('Clarion'),PRE(CU)\r\n";
  for (int i = 0; i < 4; ++i)
    source += std::string(13, ' ') + std::string(60, 'X') + "\r\n";
  source += "END\r\n";
  dir.write("S.clw", source);
  Tmux tmux({"prlimit", "--fsize=200", "--", REFRAME_BINARY, "s"}, options);
  std::vector<std::string> shown{"", quoted("Cust                 FILE,PRE(CU)")};
  for (int i = 0; i < 4; ++i)
    shown.push_back(quoted(std::string(13, ' ') + std::string(60, 'X')));
  shown.insert(shown.end(), {"", report("Illegal function call"), "", report("Disk full"), "",
                             quoted(pause_text)});
  expect_rows(tmux, shown);
  press_a_key(tmux);
  EXPECT_EQ(tmux.exit_status(), 255);
  expect_rows(tmux, shown);
  EXPECT_EQ(dir.read("update_.bat"), crlf_lines({
                                         "@echo off",
                                         "echo Processing file Cust  Please wait...",
                                         "if exist Cust.dat cfil S.fil Cust /v",
                                         "if not exist Cust.dat cfil S.fil Cust I= /v",
                                     }));
  EXPECT_EQ(dir.read("S.fil")->size(), 200u);
  expect_handed_back(tmux);
}

TEST_F(TerminalEnds, InputRedirectedReportOnTheScreenWithoutThePause) {
  dir.write("reply", "nosuch\r");
  Tmux tmux(on_a_full_screen({"sh", "-c", "exec \"$0\" < reply", REFRAME_BINARY}), options);
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 255);
  expect_rows(tmux, {quoted(prompt + " nosuch"), "", report("File not found")});
  EXPECT_EQ(tmux.cursor(), (Cursor{4, 1}));
  expect_handed_back(tmux);
}

// A terminating signal while the program waits for a key: the terminal handed back, no report,
// and the end by the signal itself. At the prompt, the function-key line is shown and insert
// mode is on. The shell around the command names the signal where the cursor was left.
TEST_F(TerminalEnds, SignalWhileWaitingForAKey) {
  struct Case {
    const char* what;
    int signal;
    bool at_the_pause;
  };
  const Case cases[] = {
      {"SIGTERM at the prompt", SIGTERM, false},
      {"SIGHUP at the prompt", SIGHUP, false},
      {"SIGTERM at the pause", SIGTERM, true},
      {"SIGQUIT at the pause", SIGQUIT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No core file for SIGQUIT.
    Tmux tmux({"sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"", REFRAME_BINARY,
               c.at_the_pause ? "nosuch" : ""},
              options);
    const std::string named = "(Terminated|Hangup|Quit)?";
    std::vector<std::string> waiting, ended;
    if (c.at_the_pause) {
      waiting = {"", report("File not found"), "", quoted(pause_text)};
      ended = {"", report("File not found"), "", quoted(pause_text) + named};
    } else {
      ASSERT_TRUE(tmux.wait_for_text(prompt)) << tmux.screen_text();
      ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
      tmux.send_keys({"a", "b", "IC", "C-t"});
      waiting = {quoted(prompt + " ab")};
      waiting.resize(24);
      waiting.push_back(function_key_line);
      ended = {quoted(prompt + " ab") + named};
    }
    expect_rows(tmux, waiting);
    ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
    ASSERT_EQ(kill(tmux.command_pid(), c.signal), 0);
    ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
    EXPECT_EQ(tmux.exit_signal(), c.signal);
    expect_rows(tmux, ended);
    expect_handed_back(tmux);
  }
}

}  // namespace
}  // namespace reframe::testing
