/*
 * Runs the real program as a child process and gathers what the run leaves behind: exit status or
 * signal, captured output and the files in temporary directories. run_reframe prepares arguments
 * and environment, forks, lets the child arrange its descriptors, limits and user, then drains the
 * output before it reaps the child. Its capture files live in a temporary directory of their own,
 * so they do not appear among the files of the run. Tests that need a run without root's rights
 * ask unprivileged_user for ids and pass them in the options.
 */
#include "support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace reframe::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "reframe-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is taken from the pattern only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Read-only folders made by a test would stop the removal.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The rights are added before the increment, which is the step that opens the folder and goes
    // down into it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened gives nullopt, so a test can tell it from an empty one.
std::optional<std::string> TempDir::read(const std::string& name) const {
  std::ifstream in(fs::path(path_) / name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Takes on the user's ids for good: its group alone, then its user.
bool become(const UserIds& user) {
  // The user id goes last: once root is given up, the process may no longer change its groups.
  return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

std::optional<UserIds> find_unprivileged_user() {
  if (geteuid() != 0) return std::nullopt;
  // The ids need no entry in the user database, which a static build could not always read.
  const UserIds user{65534, 65534};
  // The user must reach the binary and the folders the tests make their directories in.
  std::string binary = REFRAME_BINARY;
  std::string temporary = fs::temp_directory_path().string();
  // The change of ids cannot be undone, so a child tries it and reports by its exit status, while
  // the test program keeps its own ids.
  pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    bool reaches =
        become(user) && access(binary.c_str(), X_OK) == 0 && access(temporary.c_str(), X_OK) == 0;
    _exit(reaches ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return user;
}

}  // namespace

std::optional<UserIds> unprivileged_user() {
  // The static keeps the first answer, nullopt included, so the probe forks at most once per test
  // program.
  static const std::optional<UserIds> user = find_unprivileged_user();
  return user;
}

RunResult run_reframe(const std::string& dir, const RunOptions& options) {
  TempDir io;
  // Input comes from a file, so the parent need not feed it while it drains the output, and the
  // program meets end of file after the last byte.
  io.write("stdin", options.stdin_bytes);
  std::string in_path = io.file("stdin");
  std::string out_path = io.file("stdout");
  std::string err_path = io.file("stderr");
  std::string binary = options.binary.empty() ? REFRAME_BINARY : options.binary;

  std::vector<std::string> argv_store{binary};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  // These pointers lead into the strings of argv_store, which must not grow or change from here
  // until the exec.
  std::vector<char*> argv;
  for (auto& a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e)
    env_store.emplace_back(*e);
  env_store.insert(env_store.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // Standard output goes through a pipe unless a test asks for a file: a file-size limit set for
  // the child must hit the files it writes, not the capture of its output.
  int pipe_fds[2] = {-1, -1};
  if (!options.stdout_to_file && pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // A new session has no controlling terminal, which keeps the test's own terminal out of the
    // run.
    setsid();
    if (chdir(dir.c_str()) != 0) _exit(126);
    int in = open(in_path.c_str(), O_RDONLY);
    int out = options.stdout_to_file ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                     : pipe_fds[1];
    if (in < 0 || out < 0) _exit(126);
    if (!options.stdout_to_file) close(pipe_fds[0]);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Only descriptor 1 moves to the device; standard error stays on the capture unless an option
    // below moves it too.
    if (!options.stdout_device.empty()) {
      int device = open(options.stdout_device.c_str(), O_WRONLY);
      if (device < 0) _exit(126);
      dup2(device, 1);
      close(device);
    }
    if (options.stderr_apart) {
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0) _exit(126);
      dup2(err, 2);
      close(err);
    }
    close(in);
    close(out);
    // These names are opened after the chdir, so relative ones lie in `dir`. Appending applies to
    // standard output alone; standard error's file is always truncated.
    for (auto [fd, name] : {std::pair{1, &options.stdout_on}, std::pair{2, &options.stderr_on}}) {
      if (name->empty()) continue;
      int how = fd == 1 && options.stdout_appends ? O_APPEND : O_TRUNC;
      int file = open(name->c_str(), O_WRONLY | O_CREAT | how, 0644);
      if (file < 0) _exit(126);
      dup2(file, fd);
      close(file);
    }
    // Closing comes after every open above, because an open takes the lowest free number and would
    // land on the closed handle.
    if (options.stdin_closed) close(0);
    if (options.stdout_closed) close(1);
    if (options.file_size_limit) {
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.start_gate >= 0) {
      char go = 0;
      // The child waits here, fully set up, until one byte arrives; end of file without a byte
      // ends it with 126.
      if (read(options.start_gate, &go, 1) != 1) _exit(126);
      close(options.start_gate);
    }
    // The ids change only now, so the files above were opened with the test's own rights and just
    // the exec and the program have the user's.
    if (options.user && !become(*options.user)) _exit(126);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  RunResult result;
  // One deadline covers both draining and waiting; time spent at the start gate counts as well.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (!options.stdout_to_file) {
    // While the parent held this write end, the reads below would never see end of file.
    close(pipe_fds[1]);
    char buffer[65536];
    for (;;) {
      struct pollfd p {
        pipe_fds[0], POLLIN, 0
      };
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  // The wait follows the draining because a child blocked on a full pipe could not exit. A child
  // that closed its output early may still be running here.
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // A run that exceeds the deadline is therefore reported with signal SIGKILL.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (options.stdout_to_file) result.out = io.read("stdout").value_or("");
  if (options.stderr_apart) result.err = io.read("stderr").value_or("");
  return result;
}

std::string example_source() {
  // If the example cannot be opened, the result is an empty string, not an error.
  std::ifstream in(std::string(REFRAME_SOURCE_DIR) + "/examples/SHOP.clw", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each line gets its ending, the last one too: "A" and "B" give the six bytes of "A\r\nB\r\n", and
// no lines give an empty string.
std::string crlf_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += line + "\r\n";
  return out;
}

}  // namespace reframe::testing
