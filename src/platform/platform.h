// The only code that calls the operating system. Every call goes through one table of plain
// function pointers, so that tests can put a fake in its place and fail any call they choose.
//
// Conventions: a call returns 0 or a count on success and -errno on failure; nothing here raises
// a run-time error or keeps state of the program's own.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace reframe::platform {

/// What fstat says a handle is.
enum class HandleKind { regular, directory, character_device, other };

/// Which file a handle is on: two handles on one file have the same identity.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Calls {
  // Files.
  int (*open_file)(const char* path, int flags, int mode);
  long (*read_file)(int fd, void* buffer, unsigned long count);
  long (*write_file)(int fd, const void* buffer, unsigned long count);
  int (*close_file)(int fd);
  int (*handle_kind)(int fd, HandleKind* kind);
  int (*truncate_file)(int fd);  // cut to length 0
  // Room on the disk: blocks reserved past the end of the file without changing its size, so
  // that writing there cannot run out of space; then freed past the end again.
  int (*reserve_space)(int fd, long long offset, long long length);
  int (*trim_space)(int fd);
  int (*free_space)(int fd, unsigned long long* bytes);  // what an unprivileged writer may use
  int (*file_size_limit)(unsigned long long* bytes);     // ULLONG_MAX when there is none
  int (*current_directory)(std::string* path);
  int (*list_directory)(const char* path, std::vector<std::string>* names);

  // Identity and advisory locks of the files the channels open.
  int (*file_identity)(int fd, FileIdentity* identity);
  int (*lock_file)(int fd, bool exclusive);  // flock(2), never waiting: -EWOULDBLOCK when held

  // Terminals.
  int (*is_terminal)(int fd);  // 1 or 0
  int (*get_modes)(int fd, struct termios* modes);
  int (*set_modes)(int fd, const struct termios* modes);
  int (*window_size)(int fd, int* columns, int* rows);
  int (*discard_input)(int fd);
  int (*wait_readable)(int fd, int timeout_ms);  // 1 readable, 0 timed out
  int (*open_controlling_terminal)();            // an fd on /dev/tty

  // Time.
  long long (*clock_us)();  // the monotonic clock, in microseconds
};

/// The table in use: the real one unless a test has put another in its place.
Calls& calls();
/// The table that calls the operating system.
const Calls& real_calls();
/// Puts `replacement` in place of the table in use (tests); `restore_real_calls` undoes it.
void use_calls(const Calls& replacement);
void restore_real_calls();

/// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no file the program
/// opens later takes their place.
void open_missing_standard_descriptors();

/// Signals. SIGINT, SIGPIPE and SIGXFSZ are ignored. Every other signal whose default action
/// ends the process is noted (the asynchronous ones) or ends it at once after the terminal has
/// been put back (the faults). SIGTSTP, SIGTTIN and SIGTTOU put the terminal back before the
/// process stops; SIGCONT sets raw mode again and SIGWINCH notes the new size, each for the
/// screen to be redrawn. A signal ignored when the program started stays ignored. Every
/// disposition changed is saved first. Once a terminating signal is noted, whatever call the
/// program then waits in is interrupted within 20 ms, so that no wait outlives the signal.
void take_over_signals();
/// Puts back every disposition saved by take_over_signals; a second call does nothing.
void restore_signals();
/// The terminating signal noted since start-up, or 0.
int pending_signal();
/// Ends the process by the default action of `signal_number`.
[[noreturn]] void die_by_signal(int signal_number);
/// True once since the last call when the window has changed its size.
bool take_resized();
/// True once since the last call when the process has been continued after a stop.
bool take_resumed();

/// What the signal handlers need to hand the terminal back by themselves, with no allocation
/// and no lock: the keyboard's modes as found and as the run sets them, and the bytes that put
/// the screen back. `restore_bytes` holds at most 96 bytes; it may be replaced at any time.
void arm_terminal_restore(int keyboard_fd, const struct termios* found, const struct termios* raw,
                          int screen_fd);
void set_terminal_restore_bytes(const char* bytes, unsigned long count);
/// The program puts the terminal back itself from here on; a stop or a fault leaves it alone.
void disarm_terminal_restore();

}  // namespace reframe::platform
