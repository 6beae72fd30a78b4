// The console on a real terminal: the real binary in tmux, 80 by 25, its screen read back. What
// the user sees is compared with the rows and the cursor it should show, or with what the same
// run writes as a stream when both standard handles are redirected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/commands.h"
#include "support/fifo.h"
#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

using Rows = std::vector<std::string>;

const std::string prompt = "Enter filename (No Extension) ? ";

// The first rows of a screen, the rest blank; trailing blanks do not show.
Rows screen_of(Rows top, int rows = 25) {
  top.resize(static_cast<std::size_t>(rows));
  for (std::string& row : top) {
    while (!row.empty() && row.back() == ' ')
      row.pop_back();
  }
  return top;
}

// What an 80-column screen shows of a stream of lines shorter than 80, each ended by CR LF:
// the last 24 rows of the text area, scrolled as the lines came, and a blank row 25.
Rows screen_of_stream(const std::string& stream, const std::string& row_25 = "") {
  Rows lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = stream.find("\r\n", start);
    lines.push_back(stream.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (lines.size() > 24) lines.erase(lines.begin(), lines.end() - 24);
  Rows rows = screen_of(lines, 24);
  rows.push_back(row_25);
  return rows;
}

std::string repeat(char c, int n) {
  return std::string(static_cast<std::size_t>(n), c);
}

// Presses a key at the pause once the program waits for it, so that the discarding of keys
// typed ahead cannot take it; waits for the end.
bool key_at_the_pause(Tmux& tmux) {
  if (!Tmux::wait_until([&] { return waits_for_a_key(tmux); })) return false;
  tmux.send_keys({"Enter"});
  return tmux.wait_ended();
}

class TerminalScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    options.directory = dir.path();
  }
  void copy_example(const std::string& name) {
    std::ifstream in(std::string(REFRAME_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    dir.write(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // What the run writes to standard output with both handles redirected.
  std::string stream_of(const std::vector<std::string>& args, const std::string& typed) {
    TempDir other;
    for (const char* name : {"SHOP.clw", "LONG.clw", "G.clw", "RUN.clw"}) {
      if (std::optional<std::string> bytes = dir.read(name)) other.write(name, *bytes);
    }
    RunOptions run;
    run.args = args;
    run.stdin_bytes = typed;
    return run_reframe(other.path(), run).out;
  }
  // Waits for the prompt at row 1 of an otherwise blank screen, and for the wait for a key.
  static void expect_prompt(Tmux& tmux) {
    EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows == screen_of({prompt}); }))
        << tmux.screen_text();
    EXPECT_EQ(tmux.cursor(), (Cursor{1, 33}));
    EXPECT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
  }

  TempDir dir;
  TmuxOptions options;
};

TEST_F(TerminalScreen, PromptOnTheClearedScreenThenTheRunAsTheStreamHasIt) {
  copy_example("SHOP.clw");
  Tmux tmux(on_a_full_screen(reframe()), options);
  expect_prompt(tmux);
  tmux.type("shop");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 0);
  // The echo scrolled the text area; the screen holds what the stream holds, the prompt too.
  const Rows want = screen_of_stream(stream_of({}, "shop\r"));
  EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == want; }))
      << tmux.screen_text();
  EXPECT_EQ(tmux.cursor(), (Cursor{24, 1}));
  EXPECT_EQ(tmux.display("#{scroll_region_upper} #{scroll_region_lower}"), "0 24");
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

