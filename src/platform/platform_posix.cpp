#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace reframe::platform {
namespace {

int failed() { return -errno; }

// A call interrupted by a signal is made again, unless the signal is one that ends the run:
// then -EINTR goes back, and the run ends where it waited.
bool again(long result) { return result < 0 && errno == EINTR && pending_signal() == 0; }

int real_open(const char* path, int flags, int mode) {
  if (pending_signal() != 0) return -EINTR;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (again(fd));
  return fd < 0 ? failed() : fd;
}

long real_read(int fd, void* buffer, unsigned long count) {
  if (pending_signal() != 0) return -EINTR;
  ssize_t n;
  do n = ::read(fd, buffer, count);
  while (again(n));
  return n < 0 ? failed() : static_cast<long>(n);
}

// Once a signal ends the run nothing may wait for long: pipes, FIFOs and terminals get this
// long in all, from the first write after the signal, to take the last bytes.
constexpr long long end_grace_ms = 50;
long long end_deadline_ms = 0;  // 0: no write since the signal

long long now_ms() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool writable_in_time(int fd) {
  long long now = now_ms();
  if (end_deadline_ms == 0) end_deadline_ms = now + end_grace_ms;
  for (;;) {
    struct pollfd p {fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max(0LL, end_deadline_ms - now)));
    if (r > 0) return (p.revents & POLLOUT) != 0;
    if (r == 0 || errno != EINTR) return false;
    now = now_ms();
  }
}

// After the signal a pipe, FIFO or terminal takes at most PIPE_BUF bytes a call, so that the
// write cannot block halfway; when it has no room in time the bytes are given up (-EAGAIN). A
// disk file still takes them all.
long write_at_the_end(int fd, const void* buffer, unsigned long count) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t n = ::write(fd, buffer, count);
    return n < 0 ? failed() : static_cast<long>(n);
  }
  if (!writable_in_time(fd)) return -EAGAIN;
  ssize_t n = ::write(fd, buffer, std::min<unsigned long>(count, PIPE_BUF));
  return n < 0 ? failed() : static_cast<long>(n);
}

// A short count is passed on as it is: the caller decides what a short write means.
long real_write(int fd, const void* buffer, unsigned long count) {
  if (pending_signal() != 0) return write_at_the_end(fd, buffer, count);
  ssize_t n;
  do n = ::write(fd, buffer, count);
  while (again(n));
  if (n < 0 && errno == EINTR) return write_at_the_end(fd, buffer, count);
  return n < 0 ? failed() : static_cast<long>(n);
}

// No retry on EINTR: on Linux the descriptor is gone whatever close() returns.
int real_close(int fd) {
  return ::close(fd) < 0 ? failed() : 0;
}

int real_handle_kind(int fd, HandleKind* kind) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return failed();
  if (S_ISREG(st.st_mode)) *kind = HandleKind::regular;
  else if (S_ISDIR(st.st_mode)) *kind = HandleKind::directory;
  else if (S_ISCHR(st.st_mode)) *kind = HandleKind::character_device;
  else *kind = HandleKind::other;
  return 0;
}

int real_truncate(int fd) {
  int r;
  do r = ::ftruncate(fd, 0);
  while (again(r));
  return r < 0 ? failed() : 0;
}

// A switch for measurements and tests: every reservation is refused, as on a file system that
// has none.
bool reservations_refused() {
  const char* v = std::getenv("REFRAME_NO_RESERVE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

int real_reserve_space(int fd, long long offset, long long length) {
  if (reservations_refused()) return -EOPNOTSUPP;
  int r;
  do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
  while (again(r));
  return r < 0 ? failed() : 0;
}

// Cutting a file to the length it has keeps every byte and frees the blocks reserved past it.
int real_trim_space(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return failed();
  int r;
  do r = ::ftruncate(fd, st.st_size);
  while (again(r));
  return r < 0 ? failed() : 0;
}

int real_free_space(int fd, unsigned long long* bytes) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) < 0) return failed();
  *bytes = static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
  return 0;
}

int real_file_size_limit(unsigned long long* bytes) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) < 0) return failed();
  *bytes = limit.rlim_cur == RLIM_INFINITY ? ULLONG_MAX
                                           : static_cast<unsigned long long>(limit.rlim_cur);
  return 0;
}

int real_current_directory(std::string* path) {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return failed();
  *path = buffer;
  return 0;
}

int real_list_directory(const char* path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return failed();
  names->clear();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) names->emplace_back(entry->d_name);
  int error = errno;
  ::closedir(dir);
  return error != 0 ? -error : 0;
}

int real_file_identity(int fd, FileIdentity* identity) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return failed();
  *identity = FileIdentity{st.st_dev, st.st_ino};
  return 0;
}

int real_lock_file(int fd, bool exclusive) {
  int r;
  do r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r < 0 && errno == EINTR);
  return r < 0 ? failed() : 0;
}

int real_is_terminal(int fd) { return ::isatty(fd) ? 1 : 0; }

int real_get_modes(int fd, struct termios* modes) {
  return ::tcgetattr(fd, modes) < 0 ? failed() : 0;
}

// After a terminating signal the modes change at once: waiting for the output to drain could
// wait for ever on a terminal that does not read.
int real_set_modes(int fd, const struct termios* modes) {
  int r;
  do r = ::tcsetattr(fd, pending_signal() != 0 ? TCSANOW : TCSADRAIN, modes);
  while (again(r));
  return r < 0 ? failed() : 0;
}

int real_window_size(int fd, int* columns, int* rows) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) < 0) return failed();
  *columns = size.ws_col;
  *rows = size.ws_row;
  return 0;
}

int real_discard_input(int fd) { return ::tcflush(fd, TCIFLUSH) < 0 ? failed() : 0; }

// EINTR is handed back: a signal that arrives while the program waits for a key must be seen.
int real_wait_readable(int fd, int timeout_ms) {
  struct pollfd p {fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return failed();
  return r > 0 ? 1 : 0;
}

int real_open_controlling_terminal() { return real_open("/dev/tty", O_RDWR | O_NOCTTY, 0); }

long long real_clock_us() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

constexpr Calls real_table{
    real_open,        real_read,      real_write,
    real_close,       real_handle_kind, real_truncate,
    real_reserve_space, real_trim_space, real_free_space, real_file_size_limit,
    real_current_directory, real_list_directory,
    real_file_identity, real_lock_file,
    real_is_terminal, real_get_modes, real_set_modes,
    real_window_size, real_discard_input, real_wait_readable,
    real_open_controlling_terminal, real_clock_us,
};

Calls current = real_table;

}  // namespace

Calls& calls() { return current; }
const Calls& real_calls() { return real_table; }
void use_calls(const Calls& replacement) { current = replacement; }
void restore_real_calls() { current = real_table; }

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace reframe::platform
