// The tmux driver that the terminal tests use, tried on small shell commands; and the screen
// renderer's output shown on that real terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include "console/render.h"
#include "support/console_session.h"
#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

// SetUp runs before each test body, and a skip there keeps the body from running, so no test
// starts a Tmux on a machine without it.
class TmuxSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TmuxSupport, ShowsTheScreenTheCursorAndTheEnd) {
  // The doubled backslash leaves the escape for the printf command to expand, so the line break is
  // made by the program inside the terminal.
  Tmux tmux({"printf", "hello\\nworld"});
  ASSERT_TRUE(tmux.wait_ended());
  EXPECT_EQ(tmux.exit_status(), 0);
  EXPECT_EQ(tmux.exit_signal(), 0);
  ASSERT_TRUE(tmux.wait_for_text("world")) << tmux.screen_text();
  std::vector<std::string> rows = tmux.screen();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0], "hello");
  EXPECT_EQ(rows[1], "world");
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[24], "") << "nothing is written over the last screen";
  // Rows and columns count from 1 here, while the rows vector counts from 0: after the five
  // letters of "world" on the second row the cursor stands at column 6.
  EXPECT_EQ(tmux.cursor(), (Cursor{2, 6}));
  EXPECT_EQ(tmux.display("#{window_width}x#{window_height}"), "80x25");
  EXPECT_FALSE(tmux.modes_before().empty());
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

TEST_F(TmuxSupport, TheLastOutputIsNeverLost) {
  // A burst right before the end: the last row must arrive every time.
  for (int run = 0; run < 5; ++run) {
    Tmux tmux({"seq", "1", "5000"});
    ASSERT_TRUE(tmux.wait_ended());
    // seq ends its last number with a newline too, which scrolls the screen once more: "5000" ends
    // up on the 24th row (index 23) and the 25th is empty.
    EXPECT_TRUE(tmux.wait_for_screen([](const std::vector<std::string>& rows) {
      return rows[23] == "5000" && rows[24].empty();
    })) << tmux.screen_text();
  }
}

TEST_F(TmuxSupport, ReportsTheExitStatusTheSignalAndTheModes) {
  // All five sessions exist at the same time, so each must report its own command's end and not
  // that of a neighbour.
  Tmux failing({"sh", "-c", "exit 3"});
  Tmux erring({"sh", "-c", "exit 255"});
  Tmux killed({"sh", "-c", "kill -TERM $$"});
  Tmux changing({"stty", "-echo"});
  Tmux waiting({"sleep", "30"});
  ASSERT_TRUE(failing.wait_ended());
  EXPECT_EQ(failing.exit_status(), 3);
  ASSERT_TRUE(erring.wait_ended());
  EXPECT_EQ(erring.exit_status(), 255);
  EXPECT_EQ(erring.exit_signal(), 0);
  ASSERT_TRUE(killed.wait_ended());
  EXPECT_EQ(killed.exit_status(), std::nullopt);
  EXPECT_EQ(killed.exit_signal(), 15);
  ASSERT_TRUE(changing.wait_ended());
  EXPECT_NE(changing.modes_after(), changing.modes_before());
  EXPECT_FALSE(waiting.ended());
  int pid = 0;
  // The lambda stores the pid as it polls, and the wait ends at the first non-zero value. The
  // assertion matters for the next line: kill with pid 0 would signal the test's own process
  // group.
  ASSERT_TRUE(Tmux::wait_until([&] { return (pid = waiting.command_pid()) != 0; }));
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(waiting.wait_ended());
  EXPECT_EQ(waiting.exit_signal(), SIGHUP);
}

TEST_F(TmuxSupport, RunsInTheDirectoryWithTheEnvironmentAndTakesKeys) {
  TempDir dir;
  TmuxOptions options;
  options.columns = 100;
  options.rows = 10;
  options.directory = dir.path();
  options.env = {"GREETING=hi"};
  Tmux tmux({"sh", "-c",
             "printf '%s %s %s\\n' \"$PWD\" \"$GREETING\" \"$LC_ALL\"; read line; "
             "printf 'got:%s' \"$line\""},
            options);
  // The path is the first thing the shell prints, so seeing it shows that the command is running
  // before keys are sent.
  ASSERT_TRUE(tmux.wait_for_text(dir.path())) << tmux.screen_text();
  EXPECT_EQ(tmux.screen()[0], dir.path() + " hi C.UTF-8");
  tmux.type("a b;c");
  // BSpace is handled by the terminal's line editing: "a b;c" loses its c, gains d, and read
  // receives "a b;d" at Enter.
  tmux.send_keys({"BSpace", "d", "Enter"});
  ASSERT_TRUE(tmux.wait_for_text("got:a b;d")) << tmux.screen_text();
  ASSERT_TRUE(tmux.wait_ended());
  EXPECT_EQ(tmux.screen().size(), 10u);
}

