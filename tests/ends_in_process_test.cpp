// Every end of the program carried out in this process, on a fake platform: the bytes that
// reach standard output and the exit status that run_to_the_end hands back.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "console/console.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "platform/platform_fake.h"
#include "program/ends.h"
#include "support/in_process.h"
#include "support/run.h"
#include "text/text.h"

namespace reframe {
namespace {

using reframe::testing::no_controlling_terminal;
using reframe::testing::no_discard;

using platform::FakePlatform;

// What the program wrote to standard output.
std::string out;
// The one descriptor that claims to be a terminal, or -1.
int terminal_fd = -1;

// Bytes for descriptor 1 are collected in `out` and reported as wholly taken, so the caller sees
// no short write; any other descriptor goes to the real call.
long capture(int fd, const void* bytes, unsigned long count) {
  if (fd != 1) return platform::real_calls().write_file(fd, bytes, count);
  out.append(static_cast<const char*>(bytes), count);
  return static_cast<long>(count);
}
// Standard output onto standard error, where a death test can see it.
long onto_stderr(int fd, const void* bytes, unsigned long count) {
  // A death test matches its pattern against standard error alone, so text sent to descriptor 1
  // would otherwise go unseen. Other descriptors pass through unchanged, which lets channel files
  // be written for real.
  return platform::real_calls().write_file(fd == 1 ? 2 : fd, bytes, count);
}
// With `terminal_fd` at -1 no open descriptor matches, so both standard handles count as
// redirected.
int is_terminal(int fd) {
  return fd == terminal_fd ? 1 : 0;
}
int refuse_modes(int, platform::TerminalModes*) {
  return platform::failure(platform::Reason::other);
}
int accept_modes(int, platform::TerminalModes* modes) {
  *modes = {};
  return 0;
}
int leave_modes(int, const platform::TerminalModes*) {
  return 0;
}
int refuse_size(int, int*, int*) {
  return platform::failure(platform::Reason::other);
}

// A platform on which nothing touches the terminal this test runs in.
struct Platform {
  FakePlatform fake;
  Platform() {
    // `out` and `terminal_fd` are globals that outlive a case; without this reset, one case's
    // output would show up in the next one's comparison.
    out.clear();
    terminal_fd = -1;
    fake.forward.write_file = capture;
    fake.forward.is_terminal = is_terminal;
    fake.forward.get_modes = accept_modes;
    fake.forward.set_modes = leave_modes;
    fake.forward.discard_input = no_discard;
    fake.forward.open_controlling_terminal = no_controlling_terminal;
  }
};

// Carries `body` through to its end and returns the exit status. The run state is reset first
// because several runs share this process. The argument list holds the program name alone.
int run(void (*body)(int, char**)) {
  reset_run_state();
  char name[] = "reframe";
  char* argv[] = {name, nullptr};
  return run_to_the_end(body, 1, argv);
}

void start(int argc, char** argv) {
  console_start(platform::command_tail(argc, argv, 1));
}

// Formats a place the way the reports print it, each half padded to at least four upper-case hex
// digits: segment 0x12 and offset 0xAB give "0012:00AB".
std::string address_of(const Where& where) {
  CallSite site = call_site_of(where);
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", unsigned{site.segment}, unsigned{site.offset});
  return text;
}

TEST(StartupFailure, TerminalThatRefusesIsReportedByItsTextAlone) {
  struct Case {
    const char* what;
    int fd;
    bool modes_refused;
  };
  const Case cases[] = {
      {"standard output refuses its modes", 1, true},
      {"standard input refuses its modes", 0, true},
      {"standard output refuses its size", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Platform p;
    terminal_fd = c.fd;
    // One refusal is installed per case; the modes stay accepted when the size is refused, so the
    // two failures are tested apart.
    if (c.modes_refused)
      p.fake.forward.get_modes = refuse_modes;
    else
      p.fake.forward.window_size = refuse_size;
    int status = run(+[](int argc, char** argv) {
      start(argc, argv);
      // Reached only if the start succeeds. The run would then end normally with empty output, and
      // the comparison of `out` below would fail.
      mark_running();
      raise_normal_end();
    });
    EXPECT_EQ(out, "Error during run-time initialization");
    EXPECT_EQ(status, 0);
  }
}

TEST(StartupFailure, OutOfMemoryBeforeTheRun) {
  Platform p;
  // `mark_running` is left out on purpose: the same exception thrown after it gives a located
  // report and status 255, as a later test shows.
  int status = run(+[](int argc, char** argv) {
    start(argc, argv);
    throw std::bad_alloc();
  });
  EXPECT_EQ(out, "Out of memory");
  EXPECT_EQ(status, 0);
}

// Global because the bodies are passed as plain function pointers and so cannot capture; a body
// sets it, and the test reads it once the run has ended.
Where site;

TEST(ErrorEnd, ReportOnAFreshLineWithThePlace) {
  Platform p;
  int status = run(+[](int argc, char** argv) {
    start(argc, argv);
    mark_running();
    // Leaves the row unfinished, so the expected report has to begin with a line end.
    screen_write(Text("..."));
    site = Where::current();
    mid_text(Text("abc"), 0, 1, site);
  });
  EXPECT_EQ(out, "...\r\nIllegal function call in module REFRAME  at address " + address_of(site) +
                     "\r\n");
  EXPECT_EQ(status, 255);
}

TEST(ErrorEnd, OutOfMemoryWhileRunningIsError7AtTheFailingCall) {
  Platform p;
  int status = run(+[](int argc, char** argv) {
    start(argc, argv);
    mark_running();
    site = Where::current();
    // A named object, so that it is still alive when the next statement throws; the report is
    // expected to carry its `site`.
    ServiceCall call(site);
    throw std::bad_alloc();
  });
  EXPECT_EQ(out, "\r\nOut of memory in module REFRAME  at address " + address_of(site) + "\r\n");
  EXPECT_EQ(status, 255);
}

TEST(ErrorEnd, StartupClassWhileRunningHasLineEndsButNoPlace) {
  Platform p;
  int status = run(+[](int argc, char** argv) {
    start(argc, argv);
    mark_running();
    raise_error(startup::memory_arena, ErrorClass::startup);
  });
  EXPECT_EQ(out, "\r\nDOS memory-arena error\r\n");
  EXPECT_EQ(status, 255);
}

TEST(OtherEnds, BreakAndNormalEnd) {
  {
    // Each end gets its own block, so the first platform is gone before the second is built and
    // clears `out`.
    Platform p;
    int status = run(+[](int argc, char** argv) {
      start(argc, argv);
      mark_running();
      screen_write(Text("Enter filename (No Extension) ? "));
      raise_break();
    });
    EXPECT_EQ(out, "Enter filename (No Extension) ? *Break*");
    EXPECT_EQ(status, 0);
  }
  {
    Platform p;
    int status = run(+[](int argc, char** argv) {
      start(argc, argv);
      mark_running();
      raise_normal_end();
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(status, 0);
  }
}

// A terminating signal: no report, the output channels written with what they hold (a channel
// that fails does not stop the others), then the end by the signal itself.
TEST(SignalEnd, ChannelsWrittenThenTheSignalsOwnEnd) {
  // Created outside the death test, in the parent process, so the files can still be read after
  // the child is killed.
  testing::TempDir dir;
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) std::_Exit(2);
        Platform p;
        p.fake.forward.write_file = onto_stderr;
        p.fake.plan({{platform::CallKind::write_file}, 1, false, platform::Reason::device_io});
        run(+[](int argc, char** argv) {
          start(argc, argv);
          mark_running();
          open_channel(Text("o"), 2, Text("FIRST.TXT"), -1);
          open_channel(Text("o"), 3, Text("SECOND.TXT"), -1);
          // The planned fault hits only the first write. Both lines wait in their channels until
          // the end, where channel 2 meets the fault and channel 3 is then written normally.
          write_line(2, Text("refused"));
          write_line(3, Text("kept"));
          // If this returned through `run`, the child would exit with 3 and the check for death by
          // SIGTERM would fail.
          raise_signal_end(SIGTERM);
        });
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
  EXPECT_EQ(dir.read("SECOND.TXT"), "kept\r\n");
  EXPECT_EQ(dir.read("FIRST.TXT"), "");
}

}  // namespace
}  // namespace reframe
