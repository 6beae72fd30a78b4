// What the tests of Windows alone need beside run.h: the programs of the Windows build under the
// tests' Wine prefix, the Linux build for the same run, batch files run by Wine's cmd.exe, a file
// held by another Windows program, and drives of the prefix's own.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

namespace reframe::testing {

/// The name under Wine of a Linux path: Wine's drive Z: is the root of the Linux tree.
std::string windows_name(const std::string& linux_path);

/// The Wine prefix that every Windows program of the tests runs in (tools/wine).
std::string wine_prefix();

/// The Windows name of a program of the Windows test build, such as "cfil.exe".
std::string helper_name(const std::string& program);

/// reframe.exe under Wine with these options; options.binary is set here.
RunResult run_windows(const std::string& dir, RunOptions options);

/// The Linux build of the same sources, on the same options.
RunResult run_linux(const std::string& dir, RunOptions options);

/// Writes `lines` as the batch file `name` in `dir`, each ended by CR LF.
void write_batch(const std::string& dir, const std::string& name,
                 const std::vector<std::string>& lines);

/// Runs the batch file `name` of `dir` there with Wine's cmd.exe (`cmd /c name`). Its status is
/// that of the batch file: one that ends with `exit %errorlevel%` hands on that of a program.
RunResult run_batch(const std::string& dir, const std::string& name, RunOptions options = {});

/// The line of a batch file that runs reframe.exe with `tail` as its command tail, exactly.
std::string reframe_command(const std::string& tail);

/// What a run leaves for its user to see: its status, its two streams and every file below its
/// directory (by the path under it, with its bytes).
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> files;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
void PrintTo(const Outcome& outcome, std::ostream* os);

/// The outcome of `result`, a run in `dir` (standard error apart).
Outcome outcome_of(const std::string& dir, const RunResult& result);

/// The same files, each under its path, in a folder of their own for each build; each build
/// run there on `options`: what the Windows build and the Linux build leave.
struct BothBuilds {
  Outcome windows;
  Outcome linux;
};
BothBuilds run_both(const std::vector<std::pair<std::string, std::string>>& files,
                    const RunOptions& options);

/// holder.exe keeps `path` open with no sharing while the object lives.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  int pid_ = -1;
  int input_ = -1;  // the holder's standard input: it lets go when this closes
};

/// What holder.exe --try says of opening `path` for `how` (read, write or delete) with every share
/// mode: "opened", or "refused" and the system's error (32: a sharing violation).
std::string try_open(const std::string& how, const std::string& path);

/// reframe.exe started in `dir` with `args`, its standard output a pipe that nobody reads until
/// the run has filled it: the run then waits in a write of its screen stream with its files
/// open, as long as the test likes.
class StalledRun {
 public:
  StalledRun(const std::string& dir, const std::vector<std::string>& args);
  ~StalledRun();
  StalledRun(const StalledRun&) = delete;
  StalledRun& operator=(const StalledRun&) = delete;

  /// Waits until the pipe holds `bytes` or more and no byte has come for a moment; false when
  /// the run ended first or that never came.
  bool wait_stalled(std::size_t bytes);
  /// Reads the pipe to its end and waits for the run: its status, or -1.
  int finish();

 private:
  int pid_ = -1;
  int output_ = -1;
};

/// Drive `letter` of the tests' Wine prefix is the Linux folder `path` while the object lives.
class WineDrive {
 public:
  WineDrive(char letter, const std::string& path);
  ~WineDrive();
  WineDrive(const WineDrive&) = delete;
  WineDrive& operator=(const WineDrive&) = delete;

 private:
  std::string link_;
};

}  // namespace reframe::testing
