// The only code that calls the operating system. Every call goes through one table of plain
// function pointers, so that tests can put a fake in its place and fail any call they choose.
// There is one form of the table for POSIX systems and one for Windows; the rest of the program
// sees only what this header states, in its own terms.
//
// Conventions: a call returns 0 or a count on success and failure(reason) on failure; nothing
// here raises a run-time error or keeps state of the program's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reframe::platform {

/// A handle on an open file, device or terminal. 0, 1 and 2 are standard input, output and
/// error; the others are what open_file and open_controlling_terminal hand out.
using Handle = int;
inline constexpr Handle no_handle = -1;

/// Why a call failed, in the terms in which the channels tell one failure from another. Each
/// form of the table maps its system's own codes onto these.
enum class Reason : int {
  other = 1,           // a reason with no row of its own
  file_not_found,      // no such entry
  path_not_found,      // a directory on the way is missing or is no directory
  too_many_files,      // no handle is free
  access_denied,       // the rights, a read-only file, a directory
  sharing_violation,   // another program holds the file against this use (a lock, a share mode)
  no_directory_entry,  // the directory can take no further entry
  disk_full,           // no room on the disk, or beyond the size a file may have
  bad_name,            // a name the system cannot take, or one too long for it
  interrupted,         // a noted signal ended the call
  would_block,         // nothing can be taken or given now
  not_supported,       // the file or its file system cannot do this (a reservation, a lock)
  // The critical errors: trouble with the hardware.
  write_protected,   // the medium is write-protected
  unit_unknown,      // the drive or unit addressed does not exist
  drive_not_ready,   // a disk drive is not ready (no medium)
  media_unknown,     // the medium in a disk drive is not recognised
  write_fault,       // a write fault
  out_of_paper,      // a printer out of paper
  device_not_ready,  // a character device is not ready
  device_io,         // any other trouble with a device
};

/// The result of a failed call for `reason`.
constexpr int failure(Reason reason) {
  return -static_cast<int>(reason);
}
/// Why the call that returned `result` (below 0) failed.
constexpr Reason reason_of(long result) {
  return static_cast<Reason>(-result);
}

/// What a handle is on.
enum class HandleKind { regular, directory, character_device, other };

/// Which file a handle is on: two handles on one file have the same identity (the device and
/// inode numbers, or the volume's serial number and the file's index).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// How a file is opened. Every open asks for the claim the run makes on the file: `read`, nobody
/// else may write it while it is read; `write`, others may read it but neither write nor delete
/// it while it is written (where claims are made with locks, lock_file takes them after the
/// open; where share modes make them, the open does).
enum class OpenMode {
  read,    // an existing file, for reading
  write,   // for writing, created when missing; an existing file keeps its bytes
  look,    // an existing file, for reading its kind and identity alone; never waits on a device
};

/// A terminal's modes as the platform keeps them: read with get_modes, set with set_modes. The
/// bytes are the platform's own record.
struct TerminalModes {
  alignas(8) unsigned char bytes[128] = {};
};

/// The drive a name is on, as the platform finds it.
struct Drive {
  /// What an absolute name on the drive begins with, before its first separator: empty on a
  /// system without drives, "C:" for drive C.
  std::string root;
  /// The drive's current directory, one component an entry, from the root down.
  std::vector<std::string> directory;
};

struct Calls {
  // Files.
  Handle (*open_file)(const char* path, OpenMode mode);
  long (*read_file)(Handle handle, void* buffer, unsigned long count);
  long (*write_file)(Handle handle, const void* buffer, unsigned long count);
  int (*close_file)(Handle handle);
  int (*handle_kind)(Handle handle, HandleKind* kind);
  int (*truncate_file)(Handle handle);  // cut to length 0
  // Room on the disk: blocks reserved past the end of the file without changing its size, so
  // that writing there cannot run out of space; then freed past the end again.
  int (*reserve_space)(Handle handle, long long offset, long long length);
  int (*trim_space)(Handle handle);
  int (*free_space)(Handle handle, unsigned long long* bytes);  // what this writer may use
  int (*file_size_limit)(unsigned long long* bytes);            // ULLONG_MAX when there is none
  // The drive named by `letter` (the byte before a name's colon, upper-cased when it is a
  // letter), or the current drive when `letter` is 0: its root and current directory. Refused (unit_unknown, or a critical error) when the drive does
  // not exist or does not answer the platform's test of a drive; a system without drives has
  // the current one alone.
  int (*find_drive)(char letter, Drive* drive);
  // The names in a directory; `path` is a root, then components each after a "/".
  int (*list_directory)(const char* path, std::vector<std::string>* names);

