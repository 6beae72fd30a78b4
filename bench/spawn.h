// Child processes of the benchmark: timed, each in a new session, with its own resource usage.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace reframe::bench {

struct Outcome {
  double seconds = 0;     // wall time from fork until the child is reaped
  double user = 0;        // CPU seconds in user mode
  double system = 0;      // CPU seconds in the kernel
  long peak_rss_kib = 0;  // ru_maxrss from wait4, or with own_peak the program's VmHWM
  int status = -1;        // exit status, or 128 + the signal that ended it
};

struct Streams {
  std::string in = "/dev/null";
  std::string out = "/dev/null";  // created or cut
  std::string err = "/dev/null";
  bool out_through_pipe = false;   // standard output is a pipe, drained into `out` by the parent
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes for the child; -1: unchanged
  std::vector<std::string> env;    // NAME=value entries added to the child's environment
  bool own_peak = false;           // peak_rss_kib of the program alone (traced); not with the pipe
};

/// Runs `argv` (argv[0] a path) in `dir`, in a new session without a controlling terminal.
Outcome run_detached(const std::vector<std::string>& argv, const std::string& dir,
                     const Streams& streams);

/// Runs `argv` and returns its exit status; what it writes to standard output goes to `out`.
int run_captured(const std::vector<std::string>& argv, std::string& out);

struct TerminalOutcome {
  Outcome run;
  long long bytes = 0;     // everything the terminal received, read from the master side
  bool timed_out = false;  // the child was killed after the deadline
  std::string slave;       // the terminal's device name, e.g. /dev/pts/3
};

/// Runs a command in `dir` on a fresh pseudo-terminal of `columns` x `rows`, which becomes its
/// controlling terminal and its standard input, output and error. `command` is given the
/// terminal's device name and returns the argv (argv[0] a path), so that a tracer can be told
/// which writes to count. Everything the terminal receives is drained and stored in `capture`.
/// `env` entries NAME=value are added to the child's environment.
TerminalOutcome run_on_terminal(
    const std::function<std::vector<std::string>(const std::string&)>& command,
    const std::string& dir, int columns, int rows, const std::vector<std::string>& env,
    const std::string& capture);

/// The monotonic clock in seconds.
double monotonic_seconds();

/// True when `path` names an executable file.
bool executable(const std::string& path);

}  // namespace reframe::bench
