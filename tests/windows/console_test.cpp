// reframe.exe in Wine's console on a real terminal (tmux, 80 by 25): a reply edited with keys
// that Windows' console hands over as key records (Ctrl-Left, Backspace, Ctrl-End), then the run,
// and the terminal as it was found at the end. The prompt itself, the run and the pause run
// under Wine in the tests of the terminal (tests/terminal_test.cpp and the rest);
// tests/windows/linux-only names those that Wine's console cannot take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/commands.h"
#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

const std::string prompt = "Enter filename (No Extension) ? ";

class WineConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    options.directory = dir.path();
    dir.write("SHOP.clw", example_source());
  }
  // The prompt on row 1 of a blank screen, and the wait for a key.
  static void expect_prompt(Tmux& tmux) {
    ASSERT_TRUE(tmux.wait_for_text(prompt.substr(0, prompt.size() - 1))) << tmux.screen_text();
    ASSERT_TRUE(Tmux::wait_until([&] { return waits_for_a_key(tmux); })) << tmux.screen_text();
  }

  TempDir dir;
  TmuxOptions options;
};

TEST_F(WineConsole, EditedReplyConverts) {
  Tmux tmux(reframe(), options);
  expect_prompt(tmux);
  // "shop x", the cursor back over the word, the rest deleted: "shop".
  tmux.type("shop x");
  tmux.send_keys({"C-Left", "BSpace", "C-End", "Enter"});
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 0) << tmux.screen_text();
  EXPECT_TRUE(dir.read("shop.fil")) << tmux.screen_text();
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

}  // namespace
}  // namespace reframe::testing
