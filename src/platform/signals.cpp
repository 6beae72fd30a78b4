/*
 * Ignores some signals and notes others in a flag that the program polls through pending_signal,
 * until restore_signals puts the earlier actions back; die_by_signal ends the process by a
 * signal's default action.
 */
#include <signal.h>
#include <unistd.h>

#include <array>

#include "platform/platform.h"

namespace reframe::platform {
namespace {

// 0 until a signal comes; a later one overwrites it, and restore_signals leaves it set.
volatile sig_atomic_t noted_signal = 0;

void note_signal(int signal_number) { noted_signal = signal_number; }

constexpr std::array ignored{SIGINT, SIGPIPE, SIGXFSZ};
constexpr std::array noted{SIGTERM, SIGHUP, SIGQUIT};

struct Saved {
  int signal_number;
  struct sigaction action;
};
std::array<Saved, ignored.size() + noted.size()> saved;
bool taken_over = false;

}  // namespace

void take_over_signals() {
  // A second pass would save this code's own handlers as the earlier actions.
  if (taken_over) return;
  std::size_t i = 0;
  for (int s : ignored) {
    struct sigaction a {};
    a.sa_handler = SIG_IGN;
    sigemptyset(&a.sa_mask);
    saved[i].signal_number = s;
    sigaction(s, &a, &saved[i].action);
    ++i;
  }
  for (int s : noted) {
    struct sigaction a {};
    a.sa_handler = note_signal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;  // no SA_RESTART: a wait for a key returns and sees the signal
    saved[i].signal_number = s;
    sigaction(s, &a, &saved[i].action);
    ++i;
  }
  taken_over = true;
}

void restore_signals() {
  if (!taken_over) return;
  for (const Saved& s : saved) sigaction(s.signal_number, &s.action, nullptr);
  taken_over = false;
}

int pending_signal() { return noted_signal; }

void die_by_signal(int signal_number) {
  struct sigaction a {};
  a.sa_handler = SIG_DFL;
  sigemptyset(&a.sa_mask);
  sigaction(signal_number, &a, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  // While blocked, the raised signal would only stay pending.
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal_number);
  // Reached if the default action does not end the process: status 143 for SIGTERM (15).
  _exit(128 + signal_number);
}

}  // namespace reframe::platform