  // Identity and claims of the files the channels open.
  int (*file_identity)(Handle handle, FileIdentity* identity);
  // The claim of a disk file where locks make it, never waiting: sharing_violation when
  // another holds it, not_supported where the file system has no locks. Where the open makes
  // the claim, this does nothing.
  int (*lock_file)(Handle handle, bool exclusive);

  // Terminals.
  int (*is_terminal)(Handle handle);  // 1 or 0
  int (*get_modes)(Handle handle, TerminalModes* modes);
  int (*set_modes)(Handle handle, const TerminalModes* modes);
  // A screen is made ready for the renderer's escapes and UTF-8 (where it needs anything for
  // them), `found` keeping what end_screen puts back.
  int (*start_screen)(Handle handle, TerminalModes* found);
  int (*end_screen)(Handle handle, const TerminalModes* found);
  int (*window_size)(Handle handle, int* columns, int* rows);
  int (*discard_input)(Handle handle);
  int (*wait_readable)(Handle handle, int timeout_ms);  // 1 readable, 0 timed out
  Handle (*open_controlling_terminal)();               // the terminal of the process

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

/// The modes a keyboard runs with, from those it was found with: no echo, no signal keys, no
/// flow control, no line editing by the system, no translation of line ends, each key as it is
/// typed.
TerminalModes keyboard_modes(const TerminalModes& found);
/// The byte the keyboard sends for the erase key, as its modes say (0 when none is set).
std::uint8_t erase_byte(const TerminalModes& found);

/// How a terminal is to be written, as the platform decides it: whether it is driven with the
/// renderer's escapes (else it is written to as a stream), and whether it shows UTF-8.
struct TerminalStyle {
  bool drivable = false;
  bool utf8 = false;
};
TerminalStyle terminal_style();

/// The command as the program was started: the words of the command line (the program's name
/// first), in UTF-8, as `main` was handed them or as the system splits them.
std::vector<std::string> command_words(int argc, char** argv);
/// The command tail from word `first` of the command line on (1: everything after the
/// program's name). Where the system hands the command line over as one text, that text as it
/// was typed, blanks and quotes included; elsewhere the words joined with one blank between
/// each two.
std::string command_tail(int argc, char** argv, int first);

/// Handles 0, 1 and 2 that are closed are opened on the null device, so that no file the
/// program opens later takes their place.
void open_missing_standard_descriptors();

/// Signals and the events that stand for them. SIGINT, SIGPIPE and SIGXFSZ are ignored (on
/// Windows, Ctrl-C and Ctrl-Break). Every other signal whose default action ends the process is
/// noted (the asynchronous ones; on Windows the console's close, logoff and shutdown events, as
/// SIGHUP) or ends it at once after the terminal has been put back (the faults). SIGTSTP,
/// SIGTTIN and SIGTTOU put the terminal back before the process stops; SIGCONT sets raw mode
/// again and SIGWINCH (a console's new buffer size) notes the new size, each for the screen to
/// be redrawn. A signal ignored when the program started stays ignored. Every disposition
/// changed is saved first. Once a terminating signal is noted, whatever call the program then
/// waits in is interrupted within 20 ms, so that no wait outlives the signal. On Windows this
/// also keeps the system from asking the user anything about a drive that is not ready.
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
void arm_terminal_restore(Handle keyboard, const TerminalModes* found, const TerminalModes* raw,
                          Handle screen);
void set_terminal_restore_bytes(const char* bytes, unsigned long count);
/// The program puts the terminal back itself from here on; a stop or a fault leaves it alone.
void disarm_terminal_restore();

}  // namespace reframe::platform