TEST_F(TmuxSupport, SendsBytesExactly) {
  Tmux tmux(
      {"sh", "-c", "stty raw -echo; printf 'ready '; dd bs=1 count=4 2>/dev/null | od -An -tx1"});
  // Bytes sent before stty has run would be taken by the line discipline.
  ASSERT_TRUE(tmux.wait_for_text("ready")) << tmux.screen_text();
  // Exactly four bytes, 1b 5b 41 7f, to match dd's count=4; with fewer, dd would go on waiting and
  // od would not finish its line.
  tmux.send_bytes("\x1b[A\x7f");
  ASSERT_TRUE(tmux.wait_for_text("1b 5b 41 7f")) << tmux.screen_text();
}

TEST_F(TmuxSupport, GlyphsInBothLocales) {
  // The three octal escapes are the UTF-8 bytes e2 94 82, the character U+2502 expected below.
  Tmux utf8({"sh", "-c", "printf '\\342\\224\\202 %s' \"$LC_ALL\""});
  TmuxOptions plain;
  plain.utf8 = false;
  Tmux c({"sh", "-c", "printf 'x %s' \"$LC_ALL\""}, plain);
  ASSERT_TRUE(utf8.wait_ended());
  ASSERT_TRUE(c.wait_ended());
  EXPECT_EQ(utf8.screen()[0], "\u2502 C.UTF-8");
  EXPECT_EQ(c.screen()[0], "x C");
}

// A long random session of console work on a model, rendered in bursts as the console does:
// the bytes the renderer sent (with a raw error report among them), and the model's last state.
std::string play_session(Screen& s, unsigned seed) {
  Renderer r = make_renderer(s, GlyphSet::utf8);
  std::string sent;
  screen_clear(s);
  play_console_session(s, seed, 2000, [&](SessionEvent event, int) {
    if (event == SessionEvent::report) {
      // The report's bytes reach the terminal without passing through the renderer, so what the
      // renderer remembers of the screen no longer holds. It must forget that before the next
      // render.
      sent += session_report;
      render_forget(r);
    } else {
      render(r, s, sent);
    }
    return true;
  });
  // Brings the output up to the model's last state, whatever the last event was, before the
  // restore is appended.
  render(r, s, sent);
  render_restore(r, s, sent);
  return sent;
}

TEST_F(TmuxSupport, RenderedScreenIsWhatTheTerminalShows) {
  struct Size {
    int columns, rows;
  } sizes[] = {{80, 25}, {17, 6}, {3, 3}};
  for (const Size& size : sizes) {
    for (unsigned seed : {1u, 2u}) {
      Screen s = make_screen(size.columns, size.rows);
      TempDir dir;
      dir.write("bytes", play_session(s, seed));
      TmuxOptions options;
      options.columns = size.columns;
      options.rows = size.rows;
      options.directory = dir.path();
      Tmux tmux({"cat", "bytes"}, options);
      ASSERT_TRUE(tmux.wait_ended());
      std::string where = std::to_string(size.columns) + "x" + std::to_string(size.rows) +
                          " seed " + std::to_string(seed);
      // The restore blanked the function-key line; the rest is the model.
      std::vector<std::string> want;
      // Stops one short of s.rows, since the last row is expected blank and is added after the
      // loop.
      for (int row = 1; row < s.rows; ++row) {
        std::string text;
        for (int c = 1; c <= s.columns; ++c)
          text += glyph(GlyphSet::utf8, cell_at(s, row, c).byte);
        // Trailing blanks are cut because the rows read back from tmux carry none.
        while (!text.empty() && text.back() == ' ')
          text.pop_back();
        want.push_back(text);
      }
      want.emplace_back();
      // A model cursor past the last column stands for the start of the next row: with 80 columns,
      // row 5 column 81 is expected at row 6 column 1.
      Cursor at = s.cursor_column > s.columns ? Cursor{s.cursor_row + 1, 1}
                                              : Cursor{s.cursor_row, s.cursor_column};
      // tmux counts scroll region rows from 0, so the full region of a 25-row screen reads "0 24".
      const std::string whole = "0 " + std::to_string(size.rows - 1);
      const std::string region = "#{scroll_region_upper} #{scroll_region_lower}";
      // The result is left unchecked on purpose: if the wait runs out, the expectations below fail
      // and show which value differs.
      Tmux::wait_until([&] { return tmux.display(region) == whole && tmux.cursor() == at; });
      EXPECT_EQ(tmux.screen(), want) << where;
      EXPECT_EQ(tmux.cursor(), at) << where;
      EXPECT_EQ(tmux.display(region), whole) << where;
    }
  }
}

}  // namespace
}  // namespace reframe::testing