TEST_F(TerminalScreen, KeysEditTheReplyWhereItBegan) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;  // tmux key names
    Rows top;
    Cursor cursor;
  };
  const std::string x60 = repeat('x', 60);
  const Case cases[] = {
      {"Backspace", {"abc", "BSpace"}, {prompt + "ab"}, {1, 35}},
      {"Backspace at the start", {"abc", "Home", "BSpace"}, {prompt + "bc"}, {1, 33}},
      {"Del", {"abc", "Left", "Left", "DC"}, {prompt + "ac"}, {1, 34}},
      {"Left and Ins", {"abc", "Left", "Left", "IC", "X"}, {prompt + "aXbc"}, {1, 35}},
      {"Home overwrites", {"abc", "Home", "X"}, {prompt + "Xbc"}, {1, 34}},
      {"End", {"abc", "Home", "End", "d"}, {prompt + "abcd"}, {1, 37}},
      {"Esc erases the line", {"abc", "Escape"}, {prompt}, {1, 33}},
      {"Ctrl-End", {"abcdef", "Left", "Left", "Left", "C-End"}, {prompt + "abc"}, {1, 36}},
      {"Right at the end adds a blank", {"ab", "Right", "c"}, {prompt + "ab c"}, {1, 37}},
      {"Ctrl-Left", {"one two", "C-Left", "X"}, {prompt + "one Xwo"}, {1, 38}},
      {"Tab", {"a", "Tab", "b"}, {prompt + "a       b"}, {1, 42}},
      {"a reply longer than the row", {x60}, {prompt + repeat('x', 48), repeat('x', 12)}, {2, 13}},
  };
  // Every case in a terminal of its own, all at once.
  std::vector<std::unique_ptr<Tmux>> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    runs.push_back(std::make_unique<Tmux>(reframe(), options));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    expect_prompt(*runs[i]);
    runs[i]->send_keys(cases[i].keys);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Tmux& tmux = *runs[i];
    const Rows want = screen_of(cases[i].top);
    EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == want; }))
        << tmux.screen_text();
    EXPECT_TRUE(Tmux::wait_until([&] { return tmux.cursor() == cases[i].cursor; }))
        << tmux.cursor().row << "," << tmux.cursor().column;
  }
}

TEST_F(TerminalScreen, CtrlTShowsAndHidesTheFunctionKeyLine) {
  Tmux tmux(reframe(), options);
  expect_prompt(tmux);
  tmux.type("ab");
  tmux.send_keys({"C-t"});
  EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows[24] == function_key_line; }))
      << tmux.screen_text();
  EXPECT_EQ(tmux.cursor(), (Cursor{1, 35})) << "the cursor stays";
  tmux.send_keys({"C-t"});
  EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows[24].empty(); }));
  tmux.send_keys({"C-t", "c"});
  EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) {
    return rows[0] == prompt + "abc" && rows[24] == function_key_line;
  })) << tmux.screen_text();
  // Shown at an end, it is blanked.
  tmux.send_keys({"C-c"});
  ASSERT_TRUE(tmux.wait_for_text("Hit any key")) << tmux.screen_text();
  ASSERT_TRUE(key_at_the_pause(tmux));
  EXPECT_EQ(tmux.exit_status(), 0);
  EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows[24].empty(); }))
      << tmux.screen_text();
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

TEST_F(TerminalScreen, DotsFillARowAndTheNextStartsANewOne) {
  struct Case {
    int dots;
    Rows top;
    Cursor cursor;
  };
  const Case cases[] = {
      {80, {repeat('.', 80)}, {2, 1}},
      {81, {repeat('.', 80), "."}, {3, 1}},
      {200, {repeat('.', 80), repeat('.', 80), repeat('.', 40)}, {4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dots);
    std::string source;
    for (int i = 0; i < c.dots; ++i)
      source += "x\r\n";
    dir.write("DOTS.clw", source);
    Tmux tmux(on_a_full_screen(reframe({"dots"})), options);
    ASSERT_TRUE(tmux.wait_ended());
    EXPECT_EQ(tmux.exit_status(), 0);
    const Rows want = screen_of(c.top);
    EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == want; }))
        << tmux.screen_text();
    EXPECT_EQ(tmux.cursor(), c.cursor);
  }
}

