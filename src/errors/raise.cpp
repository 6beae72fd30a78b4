#include "errors/raise.h"

#include <array>
#include <cstdlib>
#include <new>

namespace reframe {
namespace {

// Class and number together form the key, as numbers restart in each class: 5 is "Illegal function
// call" as ordinary but " at address " as fragment.
struct Entry {
  ErrorClass cls;
  int number;
  std::string_view text;
};

constexpr std::array catalogue{
    Entry{ErrorClass::ordinary, err::illegal_function_call, "Illegal function call"},
    Entry{ErrorClass::ordinary, err::out_of_memory, "Out of memory"},
    Entry{ErrorClass::ordinary, err::out_of_string_space, "Out of string space"},
    Entry{ErrorClass::ordinary, err::device_timeout, "Device timeout"},
    Entry{ErrorClass::ordinary, err::device_fault, "Device fault"},
    Entry{ErrorClass::ordinary, err::out_of_paper, "Out of paper"},
    Entry{ErrorClass::ordinary, err::file_not_found, "File not found"},
    Entry{ErrorClass::ordinary, err::device_io_error, "Device I/O error"},
    Entry{ErrorClass::ordinary, err::disk_full, "Disk full"},
    Entry{ErrorClass::ordinary, err::input_past_end, "Input past end of file"},
    Entry{ErrorClass::ordinary, err::bad_file_name, "Bad file name"},
    Entry{ErrorClass::ordinary, err::too_many_files, "Too many files"},
    Entry{ErrorClass::ordinary, err::device_unavailable, "Device unavailable"},
    Entry{ErrorClass::ordinary, err::permission_denied, "Permission denied"},
    Entry{ErrorClass::ordinary, err::disk_not_ready, "Disk not ready"},
    Entry{ErrorClass::ordinary, err::disk_media_error, "Disk-media error"},
    Entry{ErrorClass::ordinary, err::path_file_access_error, "Path/File access error"},
    Entry{ErrorClass::ordinary, err::path_not_found, "Path not found"},
    Entry{ErrorClass::fragment, fragment::redo_from_start, "Redo from start"},
    Entry{ErrorClass::fragment, fragment::hit_any_key, "Hit any key to return to system"},
    Entry{ErrorClass::fragment, fragment::in, " in "},
    Entry{ErrorClass::fragment, fragment::module, "module "},
    Entry{ErrorClass::fragment, fragment::at_address, " at address "},
    Entry{ErrorClass::fragment, fragment::break_text, "*Break*"},
    Entry{ErrorClass::startup, startup::initialization, "Error during run-time initialization"},
    Entry{ErrorClass::startup, startup::memory_arena, "DOS memory-arena error"},
    Entry{ErrorClass::startup, startup::far_heap, "Far heap corrupt"},
};

// Enough for the exception that ends the run, the report's few strings and the closing of the
// channels, when memory ran out on the way.
constexpr std::size_t memory_for_the_ends = 64 * 1024;
void* kept_memory = nullptr;

// May run twice for one failure, from the allocation handler and then from a raise_* call; the
// null pointer makes the second free do nothing.
void give_back_kept_memory() {
  std::free(kept_memory);
  kept_memory = nullptr;
}

// The failed allocation fails for good, and what was kept lets the failure be reported.
void on_allocation_failure() {
  give_back_kept_memory();
  // A new-handler that returned would make operator new try again, so this one has to throw.
  throw std::bad_alloc();
}

// What the run has come to, which reset_run_state puts back as a whole.
struct RunState {
  PendingError pending;
  std::uint8_t status = 0;
  bool conversion_running = false;
  RunEffects effects = RunEffects::all;
};
RunState run_state;

// FNV-1a over the file's own name, so the segment does not depend on where the tree is built.
std::uint16_t segment_of(std::string_view file) {
  auto slash = file.find_last_of("/\\");
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::uint32_t hash = 2166136261u;
  // Unsigned bytes keep codes above 127 from being sign-extended into the upper bits of the hash.
  for (unsigned char c : file)
    hash = (hash ^ c) * 16777619u;
  // Folds both halves into 16 bits: 0x12345678 gives 0x1234 ^ 0x5678 = 0x444C.
  return static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFF));
}

}  // namespace

std::string_view message_text(ErrorClass cls, int number) {
  for (const Entry& e : catalogue) {
    if (e.cls == cls && e.number == number) return e.text;
  }
  return "Unprintable error";
}

std::string_view message_text(int number) {
  return message_text(ErrorClass::ordinary, number);
}

// Offset: the line in the upper 11 bits and the column in the lower 5, which keeps two calls on
// one line apart for the short files of the conversion logic.
CallSite call_site_of(std::source_location where) {
  auto line = static_cast<std::uint32_t>(where.line());
  auto column = static_cast<std::uint32_t>(where.column());
  return CallSite{segment_of(where.file_name()),
                  static_cast<std::uint16_t>((line << 5) | (column & 0x1F))};
}

bool keep_memory_for_the_ends() {
  // Uses malloc because its failure returns null without entering the new-handler. A block still
  // held is kept, so repeated calls reserve only once.
  if (kept_memory == nullptr) kept_memory = std::malloc(memory_for_the_ends);
  if (kept_memory == nullptr) return false;
  std::set_new_handler(on_allocation_failure);
  return true;
}

void raise_error(int number, ErrorClass cls) {
  give_back_kept_memory();
  run_state.pending =
      PendingError{true, false, cls, number, call_site_of(ServiceCall::outer_where())};
  if (run_state.conversion_running) run_state.status = 255;
  throw ProgramEnd{EndKind::error, 0};
}

void raise_break() {
  give_back_kept_memory();
  run_state.pending = PendingError{true, true, ErrorClass::fragment, fragment::break_text,
                                   call_site_of(ServiceCall::outer_where())};
  throw ProgramEnd{EndKind::brk, 0};
}

void raise_normal_end() {
  give_back_kept_memory();
  throw ProgramEnd{EndKind::normal, 0};
}

void raise_signal_end(int signal_number) {
  give_back_kept_memory();
  throw ProgramEnd{EndKind::signal, signal_number};
}

const PendingError& pending_error() {
  return run_state.pending;
}
void clear_pending_error() {
  run_state.pending = PendingError{};
}
std::uint8_t exit_status() {
  return run_state.status;
}
void mark_running() {
  run_state.conversion_running = true;
}
bool running() {
  return run_state.conversion_running;
}
void set_run_effects(RunEffects given) {
  run_state.effects = given;
}
RunEffects run_effects() {
  return run_state.effects;
}

void reset_run_state() {
  run_state = RunState{};
}

}  // namespace reframe
