/*
 * Runs the Windows build through the wine wrapper and the Linux build directly, and gathers what
 * each run leaves in a form that can be compared. The run functions only set the binary and
 * arguments and hand over to run_reframe; outcome_of then reads the directory back, so it belongs
 * after the run has ended. HeldFile and StalledRun fork their own children over pipes instead,
 * because a test has to act while those still run. There the closing of pipe ends decides whether
 * the other side ever sees the end of its input.
 */
#include "windows/support/wine.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace reframe::testing {

namespace fs = std::filesystem;

namespace {

const std::string wine = std::string(REFRAME_SOURCE_DIR) + "/tools/wine";

}  // namespace

// Relies on Z: standing for the Linux root: "/tmp/a/../b" becomes "Z:\tmp\b".
std::string windows_name(const std::string& linux_path) {
  std::string name = "Z:" + fs::absolute(linux_path).lexically_normal().string();
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

std::string wine_prefix() {
  const char* set = std::getenv("WINEPREFIX");
  // An empty WINEPREFIX counts as unset.
  return set != nullptr && *set != '\0' ? set : std::string(REFRAME_SOURCE_DIR) + "/build/wine";
}

std::string helper_name(const std::string& program) {
  return windows_name(std::string(REFRAME_WINDOWS_HELPERS) + "/" + program);
}

RunResult run_windows(const std::string& dir, RunOptions options) {
  // The wrapper is the binary here, so the program goes in front as its first argument. The
  // options are a copy: the caller can pass the same ones to run_linux afterwards.
  options.args.insert(options.args.begin(), REFRAME_WINE_EXE);
  options.binary = wine;
  return run_reframe(dir, options);
}

RunResult run_linux(const std::string& dir, RunOptions options) {
  options.binary = REFRAME_LINUX_BINARY;
  return run_reframe(dir, options);
}

void write_batch(const std::string& dir, const std::string& name,
                 const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\r\n";
  std::FILE* file = std::fopen((fs::path(dir) / name).c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + name);
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose is tested first so that the file is closed even after a short write; buffered bytes may
  // also fail only there.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("cannot write " + name);
}

RunResult run_batch(const std::string& dir, const std::string& name, RunOptions options) {
  options.binary = wine;
  // Replaces whatever arguments the caller set: the program's own tail stands in the batch file.
  options.args = {"cmd.exe", "/c", name};
  return run_reframe(dir, options);
}

// The tail is joined on as it is, so the caller supplies the blank before the name, as in " shop";
// an empty tail adds nothing.
std::string reframe_command(const std::string& tail) {
  return windows_name(REFRAME_WINE_EXE) + tail;
}

// GoogleTest finds this by its name and argument type when an EXPECT_EQ on two outcomes fails.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  auto quoted = [](const std::string& bytes) {
    std::string shown;
    // Unsigned, so that byte 0xb3 prints as \xb3 and is not sign-extended to ffffffb3.
    for (unsigned char c : bytes) {
      if (c == '\n') {
        shown += "\\n\n    ";
      } else if (c == '\r') {
        shown += "\\r";
      } else if (c < 32 || c >= 127) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        shown += hex;
      } else {
        shown += static_cast<char>(c);
      }
    }
    return shown;
  };
  *os << "\n  status " << outcome.status << "\n  out: " << quoted(outcome.out)
      << "\n  err: " << quoted(outcome.err);
  for (const auto& [name, bytes] : outcome.files)
    *os << "\n  " << name << ": " << quoted(bytes);
}

Outcome outcome_of(const std::string& dir, const RunResult& result) {
  Outcome outcome{result.status, result.out, result.err, {}};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    // Directories get no entry of their own, so an empty one left behind does not show in the
    // comparison.
    if (!entry.is_regular_file()) continue;
    std::FILE* file = std::fopen(entry.path().c_str(), "rb");
    std::string bytes;
    if (file == nullptr) {
      bytes = "<unreadable>";
    } else {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append(buffer, n);
      std::fclose(file);
    }
    outcome.files[fs::relative(entry.path(), dir).string()] = bytes;
  }
  return outcome;
}

BothBuilds run_both(const std::vector<std::pair<std::string, std::string>>& files,
                    const RunOptions& options) {
  TempDir windows_dir;
  TempDir linux_dir;
  for (const auto& [name, bytes] : files) {
    windows_dir.write(name, bytes);
    linux_dir.write(name, bytes);
  }
  // Braces evaluate in order, and each run is an argument of outcome_of: it has finished before
  // its directory is read.
  return {outcome_of(windows_dir.path(), run_windows(windows_dir.path(), options)),
          outcome_of(linux_dir.path(), run_linux(linux_dir.path(), options))};
}

