// The console's events and the faults, in the place of signals.
//
// Ctrl-C and Ctrl-Break never end the process. The keyboard in its modes gives Ctrl-C as the
// byte 3; a Ctrl-Break, and a Ctrl-C that a console sends as an event all the same (Wine's does),
// that comes while the keyboard is in use is handed to it as that byte. Both are then the break
// key at the prompt and nothing elsewhere, since keys typed meanwhile are thrown away. A console
// close, logoff or shutdown is noted as SIGHUP is: the program ends its run, writes what its
// outputs hold and puts the console back. Windows ends the process when the handler returns, so the
// handler never does; meanwhile it cancels, every 20 ms, whatever read or write of a pipe or device
// the program waits in, and die_by_signal ends the process. A fault puts the console back before
// the process ends as it would have.
#include <array>
#include <csignal>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_windows.h"
#include "platform/restore_bytes.h"

namespace reframe::platform {
namespace {

using windows::ConsoleModes;

// The number pending_signal gives for a console close, logoff or shutdown: SIGHUP's.
constexpr LONG hang_up = 1;

volatile LONG noted_signal = 0;
volatile LONG resized = 0;
volatile LONG break_waiting = 0;
volatile LONG main_thread_blocked = 0;

HANDLE noted = nullptr;       // manual reset: set for good once an event is noted
HANDLE break_came = nullptr;  // auto reset
HANDLE main_thread = nullptr;
DWORD main_thread_id = 0;

bool taken_over = false;
UINT saved_error_mode = 0;
LPTOP_LEVEL_EXCEPTION_FILTER saved_filter = nullptr;
bool abort_taken = false;
void (*saved_abort)(int) = SIG_DFL;

// The console as the handlers hand it back.
struct Restore {
  HANDLE keyboard = INVALID_HANDLE_VALUE;
  DWORD keyboard_found = 0;
  HANDLE screen = INVALID_HANDLE_VALUE;
  RestoreBytes screen_bytes;
  // The screen as start_screen found it.
  HANDLE started_screen = INVALID_HANDLE_VALUE;
  ConsoleModes screen_found;
};
Restore restore;
volatile LONG restore_armed = 0;
volatile LONG screen_started = 0;

// Calls only the console's own functions: no allocation, no lock of the program's.
void hand_back_console() {
  if (restore_armed) {
    if (restore.keyboard != INVALID_HANDLE_VALUE) {
      ::SetConsoleMode(restore.keyboard, restore.keyboard_found);
    }
    if (restore.screen != INVALID_HANDLE_VALUE) {
      const std::string_view bytes = restore.screen_bytes.current();
      DWORD written = 0;
      ::WriteFile(restore.screen, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                  nullptr);
    }
  }
  if (screen_started) {
    const ConsoleModes& m = restore.screen_found;
    if (m.output_code_page != 0) ::SetConsoleOutputCP(m.output_code_page);
    if (m.cursor_size != 0) {
      CONSOLE_CURSOR_INFO cursor{m.cursor_size, m.cursor_visible != 0};
      ::SetConsoleCursorInfo(restore.started_screen, &cursor);
    }
    ::SetConsoleMode(restore.started_screen, m.mode);
  }
}

LONG WINAPI on_fault(EXCEPTION_POINTERS* fault) {
  hand_back_console();
  return saved_filter != nullptr ? saved_filter(fault) : EXCEPTION_CONTINUE_SEARCH;
}

// abort(), and with it a failed assertion, raises SIGABRT in the C runtime.
void on_abort(int signal_number) {
  hand_back_console();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

namespace windows {

HANDLE noted_event() {
  return noted;
}

HANDLE break_event() {
  return break_came;
}

bool take_break() {
  return ::InterlockedExchange(&break_waiting, 0) != 0;
}

void note_resized() {
  ::InterlockedExchange(&resized, 1);
}

void note_screen(HANDLE screen, const ConsoleModes* found) {
  screen_started = 0;
  if (found == nullptr) return;
  restore.started_screen = screen;
  restore.screen_found = *found;
  screen_started = 1;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (restore_armed && restore.keyboard != INVALID_HANDLE_VALUE) {
        ::InterlockedExchange(&break_waiting, 1);
        ::SetEvent(break_came);
      }
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::InterlockedCompareExchange(&noted_signal, hang_up, 0);
      ::SetEvent(noted);
      for (;;) {
        if (main_thread_blocked) ::CancelSynchronousIo(main_thread);
        ::Sleep(20);
      }
    default:
      return FALSE;
  }
}

BlockingCall::BlockingCall(bool active)
    : active_(active && main_thread != nullptr && ::GetCurrentThreadId() == main_thread_id) {
  if (active_) ::InterlockedExchange(&main_thread_blocked, 1);
}

BlockingCall::~BlockingCall() {
  if (active_) ::InterlockedExchange(&main_thread_blocked, 0);
}

}  // namespace windows

// Also keeps Windows from asking the user about a drive that is not ready (or a file that
// cannot be opened): the call fails with its critical error instead.
void take_over_signals() {
  if (taken_over) return;
  saved_error_mode = ::GetErrorMode();
  ::SetErrorMode(saved_error_mode | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  if (noted == nullptr) noted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (break_came == nullptr) break_came = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (main_thread == nullptr) {
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                      &main_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    main_thread_id = ::GetCurrentThreadId();
  }
  ::SetConsoleCtrlHandler(windows::on_console_event, TRUE);
  saved_filter = ::SetUnhandledExceptionFilter(on_fault);
  // An abort that was ignored when the program started stays ignored.
  void (*found)(int) = std::signal(SIGABRT, on_abort);
  abort_taken = found != SIG_ERR;
  if (abort_taken) saved_abort = found;
  if (found == SIG_IGN) std::signal(SIGABRT, SIG_IGN);
  taken_over = true;
}

void restore_signals() {
  if (!taken_over) return;
  ::SetConsoleCtrlHandler(windows::on_console_event, FALSE);
  ::SetUnhandledExceptionFilter(saved_filter);
  if (abort_taken) std::signal(SIGABRT, saved_abort);
  abort_taken = false;
  ::SetErrorMode(saved_error_mode);
  taken_over = false;
}

int pending_signal() {
  return static_cast<int>(noted_signal);
}

// The end the console's own handler gives a process for these events, so that whatever
// started the program sees what it sees for any other program the console closes. All is
// written and closed by now: nothing is left for the C runtime's exit to do.
void die_by_signal(int) {
  for (;;)
    ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

bool take_resized() {
  return ::InterlockedExchange(&resized, 0) != 0;
}

// A process on Windows is never stopped and continued.
bool take_resumed() {
  return false;
}

void arm_terminal_restore(Handle keyboard, const TerminalModes* found, const TerminalModes*,
                          Handle screen) {
  restore_armed = 0;
  restore.keyboard = keyboard >= 0 ? windows::system_handle(keyboard) : INVALID_HANDLE_VALUE;
  if (found != nullptr) restore.keyboard_found = windows::console_modes_of(*found).mode;
  restore.screen = screen >= 0 ? windows::system_handle(screen) : INVALID_HANDLE_VALUE;
  restore_armed = 1;
}

void set_terminal_restore_bytes(const char* bytes, unsigned long count) {
  restore.screen_bytes.set(bytes, count);
}

void disarm_terminal_restore() {
  restore_armed = 0;
}

}  // namespace reframe::platform
