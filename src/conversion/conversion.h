// The conversion: one forward pass over NAME.clw that writes NAME.fil and update_.bat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "text/text.h"

namespace reframe {

/// Channel numbers and the default record length.
inline constexpr Int16 source_channel = 1;
inline constexpr Int16 converted_channel = 2;
inline constexpr Int16 script_channel = 3;
inline constexpr Int16 default_record_length = -1;
/// A body line's label part lies within its first this many columns; a generated label takes the
/// width of the label part it replaces.
inline constexpr Int16 label_width = 24;

/// Why update_.bat cannot carry a value, in the order the checks come in; `none` when it can.
enum class RefusalKind : std::uint8_t {
  none,
  no_label,        // the head has no label: it starts with a blank or a tab
  label_byte,      // the label holds a byte the script cannot carry
  device,          // the label names a DOS device
  base_name_byte,  // the base name holds a byte the script cannot carry
  line_too_long,   // an entry line would be longer than the interpreter reads
};
struct Refusal {
  RefusalKind kind = RefusalKind::none;
  std::size_t at = 0;            // label_byte, base_name_byte: where the byte stands
  std::string_view device;       // device: the device, in upper case
  std::size_t longest_line = 0;  // line_too_long: the entry's longest line
};

/// How a head line that the run does not convert stands to the Clarion driver, for a report.
enum class HeadKind : std::uint8_t {
  clarion_in_any_case,  // it declares DRIVER('Clarion'), letter for letter or in another case
  other_driver,         // it holds FILE,DRIVER( and declares another driver
  no_driver,            // neither
};
/// Views into the line they were taken from.
struct HeadFacts {
  HeadKind kind = HeadKind::no_driver;
  std::string_view label;   // its first word after leading blanks; empty for the FILE statement
  std::string_view driver;  // DRIVER(...) as the line writes it; empty for no_driver
};
/// The facts of `line` as a head.
HeadFacts facts_of_head(std::string_view line);

/// Why a run ended where it did.
enum class StopReason : std::uint8_t {
  no_clarion_driver,  // the head line does not declare DRIVER('Clarion')
  no_head,            // the source ended before any FILE,DRIVER( line
  include,            // the head line holds INCLUDE(': its entry is written, nothing more
  end_of_source,      // the source ended after a converted block
  error,              // a run-time error
};
/// What the run has to say of its stop: the reason and the facts that go with it.
struct RunStop {
  StopReason reason = StopReason::end_of_source;
  long line = 0;        // of the head line, or the last line read
  Text head;            // no_clarion_driver, no_head, include: the head line
  HeadFacts facts;      // no_clarion_driver, no_head, include: of the head line, as it came
  int error = 0;        // error: its number
  Int16 unopened = 0;   // error: the channel that failed to open, 0 when all are open
  Refusal refusal;      // error: why a value was refused, for "Bad file name"
  Text refused;         // error with a refusal: the value refused, the label or the base name
  int short_line = -1;  // error: the length of a body line too short to be relabelled
};

/// The stop for `reason` at `line`, with no facts yet.
inline RunStop stop_at(StopReason reason, long line) {
  RunStop stop;
  stop.reason = reason;
  stop.line = line;
  return stop;
}
/// The stop for error `number` at `line`.
inline RunStop error_stop(int number, long line) {
  RunStop stop = stop_at(StopReason::error, line);
  stop.error = number;
  return stop;
}

/// Follows a run as it goes (the check mode, the tests); it only looks. Each call tells what the
/// run has just come to, with the number of the source line it was at.
class Onlooker {
 public:
  virtual ~Onlooker() = default;
  /// The channel is open: the source, NAME.fil or update_.bat.
  virtual void opened(Int16 /*channel*/) {}
  /// The head line is about to be examined.
  virtual void head(long /*line*/, const Text& /*text*/) {}
  /// The entry of `label` is in update_.bat.
  virtual void entry(long /*line*/, const Text& /*label*/) {}
  /// A body line has had generated label `number`.
  virtual void relabelled(long /*line*/, Int16 /*number*/) {}
  /// A line has gone to NAME.fil, the head line first, for the structure of `label`.
  virtual void line_written(long /*line*/, const Text& /*label*/) {}
  /// The run is over: it returns, or raises its error, next.
  virtual void stopped(const RunStop& /*stop*/) {}
};

/// The onlooker of a run, when it has one, and whether its stop has been told: the stop is told
/// once, where its facts are known.
struct Telling {
  Onlooker* onlooker = nullptr;
  bool stop_told = false;
  void stop(const RunStop& stop) {
    if (onlooker == nullptr || stop_told) return;
    stop_told = true;
    onlooker->stopped(stop);
  }
};

/// A generated label as next_label writes it (one_step.h): "NewField_", the number without its
/// sign position's blank, then blanks to label_width.
struct WrittenLabel {
  char bytes[label_width] = {};
  int value = 0;         // the number it holds
  int digits_end = 0;    // where the number's digits end in `bytes`
  bool written = false;  // false until the first label
};

/// The number of the next generated label, and the label of the last one written, which the
/// next one nearly always counts on. The label holds its own number, so setting `next` to any
/// value keeps the two in step.
struct FieldCounter {
  Int16 next = 1;  // wraps past 32,767
  WrittenLabel last;
};

/// The state of one run; the routines below read and change its members directly.
struct ConversionRun {
  Text base_name;              // the source's name without extension, exactly as obtained
  Text current_line;           // the line under work; between blocks, the next head line
  FieldCounter field_counter;  // of the generated labels
  Text file_label;             // label of the current Clarion-driver file
};

/// The program's run, from the base name up to its stop, with every channel still open; the
/// caller then ends it (end_run). An error ends the program from inside.
void run_conversion(ConversionRun& run, Telling& tell);
/// Closes every channel and ends the program normally; never returns.
[[noreturn]] void end_run(ConversionRun& run);
/// Reads up to the first "FILE,DRIVER(" line, one dot per line passed, then ends the dots' row;
/// false when the source ended before one.
bool skip_preamble(ConversionRun& run);

/// Converts the block whose head line is in current_line; true when a next head line waits there.
/// `head_missing`: the source ended before any head, and current_line holds its last line.
bool process_block(ConversionRun& run, Telling& tell, bool head_missing = false);
/// Examines and edits the head line; true when its block is to be converted.
bool check_driver(ConversionRun& run, Telling& tell, bool head_missing = false);
/// `line` without the first `pattern` in it; nullopt when it holds none.
std::optional<Text> without_first(const Text& line, const Text& pattern);
/// Gives the body line in current_line a generated label.
void relabel_field(ConversionRun& run, Telling& tell);
/// Reads past blank lines; true when a non-blank line (without leading blanks) is in current_line.
bool skip_blank_lines(ConversionRun& run, Telling& tell);

/// Raises "Bad file name" for a base name that update_.bat cannot carry (refused_in_base_name).
void check_base_name(const ConversionRun& run, Telling& tell);
/// "@echo off" on channel 3.
void write_batch_header(ConversionRun& run);
/// The three lines of update_.bat for file_label and base_name.
void write_batch_entry(ConversionRun& run, Telling& tell);
/// Why update_.bat cannot carry an entry for `label` and `base_name`.
Refusal refusal_of_entry(std::string_view label, std::string_view base_name);
/// Where a file label holds its first byte that update_.bat cannot carry, or npos when it holds
/// none; an empty label is refused all the same.
std::size_t refused_in_label(std::string_view label);
/// The same for the base name.
std::size_t refused_in_base_name(std::string_view name);
/// The DOS device a file label names, in upper case ("NUL" for "Nul.x" or "A:NUL"), or empty when
/// it names none: the label, or a part of it between colons, up to its first dot.
std::string_view device_in_label(std::string_view label);
/// The longest line a DOS command interpreter reads, without its line end.
inline constexpr std::size_t longest_script_line = 8191;
/// The length of an entry's longest line, "if not exist LABEL.dat cfil BASE.fil LABEL I= /v".
std::size_t longest_entry_line(std::size_t label_length, std::size_t base_name_length);

}  // namespace reframe
