// The real program with standard handles that a careful tool must survive: a reader that has
// gone away, an output that refuses every write, and all three handles closed at start-up. The
// run goes on in each case, ends with status 0 and leaves both outputs complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/run.h"

namespace reframe::testing {
namespace {

// The bundled example behind enough preamble lines that their dots fill the console's buffer
// more than once, so that standard output is written while the run goes on, not only at the end.
std::string long_source() {
  std::string example = reframe::testing::example_source();
  std::string source;
  for (int i = 0; i < 150000; ++i)
    source += "x\r\n";
  return source + example;
}

struct Outcome {
  int status = -1;  // exit status, or -1 after a signal
  int signal = 0;
  std::optional<std::string> fil, bat;
};

// Runs `reframe SHOP` in `dir`, in a session of its own, with SIGPIPE at its default action (as
// a shell starts it); `handles` sets up descriptors 0, 1 and 2 in the child before the exec.
Outcome run_with_handles(const TempDir& dir, const std::function<void()>& handles) {
  pid_t child = fork();
  if (child == 0) {
    setsid();
    signal(SIGPIPE, SIG_DFL);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    handles();
    execl(REFRAME_BINARY, REFRAME_BINARY, "SHOP", static_cast<char*>(nullptr));
    _exit(127);
  }
  Outcome o;
  if (child < 0) return o;
  int status = 0;
  // A run that hangs is ended after half a minute and counts as killed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  o.fil = dir.read("SHOP.fil");
  o.bat = dir.read("update_.bat");
  return o;
}

// Standard input on /dev/null, standard output on `out`, standard error on /dev/null.
void stdin_null_stdout_to(int out) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || out < 0) _exit(126);
  dup2(null, 0);
  dup2(out, 1);
  dup2(null, 2);
  if (null > 2) close(null);
  if (out > 2) close(out);
}

class StandardHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("SHOP.clw", long_source());
    RunOptions options;
    options.args = {"SHOP"};
    RunResult normal = run_reframe(dir.path(), options);
    ASSERT_EQ(normal.status, 0);
    ASSERT_GT(normal.out.size(), 150000u) << "the run writes a lot to standard output";
    want_fil = dir.read("SHOP.fil").value_or("");
    want_bat = dir.read("update_.bat").value_or("");
    ASSERT_NE(want_fil, "");
    std::remove(dir.file("SHOP.fil").c_str());
    std::remove(dir.file("update_.bat").c_str());
  }

  void expect_complete(const Outcome& o) {
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.fil, want_fil);
    EXPECT_EQ(o.bat, want_bat);
  }

  TempDir dir;
  std::string want_fil, want_bat;
};

// As in `reframe SHOP </dev/null | true`: the pipe's reader is gone before the first write.
TEST_F(StandardHandles, ReaderOfAPipeGoneBeforeTheFirstWrite) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  int writer = ends[1];
  Outcome o = run_with_handles(dir, [writer] { stdin_null_stdout_to(writer); });
  close(writer);
  expect_complete(o);
}

TEST_F(StandardHandles, OutputThatRefusesEveryWrite) {
  Outcome o = run_with_handles(dir, [] { stdin_null_stdout_to(open("/dev/full", O_WRONLY)); });
  expect_complete(o);
}

// As in `reframe SHOP <&- >&- 2>&-`: the files the run opens must not take the place of
// standard output, or the console would write into one of them.
TEST_F(StandardHandles, AllThreeClosedAtStartUp) {
  Outcome o = run_with_handles(dir, [] {
    close(0);
    close(1);
    close(2);
  });
  expect_complete(o);
}

}  // namespace
}  // namespace reframe::testing
