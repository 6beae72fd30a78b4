// The ends of the real program with both standard handles redirected: what reaches standard
// output, what the output files keep, and the exit status. No pause comes in this setting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/run.h"

namespace reframe::testing {
namespace {

// One report line as it stands after the line end that opens it.
std::string report(const std::string& text) {
  return "\r\n" + text + " in module REFRAME  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n";
}

RunOptions named(const std::string& name) {
  RunOptions options;
  options.args = {name};
  return options;
}

// Runs reframe on `name` under a file-size limit with standard output on a pipe, so that the
// limit meets only the files that the program writes.
RunResult run_with_file_size_limit(const std::string& dir, const std::string& name, rlim_t limit) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    if (chdir(dir.c_str()) != 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(pipe_ends[1], 1);
    close(pipe_ends[0]);
    rlimit size{limit, limit};
    setrlimit(RLIMIT_FSIZE, &size);
    execl(REFRAME_BINARY, REFRAME_BINARY, name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[1]);
  RunResult result;
  pollfd readable{pipe_ends[0], POLLIN, 0};
  char buffer[4096];
  long n = 1;
  while (n > 0 && poll(&readable, 1, 60000) == 1) {
    n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n > 0) result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_ends[0]);
  if (n > 0) kill(child, SIGKILL);  // no end within a minute
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

bool matches(const std::string& out, const std::string& pattern) {
  return std::regex_match(out, std::regex(pattern));
}

TEST(EndsRedirected, MissingSource) {
  TempDir dir;
  RunResult first = run_reframe(dir.path(), named("nosuch"));
  EXPECT_TRUE(matches(first.out, report("File not found"))) << first.out;
  EXPECT_EQ(first.status, 255);
  EXPECT_FALSE(dir.read("NOSUCH.fil") || dir.read("update_.bat"));

  // The failing call is the same one, so the address is too.
  RunResult second = run_reframe(dir.path(), named("nosuch"));
  EXPECT_EQ(second.out, first.out);
}

TEST(EndsRedirected, ErrorWhileDotsAreOnAnUnfinishedRow) {
  TempDir dir;
  // Two lines of preamble, then a line too long to be read.
  dir.write("DOTS.clw", "a\r\nb\r\n" + std::string(32767, 'x') + "\r\n");
  RunResult r = run_reframe(dir.path(), named("dots"));
  EXPECT_TRUE(matches(r.out, "\\.\\." + report("Illegal function call"))) << r.out;
  EXPECT_EQ(r.status, 255);
  // The channels were closed with what had been written.
  EXPECT_EQ(dir.read("update_.bat"), crlf_lines({"@echo off"}));
  EXPECT_EQ(dir.read("DOTS.fil"), "");
}

TEST(EndsRedirected, BreakAtThePrompt) {
  TempDir dir;
  RunOptions typed;
  typed.stdin_bytes = std::string("AB\x03") + "CD\r\n";  // typed on after the break key
  RunResult r = run_reframe(dir.path(), typed);
  EXPECT_EQ(r.out, "Enter filename (No Extension) ? *Break*");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(dir.read("update_.bat"));
}

TEST(EndsRedirected, FailureInsideTheShutdownHasAReportOfItsOwn) {
  TempDir dir;
  const std::string head = "Cust                 FILE,DRIVER('Clarion'),PRE(CU)";
  const std::string body = std::string(13, ' ') + std::string(400, 'X');
  // The short END stops the run with error 5 while both outputs still wait in their buffers.
  dir.write("S.clw", crlf_lines({head, body, "END"}));
  const std::string script = crlf_lines({
      "@echo off",
      "echo Processing file Cust  Please wait...",
      "if exist Cust.dat cfil S.fil Cust /v",
      "if not exist Cust.dat cfil S.fil Cust I= /v",
  });
  // Room for the whole script, not for the waiting lines of S.fil.
  const rlim_t limit = 200;
  ASSERT_LT(script.size(), limit);

  RunResult r = run_with_file_size_limit(dir.path(), "s", limit);
  const std::string written = crlf_lines({"Cust                 FILE,PRE(CU)", body});
  // The screen: the empty row of dots, then the echo of what went to S.fil.
  const std::string echo = "\r\n" + written;
  ASSERT_EQ(r.out.substr(0, echo.size()), echo);
  EXPECT_TRUE(
      matches(r.out.substr(echo.size()), report("Illegal function call") + report("Disk full")))
      << r.out;
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(dir.read("update_.bat"), script);
  EXPECT_EQ(dir.read("S.fil"), written.substr(0, limit));
}

}  // namespace
}  // namespace reframe::testing