TEST_F(TerminalScreen, LongEchoScrollsTheTextAreaAndKeepsRow25) {
  // Forty echoed body lines, then a short END that stops the run with an error.
  std::string source = "Long                 FILE,DRIVER('Clarion'),PRE(LO)\r\n";
  for (int i = 1; i <= 40; ++i)
    source += repeat(' ', 13) + "Line" + std::to_string(i) + "\r\n";
  source += "END\r\n";
  dir.write("LONG.clw", source);

  Tmux tmux(reframe(), options);
  expect_prompt(tmux);
  tmux.send_keys({"C-t"});
  tmux.type("long");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for_text("Hit any key")) << tmux.screen_text();
  const std::string stream = stream_of({}, "long\r");
  ASSERT_NE(stream.find("Illegal function call"), std::string::npos) << stream;
  const Rows want =
      screen_of_stream(stream + "\r\nHit any key to return to system", function_key_line);
  EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == want; }))
      << tmux.screen_text();
  ASSERT_TRUE(key_at_the_pause(tmux));
  EXPECT_EQ(tmux.exit_status(), 255);
  // The pause's own line end scrolled once more; the function-key line is gone.
  Rows after = screen_of_stream(stream + "\r\nHit any key to return to system\r\n");
  EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == after; }))
      << tmux.screen_text();
  EXPECT_EQ(tmux.cursor(), (Cursor{24, 1}));
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

// The keys typed while the conversion runs: no signal, no echo; they wait unread until the
// pause discards them. The source is a FIFO, so the run waits for it as long as the test likes.
TEST_F(TerminalScreen, KeysTypedWhileTheRunGoesOnDoNothing) {
  const std::string fifo = dir.file("SLOW.clw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Tmux tmux(reframe({"slow"}), options);
  // The open succeeds once the program reads the FIFO, long after its start-up.
  int source = reframe::testing::open_fifo_writer(fifo);
  ASSERT_GE(source, 0) << tmux.screen_text();
  const std::string start = "a\r\nb\r\n";
  ASSERT_EQ(write(source, start.data(), start.size()), static_cast<ssize_t>(start.size()));

  tmux.send_keys({"C-c", "C-z", "C-\\", "z", "z"});
  // All five bytes wait in the terminal's input: none became a signal or was read.
  int tty = open(tmux.display("#{pane_tty}").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(tty, 0);
  int queued = 0;
  EXPECT_TRUE(Tmux::wait_until([&] { return ioctl(tty, FIONREAD, &queued) == 0 && queued == 5; }))
      << queued << " bytes wait";
  close(tty);

  // A line too long to be read ends the run with an error, and so with the pause.
  const std::string rest = repeat('x', 32767) + "\r\n";
  ASSERT_EQ(write(source, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  close(source);
  ASSERT_TRUE(tmux.wait_for_text("Hit any key")) << tmux.screen_text();
  Rows rows = tmux.screen();
  EXPECT_EQ(rows[0], "..");
  EXPECT_EQ(rows[1].rfind("Illegal function call in module REFRAME  at address ", 0), 0u);
  EXPECT_EQ(rows[3], "Hit any key to return to system");
  ASSERT_TRUE(key_at_the_pause(tmux));
  EXPECT_EQ(tmux.exit_status(), 255);
  EXPECT_EQ(tmux.screen_text().find("^"), std::string::npos) << tmux.screen_text();
  EXPECT_EQ(tmux.screen_text().find("zz"), std::string::npos) << tmux.screen_text();
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

TEST_F(TerminalScreen, OutputRedirectedReplyEchoedOnTheScreen) {
  copy_example("SHOP.clw");
  Tmux tmux(on_a_full_screen({"sh", "-c", "exec \"$0\" > out.txt", REFRAME_BINARY}), options);
  // The screen is cleared, and nothing else reaches it: the prompt goes to the file.
  EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows == screen_of({}); }))
      << tmux.screen_text();
  ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
  tmux.type("shop");
  EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows == screen_of({"shop"}); }))
      << tmux.screen_text();
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_ended());
  EXPECT_EQ(tmux.exit_status(), 0);
  EXPECT_EQ(tmux.screen(), screen_of({"shop"}));
  EXPECT_EQ(tmux.cursor(), (Cursor{2, 1})) << "the screen's own line end";
  EXPECT_EQ(dir.read("out.txt"), stream_of({}, "shop\r"));
  EXPECT_EQ(dir.read("out.txt")->rfind(prompt + "shop\r\n....\r\n", 0), 0u);
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

