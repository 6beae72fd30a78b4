// Running the real reframe binary from a test: in a fresh temporary directory, in a new session
// without a controlling terminal, with an explicit standard input.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace reframe::testing {

/// A temporary directory that is removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  /// Writes `bytes` to the file `name` under the directory, making parent folders.
  void write(const std::string& name, const std::string& bytes) const;
  /// The bytes of the file `name`, or nullopt when it does not exist.
  std::optional<std::string> read(const std::string& name) const;

 private:
  std::string path_;
};

/// A user who is not root, with ids of its own.
struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
/// The unprivileged user and group 65534 ("nobody" and "nogroup" on most systems), when the
/// binary can be run as that user here: this process runs as root, and the user can reach the
/// binary and the temporary directory. nullopt otherwise.
std::optional<UserIds> unprivileged_user();

struct RunOptions {
  std::vector<std::string> args;          // after the program name
  std::string stdin_bytes;                // fed through a file
  bool stdin_closed = false;              // descriptor 0 closed instead
  bool stdout_closed = false;             // descriptor 1 closed, after everything below
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE in bytes
  std::vector<std::string> env;           // extra NAME=value entries
  std::string binary;                     // empty: the reframe under test
  bool stdout_to_file = false;            // standard output to a regular file, not a pipe
  bool stderr_apart = false;              // standard error to RunResult::err, not with out
  std::string stdout_device;              // standard output on this device ("/dev/full")
  // Standard output, standard error on this file of the run's directory, opened as the shell's
  // `>` (`>>` with stdout_appends) and `2>` open it; empty: as above.
  std::string stdout_on;
  bool stdout_appends = false;
  std::string stderr_on;
  // When set, the child waits for one byte from this descriptor before it starts the binary, so
  // that runs forked one after another start at one moment.
  int start_gate = -1;
  // The binary runs as this user, in its group alone; every descriptor above is opened first.
  std::optional<UserIds> user;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when it ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // everything it wrote to standard output
  std::string err;  // everything it wrote to standard error, with stderr_apart
};

/// Runs the binary in `dir` as its current directory and waits for it (at most 60 seconds).
RunResult run_reframe(const std::string& dir, const RunOptions& options);

/// The bytes of the bundled example, examples/SHOP.clw.
std::string example_source();

/// CR LF joined lines, each followed by CR LF: the shape of every file the program writes.
std::string crlf_lines(const std::vector<std::string>& lines);

}  // namespace reframe::testing
