/*
 * Runs a program as a child process, either detached with redirected streams, captured through a
 * pipe, or on a pseudo-terminal, and reports its status, times and peak memory. A runner prepares
 * argument pointers and descriptors, forks, connects the descriptors in the child and calls execv.
 * The parent reads whatever output passes through it and then lets reap() collect the child. A
 * failure in the parent throws, whereas one in the child prints a reason and ends with 127, since
 * an exception there would unwind a copy of the benchmark.
 */
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace reframe::bench {
namespace {

double now() {
  return monotonic_seconds();
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// Call it directly after the failing call, while errno still holds the reason.
std::runtime_error system_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// The argv as the exec call wants it; the strings stay owned by `argv`.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// In the child, after fork: report why it could not start, and leave with 127 as a shell does.
[[noreturn]] void child_failure(const char* what) {
  const char* reason = std::strerror(errno);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": ", 2);
  (void)!::write(2, reason, std::strlen(reason));
  (void)!::write(2, "\n", 1);
  _exit(127);
}

// For the child only, since a failure ends the process.
void open_as(const std::string& path, int flags, int target) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) child_failure(path.c_str());
  // When the target number was free, open may return it directly; closing it then would undo the
  // redirection.
  if (fd != target) {
    if (::dup2(fd, target) < 0) child_failure("dup2");
    ::close(fd);
  }
}

// The peak resident set of the process image that `pid` runs now, in KiB; -1 when unknown.
long peak_of(pid_t pid) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// Waits for the child. A traced child (PTRACE_TRACEME before its exec) is held at its exit for a
// moment, so that the peak of its own image is read: ru_maxrss would also count the copy of the
// benchmark that ran between fork and exec.
Outcome reap(pid_t pid, double started, bool traced = false) {
  int status = 0;
  rusage usage{};
  long peak = -1;
  for (;;) {
    if (::wait4(pid, &status, 0, &usage) < 0) {
      if (errno == EINTR) continue;
      throw system_failure("wait4");
    }
    // An untraced child is reported only once it has ended, so the loop is left at the first
    // result. A traced one also reports stops and has to be resumed after each.
    if (!traced || !WIFSTOPPED(status)) break;
    int signal = WSTOPSIG(status);
    // For a ptrace event the bits above 16 hold the event number, which tells the exit stop from a
    // plain SIGTRAP.
    if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
      peak = peak_of(pid);
      // Zero resumes the child without a signal; passing the SIGTRAP on would kill it. Other
      // signals keep their number and are delivered.
      signal = 0;
    } else if (signal == SIGTRAP && (status >> 16) == 0 && peak < 0) {
      // The stop after the exec.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      signal = 0;
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, signal);
  }
  Outcome outcome;
  outcome.seconds = now() - started;
  outcome.user = seconds_of(usage.ru_utime);
  outcome.system = seconds_of(usage.ru_stime);
  outcome.peak_rss_kib = peak >= 0 ? peak : usage.ru_maxrss;  // Linux reports it in KiB
  // Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL, signal 9, gives
  // 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Continues after partial writes until all bytes are out; `what` serves only the error message.
void write_all(int fd, const char* bytes, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw system_failure("write " + what);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Called in the child, so the benchmark's own environment stays unchanged. Entries have the form
// NAME=value and are split at the first "=", so a value may contain more of them; existing
// variables are overwritten.
void add_environment(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    std::size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

// Copies everything from `fd` to `out` until its writers are gone.
void drain(int fd, int out, const std::string& what) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw system_failure("read " + what);
    if (n == 0) return;
    if (out >= 0) write_all(out, buffer.data(), static_cast<std::size_t>(n), what);
  }
}

}  // namespace

