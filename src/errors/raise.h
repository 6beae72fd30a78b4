// The message catalogue and the one way a failure leaves the run. Every service includes this
// header and nothing else of errors/; the ends of the program (ends.h) sit above files/ and
// console/.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

namespace reframe {

/// The classes of the message catalogue.
enum class ErrorClass : std::uint8_t { ordinary, fragment, startup };

/// Numbers of the ordinary errors that the services raise.
namespace err {
inline constexpr int illegal_function_call = 5;
inline constexpr int out_of_memory = 7;
inline constexpr int out_of_string_space = 14;
inline constexpr int device_timeout = 24;
inline constexpr int device_fault = 25;
inline constexpr int out_of_paper = 27;
inline constexpr int file_not_found = 53;
inline constexpr int device_io_error = 57;
inline constexpr int disk_full = 61;
inline constexpr int input_past_end = 62;
inline constexpr int bad_file_name = 64;
inline constexpr int too_many_files = 67;
inline constexpr int device_unavailable = 68;
inline constexpr int permission_denied = 70;
inline constexpr int disk_not_ready = 71;
inline constexpr int disk_media_error = 72;
inline constexpr int path_file_access_error = 75;
inline constexpr int path_not_found = 76;
}  // namespace err

/// Numbers of the report fragments and prompts (class fragment), from 1 on.
namespace fragment {
enum : int { redo_from_start = 1, hit_any_key, in, module, at_address, break_text };
}  // namespace fragment

/// Numbers of the start-up errors (class startup), from 1 on.
namespace startup {
enum : int { initialization = 1, memory_arena, far_heap };
}  // namespace startup

/// The catalogue text for a class and number; "Unprintable error" when there is none.
std::string_view message_text(ErrorClass cls, int number);
/// The catalogue text of an ordinary error.
std::string_view message_text(int number);

/// Where in the conversion logic a failing service was called: segment and offset of the report.
struct CallSite {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
};

/// The call site a source location stands for; fixed for each location, distinct for distinct ones.
CallSite call_site_of(std::source_location where);

/// Marks the span of one service call. The outermost one alive names the call site that a report
/// gives, so an error raised deep inside a service names the conversion's own call.
///
/// Every text operation of the conversion opens one, so both ends are inline: the location is
/// only kept, and the address is worked out when an error is raised.
class ServiceCall {
 public:
  explicit ServiceCall(std::source_location where) noexcept {
    if (depth_++ == 0) outer_where_ = where;
  }
  ~ServiceCall() { --depth_; }
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  /// For a service that calls no other service: names the place as a ServiceCall over its span
  /// would, with nothing to undo at its end.
  static void enter_leaf(std::source_location where) noexcept {
    if (depth_ == 0) outer_where_ = where;
  }

  /// The location of the outermost service call alive, or of the last one when none is.
  static std::source_location outer_where() { return outer_where_; }

 private:
  static inline int depth_ = 0;
  static inline std::source_location outer_where_;
};

/// How the program ends.
enum class EndKind : std::uint8_t { normal, error, brk, signal };

/// Thrown by the raise_* calls. It is caught where an end is carried out or noted: by the single
/// way out of a run (run_to_the_end in ends.cpp), and by the check (run_check in check.cpp),
/// which notes how the run and each of its own steps ended and goes on to its report. A service
/// on the way may catch it to undo what it began (open_channel does), and throws it on.
struct ProgramEnd {
  EndKind kind = EndKind::normal;
  int signal_number = 0;
};

/// The error being reported, as the shutdown sequence reads it.
struct PendingError {
  bool set = false;
  bool is_break = false;
  ErrorClass cls = ErrorClass::ordinary;
  int number = 0;
  CallSite site;
};

/// Records an error and leaves the run at once; the way out reports it.
[[noreturn]] void raise_error(int number, ErrorClass cls = ErrorClass::ordinary);
/// The break key at the prompt: records the break and leaves the run.
[[noreturn]] void raise_break();
/// The normal end, after every channel has been closed.
[[noreturn]] void raise_normal_end();
/// A terminating signal (SIGTERM, SIGHUP, SIGQUIT) seen by the platform layer.
[[noreturn]] void raise_signal_end(int signal_number);

/// Sets memory aside for the ends of the program, the exception that leaves the run included:
/// it is given back at the first raise_* call, or when an allocation fails (which then fails as
/// "Out of memory" with room left to report it). False when even that much cannot be had.
bool keep_memory_for_the_ends();

/// The last error recorded by raise_error or raise_break (a break has set but no number).
const PendingError& pending_error();
/// Forgets the pending error before the next one of a failing shutdown is recorded.
void clear_pending_error();
/// 0 from the start, 255 once an error has been raised while the conversion runs.
std::uint8_t exit_status();
/// Start-up is over and the conversion runs: errors from now on are reported with their place.
void mark_running();
bool running();
/// What a run does beyond its reading: `all` writes its outputs and shows its console; `none`,
/// for a run that only checks, opens and reads as `all` does, but its output channels open no
/// file and write nothing, and its console shows nothing and asks for nothing.
enum class RunEffects : std::uint8_t { all, none };
/// Given once, before start-up; reset_run_state puts back `all`.
void set_run_effects(RunEffects effects);
RunEffects run_effects();
/// Back to the state before start-up: nothing pending, status 0, not running. Lets tests run
/// whole runs one after another in one process.
void reset_run_state();

}  // namespace reframe
