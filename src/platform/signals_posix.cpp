#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/restore_bytes.h"

namespace reframe::platform {
namespace {

volatile sig_atomic_t noted_signal = 0;
volatile sig_atomic_t resized = 0;
volatile sig_atomic_t resumed = 0;

// Ignored for the whole run: the break key is the console's, a reader that went away or a file
// grown too large shows as a failed write.
constexpr std::array ignored{SIGINT, SIGPIPE, SIGXFSZ};
// Ending the process by them waits until the channels are written and the terminal is back.
constexpr std::array noted{SIGHUP,    SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGSTKFLT, SIGPWR};
// A fault leaves nothing to trust but the system calls: the terminal is put back, no more.
constexpr std::array faults{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::array stops{SIGTSTP, SIGTTIN, SIGTTOU};

struct Saved {
  bool changed = false;
  struct sigaction action {};
};
std::array<Saved, NSIG> saved;
bool taken_over = false;

// The terminal as the handlers hand it back.
struct Restore {
  int keyboard_fd = -1;
  struct termios found {};
  struct termios raw {};
  int screen_fd = -1;
  RestoreBytes screen_bytes;
};
Restore restore;
volatile sig_atomic_t restore_armed = 0;

// Async-signal-safe. The terminal gets a moment to take the bytes, no more: a handler must not
// hang on a terminal that does not read.
void hand_back_terminal() {
  if (!restore_armed) return;
  if (restore.keyboard_fd >= 0) ::tcsetattr(restore.keyboard_fd, TCSANOW, &restore.found);
  if (restore.screen_fd < 0) return;
  const std::string_view bytes = restore.screen_bytes.current();
  const char* p = bytes.data();
  unsigned long left = bytes.size();
  while (left > 0) {
    struct pollfd ready {
      restore.screen_fd, POLLOUT, 0
    };
    if (::poll(&ready, 1, 100) <= 0) return;
    ssize_t n = ::write(restore.screen_fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<unsigned long>(n);
  }
}

void take_raw_modes_again() {
  if (restore_armed && restore.keyboard_fd >= 0) {
    ::tcsetattr(restore.keyboard_fd, TCSANOW, &restore.raw);
  }
  resumed = 1;
}

// A signal that comes just before a blocking call begins does not interrupt it. So once one is
// noted, this timer interrupts whatever call the program waits in, every 20 ms, with a signal
// whose handler is note_signal, until the program ends.
timer_t repeat_timer;
bool repeat_timer_made = false;
constexpr long repeat_interval_ns = 20'000'000;

void note_signal(int signal_number) {
  if (noted_signal != 0) return;
  noted_signal = signal_number;
  if (repeat_timer_made) {
    const int saved_errno = errno;
    struct itimerspec every {};
    every.it_value.tv_nsec = repeat_interval_ns;
    every.it_interval.tv_nsec = repeat_interval_ns;
    ::timer_settime(repeat_timer, 0, &every, nullptr);
    errno = saved_errno;
  }
}

// The timer's signal is one the program notes and the user is least likely to send.
void make_repeat_timer() {
  int chosen = 0;
  for (int s = SIGRTMAX; s >= SIGRTMIN && chosen == 0; --s) {
    if (saved[static_cast<std::size_t>(s)].changed) chosen = s;
  }
  for (int s : noted) {
    if (chosen == 0 && saved[static_cast<std::size_t>(s)].changed) chosen = s;
  }
  if (chosen == 0) return;
  struct sigevent event {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = chosen;
  repeat_timer_made = ::timer_create(CLOCK_MONOTONIC, &event, &repeat_timer) == 0;
}

void on_fault(int signal_number) {
  hand_back_terminal();
  // The action is back to the default (SA_RESETHAND): a fault comes again when the handler
  // returns, a signal sent by kill is delivered then.
  ::raise(signal_number);
}

void on_stop(int signal_number) {
  const int saved_errno = errno;
  hand_back_terminal();
  struct sigaction mine {};
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal_number, &standard, &mine);
  ::raise(signal_number);
  sigset_t just_this;
  sigset_t before;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  // The process stops here, and goes on after SIGCONT. A stop the system discards (in a group
  // that no shell controls) goes on at once.
  ::sigprocmask(SIG_UNBLOCK, &just_this, &before);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(signal_number, &mine, nullptr);
  take_raw_modes_again();
  errno = saved_errno;
}

void on_continue(int) {
  const int saved_errno = errno;
  take_raw_modes_again();
  errno = saved_errno;
}

void on_resize(int) {
  resized = 1;
}

// Installs `handler` for `signal_number` unless the program found it ignored.
void take_over(int signal_number, void (*handler)(int), int flags) {
  struct sigaction found {};
  if (::sigaction(signal_number, nullptr, &found) != 0) return;
  if (found.sa_handler == SIG_IGN) return;
  struct sigaction a {};
  a.sa_handler = handler;
  sigemptyset(&a.sa_mask);
  a.sa_flags = flags;
  saved[static_cast<std::size_t>(signal_number)] = Saved{true, found};
  ::sigaction(signal_number, &a, nullptr);
}

}  // namespace

void take_over_signals() {
  if (taken_over) return;
  for (int s : ignored)
    take_over(s, SIG_IGN, 0);
  // No SA_RESTART: a wait returns and sees the signal.
  for (int s : noted)
    take_over(s, note_signal, 0);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    take_over(s, note_signal, 0);
  for (int s : faults)
    take_over(s, on_fault, SA_RESETHAND);
  // These only ask for a redraw: the calls they interrupt go on.
  for (int s : stops)
    take_over(s, on_stop, SA_RESTART);
  take_over(SIGCONT, on_continue, SA_RESTART);
  take_over(SIGWINCH, on_resize, SA_RESTART);
  make_repeat_timer();
  taken_over = true;
}

void restore_signals() {
  if (!taken_over) return;
  // Its signal must not come once the default action is back.
  if (repeat_timer_made) ::timer_delete(repeat_timer);
  repeat_timer_made = false;
  for (std::size_t s = 1; s < saved.size(); ++s) {
    if (!saved[s].changed) continue;
    ::sigaction(static_cast<int>(s), &saved[s].action, nullptr);
    saved[s].changed = false;
  }
  taken_over = false;
}

int pending_signal() {
  return noted_signal;
}

bool take_resized() {
  if (!resized) return false;
  resized = 0;
  return true;
}

bool take_resumed() {
  if (!resumed) return false;
  resumed = 0;
  return true;
}

void arm_terminal_restore(Handle keyboard, const TerminalModes* found, const TerminalModes* raw,
                          Handle screen) {
  restore_armed = 0;
  restore.keyboard_fd = keyboard;
  if (found != nullptr) restore.found = termios_of(*found);
  if (raw != nullptr) restore.raw = termios_of(*raw);
  restore.screen_fd = screen;
  restore_armed = 1;
}

void set_terminal_restore_bytes(const char* bytes, unsigned long count) {
  restore.screen_bytes.set(bytes, count);
}

void disarm_terminal_restore() {
  restore_armed = 0;
}

void die_by_signal(int signal_number) {
  struct sigaction a {};
  a.sa_handler = SIG_DFL;
  sigemptyset(&a.sa_mask);
  sigaction(signal_number, &a, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace reframe::platform