TEST_F(TerminalScreen, GlyphsOfCodePage437OrTheirAsciiFallback) {
  dir.write("G.clw", "G                    FILE,DRIVER('Clarion'),PRE(G)\r\n" + repeat(' ', 13) +
                         "A\xB3\x01\xE1" + "B\r\n\r\n");
  struct Case {
    bool utf8;
    std::string shown;
  } cases[] = {{true, repeat(' ', 13) + "A\u2502\u263A\u00DFB"},
               {false, repeat(' ', 13) + "A???B"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8 ? "UTF-8" : "C");
    TmuxOptions locale = options;
    locale.utf8 = c.utf8;
    Tmux tmux(reframe({"g"}), locale);
    ASSERT_TRUE(tmux.wait_ended());
    EXPECT_EQ(tmux.exit_status(), 0);
    EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows[2] == c.shown; }))
        << tmux.screen_text();
  }
}

// A source of a few thousand lines: a preamble of dots over two rows, then blocks whose echoed
// lines are of every width up to three rows, 80 and 160 among them (each ends at the pending
// wrap). With `fail`, its last block holds a line too short for its rules.
std::string long_source(bool fail) {
  std::string source;
  for (int i = 0; i < 170; ++i)
    source += "\r\n";
  int n = 0;
  for (int block = 1; block <= 60; ++block) {
    source += "Blk" + std::to_string(block) + repeat(' ', 14) + "FILE,DRIVER('Clarion'),PRE(B)\r\n";
    for (int line = 0; line < 50; ++line, ++n) {
      int width = n % 11 == 0 ? 80 : n % 13 == 0 ? 160 : 14 + (n * 37) % 220;
      std::string text = repeat(' ', 13) + std::to_string(n) + ":";
      text += repeat(static_cast<char>('a' + n % 26),
                     std::max(1, width - static_cast<int>(text.size())));
      source += text + "\r\n";
    }
    if (fail && block == 60) source += "short\r\n";
    source += "\r\n";
  }
  return source;
}

// A long run sends its screen a frame at a time. What the user sees at the end is what the same
// bytes show when written out plainly: cat of the run's stream in a window of 24 rows, the
// text area's height.
TEST_F(TerminalScreen, LongRunEndsOnTheScreenThatItsStreamShows) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "ended by an error, then the pause" : "a clean end");
    dir.write("RUN.clw", long_source(fail));
    std::string stream = stream_of({"run"}, "");
    ASSERT_EQ(stream.find("Illegal function call") != std::string::npos, fail);
    if (fail) stream += "\r\nHit any key to return to system";
    dir.write("stream.txt", stream);
    TmuxOptions text_area = options;
    text_area.rows = 24;
    Tmux cat({"cat", "stream.txt"}, text_area);
    ASSERT_TRUE(cat.wait_ended());

    Tmux tmux(reframe({"run"}), options);
    if (fail) {
      ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); }));
      // The pause sees the whole run on the screen, the report and its prompt below it.
      Rows want = cat.screen();
      want.emplace_back();
      EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == want; }))
          << tmux.screen_text();
      tmux.send_keys({"Enter"});
      // The pause's own line end.
      Tmux after({"sh", "-c", "cat stream.txt; printf '\\r\\n'"}, text_area);
      ASSERT_TRUE(after.wait_ended());
      ASSERT_TRUE(tmux.wait_ended());
      want = after.screen();
      want.emplace_back();
      EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == want; }))
          << tmux.screen_text();
      EXPECT_EQ(tmux.cursor(), after.cursor());
      EXPECT_EQ(tmux.exit_status(), 255);
    } else {
      ASSERT_TRUE(tmux.wait_ended());
      EXPECT_EQ(tmux.exit_status(), 0);
      Rows want = cat.screen();
      want.emplace_back();
      EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows == want; }))
          << tmux.screen_text();
      EXPECT_EQ(tmux.cursor(), cat.cursor());
    }
    EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
  }
}

}  // namespace
}  // namespace reframe::testing