// Returns only once the holder has reported "held", so the file is already taken when the caller
// starts its run.
HeldFile::HeldFile(const std::string& path) {
  int to_holder[2];
  int from_holder[2];
  if (pipe(to_holder) != 0 || pipe(from_holder) != 0) throw std::runtime_error("pipe failed");
  std::string holder = std::string(REFRAME_WINDOWS_HELPERS) + "/holder.exe";
  std::string name = windows_name(path);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setsid();
    dup2(to_holder[0], 0);
    dup2(from_holder[1], 1);
    close(to_holder[0]);
    // If the child kept this write end, the holder's input would never end, even after the parent
    // closes its own.
    close(to_holder[1]);
    close(from_holder[0]);
    close(from_holder[1]);
    execl(wine.c_str(), wine.c_str(), holder.c_str(), name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_holder[0]);
  // With this copy closed, the read below ends when the child dies without a word, instead of
  // blocking.
  close(from_holder[1]);
  input_ = to_holder[1];
  std::string said;
  char c = 0;
  while (read(from_holder[0], &c, 1) == 1 && c != '\n')
    said += c;
  close(from_holder[0]);
  if (said != "held") {
    close(input_);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("holder.exe did not hold " + path + ": " + said);
  }
}

HeldFile::~HeldFile() {
  // The end of its input is what makes the holder let go and exit, so this must come before the
  // wait.
  close(input_);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string try_open(const std::string& how, const std::string& path) {
  TempDir dir;
  RunOptions options;
  options.binary = wine;
  options.args = {std::string(REFRAME_WINDOWS_HELPERS) + "/holder.exe", "--try", how,
                  windows_name(path)};
  std::string said = run_reframe(dir.path(), options).out;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
    said.pop_back();
  return said;
}

StalledRun::StalledRun(const std::string& dir, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> words{wine, REFRAME_WINE_EXE};
  words.insert(words.end(), args.begin(), args.end());
  // These point into the strings of words, so they are taken only after the last insert, which
  // could move them.
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setsid();
    int none = open("/dev/null", O_RDWR);
    if (none < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(none, 0);
    dup2(pipe_fds[1], 1);
    dup2(none, 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(none);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Otherwise finish() would never read an end of file.
  close(pipe_fds[1]);
  output_ = pipe_fds[0];
}

StalledRun::~StalledRun() {
  if (pid_ > 0) finish();
}

// True once at least `bytes` are queued and the count has stayed the same for 20 polls in a row,
// about 200 ms: the program is then blocked on the full pipe or otherwise silent. Gives up after
// 3000 polls, about 30 seconds.
bool StalledRun::wait_stalled(std::size_t bytes) {
  int last = -1;
  int same = 0;
  for (int i = 0; i < 3000; ++i) {
    int queued = 0;
    if (ioctl(output_, FIONREAD, &queued) != 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has been reaped here, so finish() must not wait for it again.
      pid_ = -1;
      return false;
    }
    same = queued == last ? same + 1 : 0;
    last = queued;
    if (static_cast<std::size_t>(queued) >= bytes && same >= 20) return true;
    usleep(10000);
  }
  return false;
}

// Empties the pipe before waiting, since a program blocked on writing could not exit. Gives -1 for
// a run already reaped or ended by a signal.
int StalledRun::finish() {
  if (output_ >= 0) {
    char buffer[65536];
    while (read(output_, buffer, sizeof buffer) > 0) {
    }
    close(output_);
    output_ = -1;
  }
  int status = 0;
  if (pid_ < 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

WineDrive::WineDrive(char letter, const std::string& path)
    : link_(wine_prefix() + "/dosdevices/" + static_cast<char>(std::tolower(letter)) + ":") {
  // Creating a link fails where one exists, so an older one goes first; remove takes the link, not
  // the directory behind it.
  std::error_code ignored;
  fs::remove(link_, ignored);
  // The target is made absolute because a relative one would be resolved from dosdevices.
  fs::create_directory_symlink(fs::absolute(path), link_);
}

WineDrive::~WineDrive() {
  std::error_code ignored;
  fs::remove(link_, ignored);
}

}  // namespace reframe::testing
