// Signals into the real program with both standard handles redirected: a terminating signal
// ends a run wherever it waits, what the outputs hold is a part of what a clean run writes, an
// inherited ignore is kept, and no memory limit at start-up ends in an abort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

namespace reframe::testing {
namespace {

using namespace std::chrono_literals;

// Many FILE structures: a conversion long enough to be caught in the middle.
std::string long_source(int blocks) {
  std::string s = "  PROGRAM\r\n  MAP\r\n  END\r\n\r\n";
  for (int i = 0; i < blocks; ++i) {
    std::string n = std::to_string(i);
    s += "A" + n + "                 FILE,DRIVER('Clarion'),PRE(A" + n + ")\r\n";
    s += "             X" + n + "  LONG\r\n             END\r\n";
  }
  return s;
}

struct Start {
  std::string binary = REFRAME_BINARY;
  std::string name = "BIG";
  int out_fd = -1;              // standard output; -1: /dev/null
  bool hangup_ignored = false;  // as under nohup
  std::optional<rlim_t> address_space;
};

// Starts reframe in `dir` in a session of its own, standard input /dev/null.
pid_t start(const std::string& dir, const Start& how) {
  pid_t child = fork();
  if (child != 0) return child;
  setsid();
  int in = open("/dev/null", O_RDONLY);
  int out = how.out_fd >= 0 ? how.out_fd : open("/dev/null", O_WRONLY);
  if (chdir(dir.c_str()) != 0 || in < 0 || out < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (how.address_space) {
    rlimit as{*how.address_space, *how.address_space};
    setrlimit(RLIMIT_AS, &as);
  }
  if (how.hangup_ignored) signal(SIGHUP, SIG_IGN);
  execl(how.binary.c_str(), how.binary.c_str(), how.name.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// The wait status once the child ended, or nullopt when it still runs after `limit` (it is then
// killed).
std::optional<int> wait_end(pid_t child, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
  return status;
}

// True once the child sleeps in the kernel (a blocking open, read or write).
bool asleep(pid_t child) {
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  return state == "S";
}

void wait_asleep(pid_t child) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!asleep(child) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The sleep may still be a page fault's; a moment more puts it in the call itself.
  std::this_thread::sleep_for(50ms);
}

bool is_prefix(const std::string& part, const std::string& whole) {
  return whole.compare(0, part.size(), part) == 0;
}

class SignalEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program that ended early shows as a failed write to its source, not as the end of
    // the test.
    signal(SIGPIPE, SIG_IGN);
    dir.write("BIG.clw", source);
    clean_dir.write("BIG.clw", source);
    RunOptions options;
    options.args = {"BIG"};
    ASSERT_EQ(run_reframe(clean_dir.path(), options).status, 0);
    clean_fil = *clean_dir.read("BIG.fil");
    clean_bat = *clean_dir.read("update_.bat");
  }

  // The source as a FIFO: the program is started, gets `part` bytes of it and waits for more.
  pid_t start_on_a_fifo_source(std::size_t part, const Start& how = {}) {
    for (const char* name : {"BIG.clw", "BIG.fil", "update_.bat"})
      unlink(dir.file(name).c_str());
    EXPECT_EQ(mkfifo(dir.file("BIG.clw").c_str(), 0644), 0);
    pid_t child = start(dir.path(), how);
    writer = open(dir.file("BIG.clw").c_str(), O_WRONLY);
    EXPECT_GE(writer, 0);
    EXPECT_EQ(write(writer, source.data(), part), static_cast<ssize_t>(part));
    wait_asleep(child);
    return child;
  }

  void TearDown() override {
    if (writer >= 0) close(writer);
  }

  // The outputs are each a part of what the clean run wrote.
  void expect_prefixes() {
    std::string fil = dir.read("BIG.fil").value_or("");
    std::string bat = dir.read("update_.bat").value_or("");
    EXPECT_TRUE(is_prefix(fil, clean_fil)) << fil.size();
    EXPECT_TRUE(is_prefix(bat, clean_bat)) << bat;
  }

  const std::string source = long_source(3000);
  TempDir dir;
  TempDir clean_dir;
  std::string clean_fil;
  std::string clean_bat;
  int writer = -1;
};

struct SignalCase {
  int signal;
  bool fault;
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << strsignal(c.signal);
}

std::vector<SignalCase> signal_cases() {
  std::vector<SignalCase> cases;
  for (int s : {SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                SIGPOLL, SIGSTKFLT, SIGPWR, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX})
    cases.push_back({s, false});
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
    cases.push_back({s, true});
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<SignalCase>& info) {
  const int s = info.param.signal;
  return s >= SIGRTMIN ? "RTMIN" + std::to_string(s - SIGRTMIN) : sigabbrev_np(s);
}

class EverySignal : public SignalEnds, public ::testing::WithParamInterface<SignalCase> {};

// Every asynchronous terminating signal in the middle of a run: what the channels hold is
// written, and the process ends by that signal. A fault, even one sent by kill, writes no
// channel: only the blocks written before it stay.
TEST_P(EverySignal, InTheMiddleOfARun) {
  const SignalCase c = GetParam();
  pid_t child = start_on_a_fifo_source(20000);
  ASSERT_EQ(kill(child, c.signal), 0);
  std::optional<int> status = wait_end(child);
  ASSERT_TRUE(status) << "still running";
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), c.signal);
  expect_prefixes();
  std::string fil = dir.read("BIG.fil").value_or("");
  if (c.fault) {
    EXPECT_EQ(fil.size() % 512, 0u);
    EXPECT_EQ(dir.read("update_.bat"), "");
  } else {
    EXPECT_NE(fil.size() % 512, 0u) << "the last block held is written";
    EXPECT_FALSE(dir.read("update_.bat").value_or("").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, EverySignal, ::testing::ValuesIn(signal_cases()), case_name);

// SIGTERM into a run that waits in an open, a read or a write ends it at once.
TEST_F(SignalEnds, SigtermEndsEveryWait) {
  // NAME.fil a FIFO that nobody reads: the open waits for a reader.
  {
    ASSERT_EQ(mkfifo(dir.file("BIG.fil").c_str(), 0644), 0);
    pid_t child = start(dir.path(), {});
    wait_asleep(child);
    kill(child, SIGTERM);
    std::optional<int> status = wait_end(child);
    ASSERT_TRUE(status) << "NAME.fil FIFO: still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    unlink(dir.file("BIG.fil").c_str());
  }
  // NAME.fil a FIFO whose reader takes nothing: the writes wait, and so would the end.
  {
    ASSERT_EQ(mkfifo(dir.file("BIG.fil").c_str(), 0644), 0);
    pid_t child = start(dir.path(), {});
    int reader = open(dir.file("BIG.fil").c_str(), O_RDONLY);
    wait_asleep(child);
    kill(child, SIGTERM);
    std::optional<int> status = wait_end(child);
    close(reader);
    ASSERT_TRUE(status) << "full FIFO: still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_TRUE(is_prefix(*dir.read("update_.bat"), clean_bat));
    unlink(dir.file("BIG.fil").c_str());
  }
  // The source a FIFO with no writer: the open waits.
  {
    unlink(dir.file("BIG.clw").c_str());
    ASSERT_EQ(mkfifo(dir.file("BIG.clw").c_str(), 0644), 0);
    pid_t child = start(dir.path(), {});
    wait_asleep(child);
    kill(child, SIGTERM);
    std::optional<int> status = wait_end(child);
    ASSERT_TRUE(status) << "source FIFO: still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  }
  // The source a FIFO whose writer went idle: the read waits.
  {
    pid_t child = start_on_a_fifo_source(20000);
    kill(child, SIGTERM);
    std::optional<int> status = wait_end(child);
    ASSERT_TRUE(status) << "idle source: still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    expect_prefixes();
    close(writer);
    writer = -1;
  }
  // Standard output a pipe that nobody reads: the writes wait; the disk files still get what
  // they hold.
  {
    unlink(dir.file("BIG.clw").c_str());
    dir.write("BIG.clw", source);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Start how;
    how.out_fd = ends[1];
    pid_t child = start(dir.path(), how);
    close(ends[1]);
    wait_asleep(child);
    kill(child, SIGTERM);
    std::optional<int> status = wait_end(child);
    close(ends[0]);
    ASSERT_TRUE(status) << "full standard output: still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    expect_prefixes();
    EXPECT_NE(dir.read("BIG.fil")->size() % 512, 0u) << "the last block held is written";
  }
}

// Under nohup a hang-up is nothing to the run, and neither are the break key's signal, a reader
// gone, a file grown too large, a resize or a continue: the run ends as a clean one.
TEST_F(SignalEnds, SignalsThatDoNotEndTheRun) {
  Start how;
  how.hangup_ignored = true;
  pid_t child = start_on_a_fifo_source(20000, how);
  for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGXFSZ, SIGWINCH, SIGCONT})
    ASSERT_EQ(kill(child, s), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(write(writer, source.data() + 20000, source.size() - 20000),
            static_cast<ssize_t>(source.size() - 20000));
  close(writer);
  writer = -1;
  std::optional<int> status = wait_end(child, 60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(dir.read("BIG.fil"), clean_fil);
  EXPECT_EQ(dir.read("update_.bat"), clean_bat);
}

// However little address space the program gets, it ends with a report or its output, never
// by an abort: the memory the ends need is set aside before the run. The sweep goes up from
// where the loader fails to where the run always succeeds.
TEST(MemoryEnds, AddressSpaceSweepAtStartUp) {
  TempDir dir;
  dir.write("SHOP.clw", long_source(2));
  int reports = 0;
  int clean_in_a_row = 0;
  for (rlim_t kb = 1500; kb <= 32000 && clean_in_a_row < 10; kb += 8) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Start how;
    how.binary = REFRAME_UNSANITIZED_BINARY;
    how.name = "SHOP";
    how.out_fd = ends[1];
    how.address_space = kb * 1024;
    pid_t child = start(dir.path(), how);
    close(ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    close(ends[0]);
    std::optional<int> status = wait_end(child);
    ASSERT_TRUE(status) << kb << " KB: still running";
    EXPECT_FALSE(WIFSIGNALED(*status)) << kb << " KB: " << strsignal(WTERMSIG(*status)) << "\n"
                                       << out;
    EXPECT_EQ(out.find("terminate"), std::string::npos) << kb << " KB: " << out;
    if (out.find("Out of memory") != std::string::npos) ++reports;
    const bool clean = WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                       out.find("FILE,PRE(A0)") != std::string::npos;
    clean_in_a_row = clean ? clean_in_a_row + 1 : 0;
  }
  EXPECT_GT(reports, 0) << "no limit met the program itself";
  EXPECT_EQ(clean_in_a_row, 10) << "no limit let the run succeed";
}

}  // namespace
}  // namespace reframe::testing
