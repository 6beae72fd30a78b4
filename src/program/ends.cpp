#include "program/ends.h"

#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "console/console.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "platform/platform.h"

namespace reframe {
namespace {

/// The conversion logic is one module; the report shows its name padded to eight characters.
constexpr std::string_view module_name = "REFRAME ";

// Every failing close_all releases one channel before it raises, and there are at most 255
// channels: this many attempts always get through, even if that promise were broken.
constexpr int close_attempts = 256;

std::string_view fragment_text(int number) {
  return message_text(ErrorClass::fragment, number);
}

// Runs `step` and hands back the end it raised, if any. A failed allocation is error 7: before
// the run that is the start-up failure "Out of memory", during it an error like any other.
template <typename Step>
std::optional<ProgramEnd> attempt(Step&& step) {
  try {
    try {
      step();
    } catch (const std::bad_alloc&) {
      raise_error(err::out_of_memory);
    }
  } catch (const ProgramEnd& end) {
    return end;
  }
  return std::nullopt;
}

// The report of the pending error. Before the run it is the catalogue text alone, with no line
// end and no place; while the run goes on it stands on a line of its own, and an ordinary error
// names the call site whose service failed.
void report_error() {
  const PendingError& error = pending_error();
  if (!running()) {
    console_report_write(message_text(error.cls, error.number));
    return;
  }
  std::string line = "\r\n";
  line += message_text(error.cls, error.number);
  if (error.cls == ErrorClass::ordinary) {
    char address[16];
    std::snprintf(address, sizeof address, "%04X:%04X", unsigned{error.site.segment},
                  unsigned{error.site.offset});
    line += fragment_text(fragment::in);
    line += fragment_text(fragment::module);
    line += module_name;
    line += fragment_text(fragment::at_address);
    line += address;
  }
  line += "\r\n";
  console_report_write(line);
}

// Closes every channel, each output channel's waiting bytes written first. A channel that fails
// is already released when close_all raises; with `report` its failure gets a report of its
// own, and a terminating signal noted meanwhile takes over the end.
void close_every_channel(bool report) {
  for (int i = 0; i < close_attempts; ++i) {
    std::optional<ProgramEnd> failure = attempt([] { close_all(); });
    if (!failure) return;
    if (!report) continue;
    if (int noted = platform::pending_signal(); noted != 0) raise_signal_end(noted);
    if (failure->kind == EndKind::signal) throw *failure;
    report_error();
  }
}

// 200 x 1,000 empty turns before the keys waiting are thrown away: a key still on its way when
// the prompt goes up (the rest of a burst typed as the error came, a key held down) reaches the
// buffer meanwhile and is thrown away with the rest, so only a key pressed after the prompt
// ends the pause. The stretch is a fixed amount of work, not a time. The counter is volatile,
// so that the compiler keeps every turn.
void busy_wait() {
  for (int round = 0; round < 200; ++round) {
    volatile int turn = 0;
    while (turn < 1000)
      turn = turn + 1;
  }
}

void pause_for_a_key() {
  std::string prompt = "\r\n";
  prompt += fragment_text(fragment::hit_any_key);
  console_report_write(prompt);
  busy_wait();
  console_discard_keys();
  console_wait_key();
  console_discard_keys();
  console_report_write("\r\n");
}

// After an error or a break: the channels, then the pause when the console is on both
// standard handles and the last report is not of the start-up class.
void shut_down() {
  close_every_channel(true);
  const PendingError& last = pending_error();
  bool startup_class = !running() || (!last.is_break && last.cls == ErrorClass::startup);
  if (!startup_class && !input_redirected() && !output_redirected()) pause_for_a_key();
}

void restore_settings() {
  attempt([] { console_restore(); });  // nothing is left to report a failure to
  platform::restore_signals();
}

// The end by a terminating signal: what the output channels hold is written, the terminal is
// put back, and the signal's own default action ends the process. No report.
[[noreturn]] void end_by_signal(int signal_number) {
  close_every_channel_quietly();
  restore_settings();
  platform::die_by_signal(signal_number);
}

void carry_out(const ProgramEnd& end) {
  // A call that a terminating signal interrupted fails: the signal's end, not the failure's.
  if (int noted = platform::pending_signal(); noted != 0 && end.kind != EndKind::normal) {
    end_by_signal(noted);
  }
  switch (end.kind) {
    case EndKind::normal:
      return;  // end_run has closed every channel; nothing is written
    case EndKind::signal:
      end_by_signal(end.signal_number);
    case EndKind::brk:
      console_abandon_input();
      console_discard_keys();
      console_report_write(fragment_text(fragment::break_text));
      shut_down();
      return;
    case EndKind::error:
      console_abandon_input();
      console_flush();
      report_error();
      shut_down();
      return;
  }
}

}  // namespace

void close_every_channel_quietly() {
  close_every_channel(false);
}

int run_to_the_end(void (*body)(int argc, char** argv), int argc, char** argv) {
  if (!keep_memory_for_the_ends()) {
    // Not even that much memory: the report goes out with no allocation and no exception.
    std::string_view text = message_text(err::out_of_memory);
    platform::calls().write_file(1, text.data(), text.size());
    return exit_status();
  }
  ProgramEnd end = attempt([&] { body(argc, argv); }).value_or(ProgramEnd{EndKind::normal, 0});
  // Whatever the console raises while the end is carried out cannot be reported any more; a
  // signal noted meanwhile still ends the process by that signal.
  std::optional<ProgramEnd> late = attempt([&] { carry_out(end); });
  if (late && late->kind == EndKind::signal) end_by_signal(late->signal_number);
  restore_settings();
  if (int noted = platform::pending_signal(); noted != 0) platform::die_by_signal(noted);
  return exit_status();
}

}  // namespace reframe
