// The tmux driver that the terminal tests use, tried on small shell commands.
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

class TmuxSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TmuxSupport, ShowsTheScreenTheCursorAndTheEnd) {
  Tmux tmux({"printf", "hello\\nworld"});
  ASSERT_TRUE(tmux.wait_ended());
  EXPECT_EQ(tmux.exit_status(), 0);
  EXPECT_EQ(tmux.exit_signal(), 0);
  std::vector<std::string> rows = tmux.screen();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0], "hello");
  EXPECT_EQ(rows[1], "world");
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[24], "") << "nothing is written over the last screen";
  EXPECT_EQ(tmux.cursor(), (Cursor{2, 6}));
  EXPECT_EQ(tmux.display("#{window_width}x#{window_height}"), "80x25");
}

TEST_F(TmuxSupport, ReportsTheExitStatusAndTheSignal) {
  Tmux failing({"sh", "-c", "exit 3"});
  Tmux killed({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(failing.wait_ended());
  EXPECT_EQ(failing.exit_status(), 3);
  ASSERT_TRUE(killed.wait_ended());
  EXPECT_EQ(killed.exit_status(), std::nullopt);
  EXPECT_EQ(killed.exit_signal(), 15);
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
  ASSERT_TRUE(tmux.wait_for_text(dir.path())) << tmux.screen_text();
  EXPECT_EQ(tmux.screen()[0], dir.path() + " hi C.UTF-8");
  tmux.type("a b;c");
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
  tmux.send_bytes("\x1b[A\x7f");
  ASSERT_TRUE(tmux.wait_for_text("1b 5b 41 7f")) << tmux.screen_text();
}

TEST_F(TmuxSupport, GlyphsInBothLocales) {
  Tmux utf8({"sh", "-c", "printf '\\342\\224\\202 %s' \"$LC_ALL\""});
  TmuxOptions plain;
  plain.utf8 = false;
  Tmux c({"sh", "-c", "printf 'x %s' \"$LC_ALL\""}, plain);
  ASSERT_TRUE(utf8.wait_ended());
  ASSERT_TRUE(c.wait_ended());
  EXPECT_EQ(utf8.screen()[0], "\u2502 C.UTF-8");
  EXPECT_EQ(c.screen()[0], "x C");
}

}  // namespace
}  // namespace reframe::testing
