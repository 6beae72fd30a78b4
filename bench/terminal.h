// Runs in a real terminal for the benchmark: a tmux pane on a server of the benchmark's own.
#pragma once

#include <string>
#include <vector>

namespace reframe::bench {

struct PaneRun {
  std::string failure;  // empty when the run was measured
  double seconds = 0;   // wall time of the command, from its start until it was reaped
  double user = 0;      // its CPU seconds in user mode
  double system = 0;    // and in the kernel
  int status = -1;      // exit status, or 128 + the signal that ended it
  long long bytes = 0;  // every byte it wrote to the terminal (tmux pipe-pane)
  std::string size;     // the pane's size as tmux reports it, e.g. 120x40
  std::string screen;   // the pane's rows once the command has ended
};

/// Runs `argv` (argv[0] a path) in `dir` with standard input from /dev/null, standard output and
/// error on a fresh `columns` x `rows` tmux pane, LC_ALL=C.UTF-8. The command starts only once
/// the pane's output is piped to `capture`, so every byte it writes is counted. `self` is this
/// benchmark's own binary, which times the command inside the pane (see pane_child).
PaneRun run_in_pane(const std::string& tmux, const std::string& self,
                    const std::vector<std::string>& argv, const std::string& dir, int columns,
                    int rows, const std::string& capture);

/// The side inside the pane: `reframe_bench --in-pane RESULT GO PROGRAM ARGS...` waits until GO
/// (a FIFO) is opened for writing, runs the program with standard input from /dev/null, and
/// writes its times and status to RESULT.
int pane_child(int argc, char** argv);

}  // namespace reframe::bench
