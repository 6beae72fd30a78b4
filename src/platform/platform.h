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

/// Signals: SIGINT, SIGPIPE and SIGXFSZ ignored; SIGTERM, SIGHUP and SIGQUIT only noted, so that
/// the program can end by them after restoring the terminal. Every disposition is saved first.
void take_over_signals();
/// Puts back every disposition saved by take_over_signals; a second call does nothing.
void restore_signals();
/// The terminating signal noted since start-up, or 0.
int pending_signal();
/// Ends the process by the default action of `signal_number`.
[[noreturn]] void die_by_signal(int signal_number);

}  // namespace reframe::platform
