/*
 * Times a command inside a private tmux pane and collects what it wrote there. One process starts
 * the tmux server and pane and later gathers the results; a second copy of the program, running in
 * the pane, launches the command and measures it. They meet through two files in the working
 * directory: a FIFO that holds the command back until output capture is on, and a result file
 * whose appearance says the command has ended. Capture must be on before the FIFO is opened, and
 * the pane must outlive the command so its screen can still be read.
 */
#include "terminal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "spawn.h"

namespace reframe::bench {
namespace {

double now() {
  return monotonic_seconds();
}

// nanosleep writes the unslept time back into `t`, so a sleep cut short by a signal resumes with
// the remainder. 1500 ms becomes 1 s and 500,000,000 ns, keeping the nanoseconds below a full
// second.
void pause_ms(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// -1 means stat failed, which keeps a missing file distinct from an empty one.
long long size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Waits until the file has kept its size for `quiet_ms`, at most `limit_s` seconds.
long long settled_size(const std::string& path, int quiet_ms, double limit_s) {
  // Each change of size restarts the quiet period. At the limit the last size seen is returned
  // even if the file is still growing, or -1 if it is missing.
  double end = now() + limit_s;
  long long size = size_of(path);
  double still_since = now();
  while (now() < end) {
    pause_ms(20);
    long long next = size_of(path);
    if (next != size) {
      size = next;
      still_since = now();
    } else if (now() - still_since >= quiet_ms / 1000.0) {
      break;
    }
  }
  return size;
}

// Owns one tmux server, reached by a socket in `dir`. The first command run starts it and makes it
// read the config; destruction kills it, so every return from run_in_pane ends the pane too.
class Server {
 public:
  Server(const std::string& tmux, const std::string& dir) : tmux_(tmux), dir_(dir) {
    socket_ = dir + "/tmux.sock";
    config_ = dir + "/tmux.conf";
    std::ofstream conf(config_);
    // No status line takes a row; the pane stays after its command so nothing it wrote is lost.
    conf << "set -g status off\nset -g remain-on-exit on\nset -g history-limit 1000\n";
    if (!conf) throw std::runtime_error("cannot write " + config_);
  }
  ~Server() {
    std::string ignored;
    try {
      run_captured({tmux_, "-S", socket_, "kill-server"}, ignored);
    } catch (const std::exception&) {
    }
    ::unlink(socket_.c_str());
  }
  // A copy's destructor would kill the server still in use by the original.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // True when tmux ran the command; its output in `out`.
  bool run(std::vector<std::string> arguments, std::string& out) {
    arguments.insert(arguments.begin(), {tmux_, "-u", "-S", socket_, "-f", config_});
    return run_captured(arguments, out) == 0;
  }

 private:
  std::string tmux_, dir_, socket_, config_;
};

}  // namespace

PaneRun run_in_pane(const std::string& tmux, const std::string& self,
                    const std::vector<std::string>& argv, const std::string& dir, int columns,
                    int rows, const std::string& capture) {
  PaneRun result;
  // Leftovers must go first: an old result would end the wait at once, and mkfifo fails on an
  // existing name.
  const std::string result_file = dir + "/pane.result";
  const std::string go = dir + "/pane.go";
  ::unlink(result_file.c_str());
  ::unlink(go.c_str());
  ::unlink(capture.c_str());
  if (::mkfifo(go.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + go);

  Server server(tmux, dir);
  std::string out;
  std::vector<std::string> session{"new-session",
                                   "-d",
                                   "-s",
                                   "bench",
                                   "-x",
                                   std::to_string(columns),
                                   "-y",
                                   std::to_string(rows),
                                   "-c",
                                   dir,
                                   "-e",
                                   "LC_ALL=C.UTF-8",
                                   "--",
                                   self,
                                   "--in-pane",
                                   result_file,
                                   go};
  session.insert(session.end(), argv.begin(), argv.end());
  if (!server.run(session, out)) {
    result.failure = "tmux could not start the pane";
    return result;
  }
  server.run({"display-message", "-p", "-t", "bench", "#{pane_width}x#{pane_height}"}, out);
  result.size = out.substr(0, out.find('\n'));
  if (!server.run({"pipe-pane", "-O", "-t", "bench", "cat > '" + capture + "'"}, out)) {
    result.failure = "tmux could not pipe the pane";
    return result;
  }
  // The command starts once the FIFO has a writer.
  int fd = -1;
  // Without a reader, a nonblocking open for writing fails at once instead of hanging, which lets
  // the ten-second limit work. Success proves pane_child has reached its own open.
  for (double end = now() + 10; fd < 0 && now() < end;) {
    fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) pause_ms(5);
  }
  if (fd < 0) {
    result.failure = "the pane never started its command";
    return result;
  }
  ::close(fd);

  // Missing (-1) and empty (0) both mean not finished.
  for (double end = now() + 600; size_of(result_file) <= 0;) {
    if (now() > end) {
      result.failure = "the command did not end within ten minutes";
      return result;
    }
    pause_ms(10);
  }
  std::ifstream in(result_file);
  long rss = 0;
  in >> result.seconds >> result.user >> result.system >> result.status >> rss;
  // What the command wrote last may still be on its way through tmux.
  settled_size(capture, 300, 20);
  server.run({"capture-pane", "-p", "-t", "bench"}, result.screen);
  // Without a command, pipe-pane closes the pipe; `cat` then sees end of file, and the last size
  // check counts what it still had to write.
  server.run({"pipe-pane", "-t", "bench"}, out);
  result.bytes = settled_size(capture, 100, 5);
  ::unlink(go.c_str());
  return result;
}

// argv[2] is the result file, argv[3] the FIFO and argv[4] the program, hence at least five
// entries.
int pane_child(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string result_file = argv[2];
  int go = ::open(argv[3], O_RDONLY | O_CLOEXEC);
  if (go < 0) return 2;
  ::close(go);
  // Started after the FIFO opens, so waiting for the capture is not timed.
  double start = now();
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0) _exit(127);
    ::close(null);
    ::execv(argv[4], argv + 4);
    // A failed exec is reported as status 127 in the result, not as a failure of the run.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  double seconds = now() - start;
  auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  // A command killed by signal 9 gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Renaming within one directory is atomic, so the polling side never reads a half-written line.
  const std::string partial = result_file + ".new";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return 2;
  // The field order must match the reads in run_in_pane.
  std::fprintf(out, "%.6f %.6f %.6f %d %ld\n", seconds, cpu(usage.ru_utime), cpu(usage.ru_stime),
               code, usage.ru_maxrss);
  if (std::fclose(out) != 0 || std::rename(partial.c_str(), result_file.c_str()) != 0) return 2;
  return 0;
}

}  // namespace reframe::bench
