// When things reach a real terminal (tmux, 80 by 25): progress shown while the source is still
// coming, and an end that does not wait when standard output is not the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/commands.h"
#include "support/fifo.h"
#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

using Rows = std::vector<std::string>;

class TerminalTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    options.directory = dir.path();
  }

  TempDir dir;
  TmuxOptions options;
};

// Writes all of `bytes` to the FIFO; false when its reader has gone.
bool feed(int fifo, const std::string& bytes) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  bool whole = write(fifo, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  sigaction(SIGPIPE, &previous, nullptr);
  return whole;
}

// The source comes through a FIFO a line at a time, with pauses far longer than a frame: each
// line's dot must be on the screen while the source is still open, not held until its row ends.
TEST_F(TerminalTiming, DotsShowWhileTheSourceIsStillComing) {
  const std::string fifo = dir.file("SLOW.clw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Tmux tmux(reframe({"slow"}), options);
  // The open succeeds once the program reads the FIFO, long after its start-up.
  int source = reframe::testing::open_fifo_writer(fifo);
  ASSERT_GE(source, 0) << tmux.screen_text();
  for (const char* line : {"a\r\n", "b\r\n", "c\r\n"}) {
    ASSERT_TRUE(feed(source, line));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_TRUE(tmux.wait_for_screen([](const Rows& rows) { return rows[0] == "..."; },
                                   std::chrono::seconds(5)))
      << tmux.screen_text();
  EXPECT_FALSE(tmux.ended());
  close(source);
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 0);
}

// Lines that come together are shown together, a frame later or when the program waits: the
// dots of a burst that comes within one frame must all be on the screen while the run waits for
// the next burst, however long that takes.
TEST_F(TerminalTiming, EveryDotOfABurstShowsWhileTheSourceWaits) {
  const std::string fifo = dir.file("BURST.clw");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Tmux tmux(reframe({"burst"}), options);
  // The open succeeds once the program reads the FIFO, long after its start-up.
  int source = reframe::testing::open_fifo_writer(fifo);
  ASSERT_GE(source, 0) << tmux.screen_text();
  std::string dots;
  for (int burst : {3, 5, 2}) {
    std::string lines;
    for (int i = 0; i < burst; ++i)
      lines += "x\r\n";
    ASSERT_TRUE(feed(source, lines));
    dots += std::string(static_cast<std::size_t>(burst), '.');
    EXPECT_TRUE(tmux.wait_for_screen([&](const Rows& rows) { return rows[0] == dots; },
                                     std::chrono::seconds(5)))
        << tmux.screen_text();
  }
  EXPECT_FALSE(tmux.ended());
  close(source);
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 0);
}

// The keyboard is the terminal, standard output a file: the report goes into the file, and the
// program ends at once, without the pause's prompt or its wait for a key.
TEST_F(TerminalTiming, ErrorWithOutputInAFileEndsWithoutThePause) {
  Tmux tmux({"sh", "-c", "exec \"$0\" nosuch > out.txt", REFRAME_BINARY}, options);
  ASSERT_TRUE(tmux.wait_ended(std::chrono::seconds(5))) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 255);
  std::string out = dir.read("out.txt").value_or("");
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex("\r\nFile not found in module REFRAME  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n")))
      << out;
  EXPECT_EQ(tmux.screen_text().find("Hit any key"), std::string::npos) << tmux.screen_text();
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
}

}  // namespace
}  // namespace reframe::testing
