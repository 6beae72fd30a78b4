#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/posix.h"

namespace reframe::platform {

// The one map from the system's error numbers onto the reasons the program tells apart.
Reason reason_for(int e) {
  switch (e) {
    case ENOENT:
      return Reason::file_not_found;
    case ENOTDIR:
      return Reason::path_not_found;
    case EMFILE:
    case ENFILE:
      return Reason::too_many_files;
    case EACCES:
    case EPERM:
    case EISDIR:
      return Reason::access_denied;
    case ETXTBSY:
    case EBUSY:
      return Reason::sharing_violation;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return Reason::would_block;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Reason::disk_full;
    case ENAMETOOLONG:
      return Reason::bad_name;
    case EINTR:
      return Reason::interrupted;
    case EROFS:
      return Reason::write_protected;
    case ENXIO:
    case ENODEV:
      return Reason::unit_unknown;
    case ENOMEDIUM:
      return Reason::drive_not_ready;
    case EMEDIUMTYPE:
      return Reason::media_unknown;
    case EIO:
      return Reason::device_io;
    default:
      return Reason::other;
  }
}

Reason claim_reason_for(int e) {
  switch (e) {
    case EWOULDBLOCK:
      return Reason::sharing_violation;
    case ENOLCK:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EINVAL:
      return Reason::not_supported;
    default:
      return reason_for(e);
  }
}

namespace {

int failed() {
  return failure(reason_for(errno));
}

// A call interrupted by a signal is made again, unless the signal is one that ends the run:
// then `interrupted` goes back, and the run ends where it waited.
bool again(long result) {
  return result < 0 && errno == EINTR && pending_signal() == 0;
}

int open_with_flags(const char* path, int flags, mode_t mode) {
  if (pending_signal() != 0) return failure(Reason::interrupted);
  int fd;
  do
    fd = ::open(path, flags | O_CLOEXEC, mode);
  while (again(fd));
  return fd < 0 ? failed() : fd;
}

// The claims of `read` and `write` are taken by lock_file; `look` never waits on a device.
Handle real_open(const char* path, OpenMode mode) {
  switch (mode) {
    case OpenMode::read:
      return open_with_flags(path, O_RDONLY | O_NOCTTY, 0);
    case OpenMode::write:
      return open_with_flags(path, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
    case OpenMode::look:
      return open_with_flags(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  }
  return failure(Reason::other);
}

long real_read(int fd, void* buffer, unsigned long count) {
  if (pending_signal() != 0) return failure(Reason::interrupted);
  ssize_t n;
  do
    n = ::read(fd, buffer, count);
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
    struct pollfd p {
      fd, POLLOUT, 0
    };
    int r = ::poll(&p, 1, static_cast<int>(std::max(0LL, end_deadline_ms - now)));
    if (r > 0) return (p.revents & POLLOUT) != 0;
    if (r == 0 || errno != EINTR) return false;
    now = now_ms();
  }
}

// After the signal a pipe, FIFO or terminal takes at most PIPE_BUF bytes a call, so that the
// write cannot block halfway; when it has no room in time the bytes are given up (would_block). A
// disk file still takes them all.
long write_at_the_end(int fd, const void* buffer, unsigned long count) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ssize_t n = ::write(fd, buffer, count);
    return n < 0 ? failed() : static_cast<long>(n);
  }
  if (!writable_in_time(fd)) return failure(Reason::would_block);
  ssize_t n = ::write(fd, buffer, std::min<unsigned long>(count, PIPE_BUF));
  return n < 0 ? failed() : static_cast<long>(n);
}

// A short count is passed on as it is: the caller decides what a short write means.
long real_write(int fd, const void* buffer, unsigned long count) {
  if (pending_signal() != 0) return write_at_the_end(fd, buffer, count);
  ssize_t n;
  do
    n = ::write(fd, buffer, count);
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
  if (S_ISREG(st.st_mode))
    *kind = HandleKind::regular;
  else if (S_ISDIR(st.st_mode))
    *kind = HandleKind::directory;
  else if (S_ISCHR(st.st_mode))
    *kind = HandleKind::character_device;
  else
    *kind = HandleKind::other;
  return 0;
}

int real_truncate(int fd) {
  int r;
  do
    r = ::ftruncate(fd, 0);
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
  if (reservations_refused()) return failure(Reason::not_supported);
  int r;
  do
    r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
  while (again(r));
  return r < 0 ? failure(claim_reason_for(errno)) : 0;
}

// Cutting a file to the length it has keeps every byte and frees the blocks reserved past it.
int real_trim_space(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return failed();
  int r;
  do
    r = ::ftruncate(fd, st.st_size);
  while (again(r));
  return r < 0 ? failed() : 0;
}

int real_free_space(int fd, unsigned long long* bytes) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) < 0) return failed();
  *bytes =
      static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
  return 0;
}