Outcome run_detached(const std::vector<std::string>& argv, const std::string& dir,
                     const Streams& streams) {
  std::vector<char*> args = exec_args(argv);
  int pipe_ends[2] = {-1, -1};
  int drained = -1;
  if (streams.out_through_pipe) {
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
    // descriptor 1 does not inherit the flag.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw system_failure("pipe");
    drained = ::open(streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (drained < 0) throw system_failure(streams.out);
  }
  // Taken before the fork, so the measured time includes starting the process.
  double started = now();
  pid_t pid = ::fork();
  if (pid < 0) throw system_failure("fork");
  if (pid == 0) {
    // A new session has no controlling terminal, so the program cannot reach the benchmark's
    // through /dev/tty.
    if (::setsid() < 0) child_failure("setsid");
    if (::chdir(dir.c_str()) != 0) child_failure(dir.c_str());
    open_as(streams.in, O_RDONLY, 0);
    if (streams.out_through_pipe) {
      if (::dup2(pipe_ends[1], 1) < 0) child_failure("dup2");
    } else {
      open_as(streams.out, O_WRONLY | O_CREAT | O_TRUNC, 1);
    }
    open_as(streams.err, O_WRONLY | O_CREAT | O_TRUNC, 2);
    // A negative limit means none. Beyond the limit a write raises SIGXFSZ, which ends the program
    // by default, or fails with EFBIG if that signal is ignored.
    if (streams.file_size_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(streams.file_size_limit),
                   static_cast<rlim_t>(streams.file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) child_failure("setrlimit");
    }
    add_environment(streams.env);
    // Done last, because from here the exec itself stops the child until reap() resumes it.
    if (streams.own_peak && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      child_failure("ptrace");
    ::execv(args[0], args.data());
    child_failure(args[0]);
  }
  if (streams.out_through_pipe) {
    ::close(pipe_ends[1]);
    drain(pipe_ends[0], drained, streams.out);
    ::close(pipe_ends[0]);
    if (::close(drained) != 0) throw system_failure("close " + streams.out);
  }
  return reap(pid, started, streams.own_peak);
}

int run_captured(const std::vector<std::string>& argv, std::string& out) {
  std::vector<char*> args = exec_args(argv);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw system_failure("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw system_failure("fork");
  if (pid == 0) {
    open_as("/dev/null", O_RDONLY, 0);
    if (::dup2(pipe_ends[1], 1) < 0) child_failure("dup2");
    // From here on a failed exec leaves no message, only the status 127.
    open_as("/dev/null", O_WRONLY, 2);
    ::execv(args[0], args.data());
    child_failure(args[0]);
  }
  ::close(pipe_ends[1]);
  // Reading to the end before waiting matters: a child that fills the pipe would block and never
  // exit.
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  // Only the status is used, so the start time passed here has no meaning.
  return reap(pid, now()).status;
}

// Takes a function instead of a finished argv because the terminal's name, which the command may
// need, is known only once the terminal exists. It is called in the parent, before the fork and
// the start of the clock.
TerminalOutcome run_on_terminal(
    const std::function<std::vector<std::string>(const std::string&)>& command,
    const std::string& dir, int columns, int rows, const std::vector<std::string>& env,
    const std::string& capture) {
  TerminalOutcome result;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw system_failure("posix_openpt");
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) throw system_failure("grantpt");
  const char* name = ::ptsname(master);
  if (name == nullptr) throw system_failure("ptsname");
  // Copied at once, as ptsname returns a buffer that a later call may overwrite.
  result.slave = name;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  // Set before the fork, so the program finds the right size when it first asks.
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) throw system_failure("TIOCSWINSZ");
  // The parent holds the slave side open until the child has it, so the master never sees a
  // hang-up before the child starts; once every slave descriptor is closed, reads give EIO.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw system_failure(result.slave);
  int out = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw system_failure(capture);

  std::vector<std::string> argv = command(result.slave);
  std::vector<char*> args = exec_args(argv);
  double started = now();
  pid_t pid = ::fork();
  if (pid < 0) throw system_failure("fork");
  if (pid == 0) {
    // Only a session leader without a terminal can take one as its controlling terminal, so this
    // has to precede TIOCSCTTY.
    if (::setsid() < 0) child_failure("setsid");
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_failure("TIOCSCTTY");
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slave, fd) < 0) child_failure("dup2");
    }
    if (::chdir(dir.c_str()) != 0) child_failure(dir.c_str());
    add_environment(env);
    ::execv(args[0], args.data());
    child_failure(args[0]);
  }
  ::close(slave);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // Drain until every slave descriptor is gone. A program that waits for a key at its end gets
  // one Enter after five quiet seconds; one that never ends is killed after ten minutes.
  const double deadline = started + 600;
  double last_data = now();
  bool key_sent = false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Waits 100 ms at most, so that the time checks below also run while the program is silent.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) throw system_failure("poll");
    // Tried whatever poll returned: the descriptor does not block, and EAGAIN just means there is
    // nothing yet.
    ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      result.bytes += n;
      write_all(out, buffer.data(), static_cast<std::size_t>(n), capture);
      last_data = now();
      continue;
    }
    if (n == 0 || (n < 0 && errno == EIO)) break;
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw system_failure("read terminal");
    double t = now();
    if (!key_sent && t - last_data > 5) {
      (void)!::write(master, "\r", 1);
      key_sent = true;
    }
    if (!result.timed_out && t > deadline) {
      ::kill(pid, SIGKILL);
      // Ensures a single kill. The loop goes on until the terminal is closed, so output still
      // waiting is captured.
      result.timed_out = true;
    }
  }
  result.run = reap(pid, started);
  ::close(master);
  if (::close(out) != 0) throw system_failure("close " + capture);
  return result;
}

// Counts from an arbitrary point, so only differences mean anything; setting the system clock does
// not disturb them.
double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The test for a regular file is needed because directories can pass the X_OK check too. Symbolic
// links are followed.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace reframe::bench
