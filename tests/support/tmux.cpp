/*
 * Drives a program inside tmux by starting the tmux client once per operation. Calls on a session
 * pass through Tmux::run, which adds the options that pick this object's own server, and then
 * run_tmux, which forks, collects both output streams and returns the exit status. The constructor
 * starts a shell around the command, and that shell leaves small note files in dir_. The end of
 * the command, its status and its terminal modes are read from those notes, while the screen and
 * cursor are asked of tmux. The waiting methods poll these same queries.
 */
#include "support/tmux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace reframe::testing {
namespace {

// The session's name; each Tmux has a server of its own, so one name serves all.
const char* const session = "reframe";

// The status stays -1 when the process ended by a signal instead of an exit.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until the other end is closed. An interrupted read is tried again; any other error ends
// the loop and returns what has arrived so far.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs tmux with `arguments` and waits for it. tmux reads the environment of its first client
// into the server: a TMUX of the test's own session is left out, so that nothing nests.
Outcome run_tmux(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_store{"tmux"};
  argv_store.insert(argv_store.end(), arguments.begin(), arguments.end());
  // These pointers, like those in envp, point into the strings of the store vectors, so the stores
  // must be complete before the pointers are taken and must not change until the exec.
  std::vector<char*> argv;
  for (auto& a : argv_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("TMUX=", 0) == 0 || entry.rfind("TMUX_PANE=", 0) == 0) continue;
    // Dropped here because a fixed value is appended below, which leaves one LC_ALL entry whatever
    // the test inherited.
    if (entry.rfind("LC_ALL=", 0) == 0) continue;
    env_store.push_back(entry);
  }
  env_store.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  for (auto& e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The server that the first client forks must not hold the pipes open: the reads below
    // would never see their end.
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (null > 2) close(null);
    execvpe("tmux", argv.data(), envp.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stream buffers copied
    // from the test process, and the nonzero status makes tmux_available answer false.
    _exit(127);
  }
  // The parent's copies of the write ends must go before the reads, or read_all would wait for an
  // end that its own process holds back.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome outcome;
  // tmux's own messages are short: reading them after the output cannot fill the pipe.
  outcome.out = read_all(out_pipe[0]);
  outcome.err = read_all(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// A server that an earlier test process left running keeps its name: the process id alone may
// come round again, so a random part keeps two names apart.
std::string unique_socket_name() {
  static std::atomic<int> counter{0};
  // Drawn once per process; the counter then tells apart the sockets made within it.
  static const unsigned random_part = std::random_device{}();
  return "reframe-test-" + std::to_string(getpid()) + "-" + std::to_string(random_part) + "-" +
         std::to_string(++counter);
}

}  // namespace

bool tmux_available() {
  try {
    return run_tmux({"-V"}).status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The shell around the command: $0 is the folder for its notes, the rest the command. The notes
// are renamed into place, so that a reader never sees half of one.
const char* const wrapper =
    "stty -g > \"$0/before\"; \"$@\"; status=$?; "
    "stty -g > \"$0/after.new\"; mv \"$0/after.new\" \"$0/after\"; "
    "echo $status > \"$0/status.new\"; mv \"$0/status.new\" \"$0/status\"; "
    "exec sleep 2147483647";

Tmux::Tmux(const std::vector<std::string>& command, const TmuxOptions& options)
    : socket_(unique_socket_name()), rows_(options.rows) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/reframe-tmux-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  const std::string config = dir_ + "/tmux.conf";
  {
    // No status line takes a row of the window.
    std::ofstream conf(config);
    conf << "set -g status off\n"
            "set -g history-limit 1000\n";
    if (!conf) throw std::runtime_error("cannot write " + config);
  }
  std::vector<std::string> arguments{"new-session", "-d",
                                     "-s",          session,
                                     "-x",          std::to_string(options.columns),
                                     "-y",          std::to_string(options.rows)};
  if (!options.directory.empty()) {
    arguments.push_back("-c");
    arguments.push_back(options.directory);
  }
  arguments.push_back("-e");
  // Set for the session, this overrides the C.UTF-8 that run_tmux puts in the client's
  // environment, so the command can run in the C locale while tmux itself stays in UTF-8.
  arguments.push_back(options.utf8 ? "LC_ALL=C.UTF-8" : "LC_ALL=C");
  for (const std::string& e : options.env) {
    arguments.push_back("-e");
    arguments.push_back(e);
  }
  // After `sh -c wrapper`, dir_ becomes $0 and the command's words become "$@", so arguments with
  // blanks or quotes reach the command unchanged.
  arguments.insert(arguments.end(), {"--", "sh", "-c", wrapper, dir_});
  arguments.insert(arguments.end(), command.begin(), command.end());
  run(arguments);
  // Asked for now because the destructor needs the path after the server is gone and can no longer
  // answer.
  socket_path_ = display("#{socket_path}");
}

Tmux::~Tmux() {
  try {
    // Unchecked, so a server that has already gone does not stop the rest of the cleanup.
    run({"kill-server"}, false);
  } catch (const std::exception&) {
  }
  // The server leaves its socket behind.
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The options placed in front belong to tmux itself and must precede the subcommand. With `check`,
// a nonzero status throws with the arguments and tmux's error text; without it, the output is
// returned whatever the status.
std::string Tmux::run(std::vector<std::string> arguments, bool check) {
  std::vector<std::string> full{"-u", "-L", socket_, "-f", dir_ + "/tmux.conf"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  Outcome outcome = run_tmux(full);
  if (check && outcome.status != 0) {
    std::string what = "tmux";
    for (const std::string& a : arguments)
      what += " " + a;
    throw std::runtime_error(what + " failed: " + outcome.err);
  }
  return outcome.out;
}

void Tmux::send_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> arguments{"send-keys", "-t", session};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  run(arguments);
}

void Tmux::type(const std::string& text) {
  // -l turns off the lookup of key names, so "Enter" is typed as five letters; -- lets the text
  // begin with a dash.
  run({"send-keys", "-t", session, "-l", "--", text});
}

void Tmux::send_bytes(const std::string& bytes) {
  std::vector<std::string> arguments{"send-keys", "-t", session, "-H"};
  for (char c : bytes) {
    char hex[3];
    // The cast keeps a byte above 127 from being sign-extended: 0xE9 must give "e9", not the first
    // digits of "ffffffe9". Byte 127 gives "7f".
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    arguments.emplace_back(hex);
  }
  run(arguments);
}

void Tmux::resize(int columns, int rows) {
  run({"resize-window", "-t", session, "-x", std::to_string(columns), "-y", std::to_string(rows)});
  // Changed only after tmux accepted the size, since run throws otherwise; screen() sizes its
  // result by it.
  rows_ = rows;
}

void Tmux::record_output(const std::string& path) {
  run({"pipe-pane", "-t", session, "cat >> '" + path + "'"});
}

std::vector<std::string> Tmux::screen() {
  std::string text = run({"capture-pane", "-p", "-t", session});
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Pads with empty rows, or cuts, to the window's height, so callers may index any row up to
  // rows_ - 1.
  rows.resize(static_cast<std::size_t>(rows_));
  for (std::string& row : rows) {
    while (!row.empty() && row.back() == ' ')
      row.pop_back();
  }
  return rows;
}

std::string Tmux::screen_text() {
  std::string text;
  int number = 1;
  for (const std::string& row : screen()) {
    char label[16];
    std::snprintf(label, sizeof label, "%2d|", number++);
    text += label + row + "\n";
  }
  return text;
}

Cursor Tmux::cursor() {
  std::string where = display("#{cursor_y} #{cursor_x}");
  Cursor c;
  if (std::sscanf(where.c_str(), "%d %d", &c.row, &c.column) != 2)
    throw std::runtime_error("no cursor in: " + where);
  // tmux counts from 0 and Cursor from 1: an answer of "3 31" becomes row 4, column 32.
  ++c.row;
  ++c.column;
  return c;
}

std::string Tmux::display(const std::string& format) {
  return trim_line_end(run({"display-message", "-p", "-t", session, format}));
}

// A note that does not exist yet reads as empty text, which the callers take as "not ended".
std::string Tmux::read_note(const std::string& name) {
  std::ifstream in(dir_ + "/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return trim_line_end(text);
}

bool Tmux::ended() {
  // The wrapper renames the status note into place last, so once this is true the modes after the
  // command can be read too.
  return !read_note("status").empty();
}

std::optional<int> Tmux::exit_status() {
  std::string status = read_note("status");
  if (status.empty()) return std::nullopt;
  int value = std::stoi(status);
  // The shell reports a signal as 128 plus its number: 143 gives nullopt here and 15 from
  // exit_signal, while 255 lies above the range and stays an exit status.
  if (value > 128 && value <= 192) return std::nullopt;
  return value;
}

int Tmux::exit_signal() {
  std::string status = read_note("status");
  if (status.empty()) return 0;
  int value = std::stoi(status);
  return value > 128 && value <= 192 ? value - 128 : 0;
}

int Tmux::command_pid() {
  if (ended()) return 0;
  // The wrapping shell is the pane's process; the command is its one child.
  std::string shell = display("#{pane_pid}");
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  // Stays 0 when the list of children is empty or cannot be opened.
  int pid = 0;
  children >> pid;
  return pid;
}

std::string Tmux::modes_before() {
  return read_note("before");
}

std::string Tmux::modes_after() {
  return read_note("after");
}

bool Tmux::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition is checked at least once even with a timeout of
    // zero. The time `done` itself takes is not cut short.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Tmux::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  // The text must lie within one row; text wrapped across two rows is not found.
  return wait_for_screen(
      [&](const std::vector<std::string>& rows) {
        for (const std::string& row : rows)
          if (row.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

bool Tmux::wait_for_screen(const std::function<bool(const std::vector<std::string>&)>& done,
                           std::chrono::milliseconds timeout) {
  // Captures the screen afresh at each poll; an exception from a failed tmux call ends the wait
  // and reaches the caller.
  return wait_until([&] { return done(screen()); }, timeout);
}

bool Tmux::wait_ended(std::chrono::milliseconds timeout) {
  return wait_until([&] { return ended(); }, timeout);
}

}  // namespace reframe::testing