int real_file_size_limit(unsigned long long* bytes) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) < 0) return failed();
  *bytes = limit.rlim_cur == RLIM_INFINITY ? ULLONG_MAX
                                           : static_cast<unsigned long long>(limit.rlim_cur);
  return 0;
}

// There are no drives: the current one alone, whose root is empty and whose directory is the
// current directory's components. Only "/" separates them, since a "\\" is an ordinary byte of a
// directory name here.
int real_find_drive(char letter, Drive* drive) {
  if (letter != 0) return failure(Reason::unit_unknown);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return failed();
  std::string_view cwd(buffer);
  drive->root.clear();
  drive->directory.clear();
  for (std::size_t start = 0; start < cwd.size();) {
    std::size_t end = cwd.find('/', start);
    if (end == std::string_view::npos) end = cwd.size();
    if (end > start) drive->directory.emplace_back(cwd.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}

int real_list_directory(const char* path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return failed();
  names->clear();
  errno = 0;
  while (const dirent* entry = ::readdir(dir))
    names->emplace_back(entry->d_name);
  int error = errno;
  ::closedir(dir);
  return error != 0 ? failure(reason_for(error)) : 0;
}

int real_file_identity(int fd, FileIdentity* identity) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return failed();
  *identity =
      FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return 0;
}

// Another's lock is a sharing violation; a file system without locks cannot make the claim.
int real_lock_file(int fd, bool exclusive) {
  int r;
  do
    r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  while (r < 0 && errno == EINTR);
  return r < 0 ? failure(claim_reason_for(errno)) : 0;
}

int real_is_terminal(int fd) {
  return ::isatty(fd) ? 1 : 0;
}

int real_get_modes(int fd, TerminalModes* modes) {
  struct termios t {};
  if (::tcgetattr(fd, &t) < 0) return failed();
  *modes = modes_of(t);
  return 0;
}

// After a terminating signal the modes change at once: waiting for the output to drain could
// wait for ever on a terminal that does not read.
int real_set_modes(int fd, const TerminalModes* modes) {
  const struct termios t = termios_of(*modes);
  int r;
  do
    r = ::tcsetattr(fd, pending_signal() != 0 ? TCSANOW : TCSADRAIN, &t);
  while (again(r));
  return r < 0 ? failed() : 0;
}

// A terminal takes the renderer's escapes and its bytes as they come: nothing to change.
int real_start_screen(int, TerminalModes*) {
  return 0;
}
int real_end_screen(int, const TerminalModes*) {
  return 0;
}

int real_window_size(int fd, int* columns, int* rows) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) < 0) return failed();
  *columns = size.ws_col;
  *rows = size.ws_row;
  return 0;
}

int real_discard_input(int fd) {
  return ::tcflush(fd, TCIFLUSH) < 0 ? failed() : 0;
}

// EINTR is handed back: a signal that arrives while the program waits for a key must be seen.
int real_wait_readable(int fd, int timeout_ms) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int r = ::poll(&p, 1, timeout_ms);
  if (r < 0) return failed();
  return r > 0 ? 1 : 0;
}

Handle real_open_controlling_terminal() {
  return open_with_flags("/dev/tty", O_RDWR | O_NOCTTY, 0);
}

long long real_clock_us() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

constexpr Calls real_table{
    .open_file = real_open,
    .read_file = real_read,
    .write_file = real_write,
    .close_file = real_close,
    .handle_kind = real_handle_kind,
    .truncate_file = real_truncate,
    .reserve_space = real_reserve_space,
    .trim_space = real_trim_space,
    .free_space = real_free_space,
    .file_size_limit = real_file_size_limit,
    .find_drive = real_find_drive,
    .list_directory = real_list_directory,
    .file_identity = real_file_identity,
    .lock_file = real_lock_file,
    .is_terminal = real_is_terminal,
    .get_modes = real_get_modes,
    .set_modes = real_set_modes,
    .start_screen = real_start_screen,
    .end_screen = real_end_screen,
    .window_size = real_window_size,
    .discard_input = real_discard_input,
    .wait_readable = real_wait_readable,
    .open_controlling_terminal = real_open_controlling_terminal,
    .clock_us = real_clock_us,
};

Calls current = real_table;

}  // namespace

Calls& calls() {
  return current;
}
const Calls& real_calls() {
  return real_table;
}
void use_calls(const Calls& replacement) {
  current = replacement;
}
void restore_real_calls() {
  current = real_table;
}

std::vector<std::string> command_words(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// The system hands over words alone: the tail is rebuilt from them.
std::string command_tail(int argc, char** argv, int first) {
  std::string joined;
  for (int i = first; i < argc; ++i) {
    if (i > first) joined += ' ';
    joined += argv[i];
  }
  return joined;
}

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace reframe::platform
