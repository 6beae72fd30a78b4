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

struct ConversionRun;

/// What a run has just come to, for an onlooker that follows it (the check mode).
enum class RunEvent : std::uint8_t {
  opened,        // the next of the three channels is open: the source, NAME.fil, update_.bat
  head,          // the head line in current_line is about to be examined
  entry,         // the entry of file_label is in update_.bat
  body_line,     // a body line, without its trailing blanks, is in current_line
  relabelled,    // current_line has its generated label
  line_written,  // current_line has gone to NAME.fil
  stop_driver,   // the head line declares no Clarion driver: the run ends
  stop_include,  // the head line holds INCLUDE(': the run ends
  stop_end,      // the source has ended after a converted block: the run ends
};

/// A generated label as the one step writes it (one_step.h): "NewField_", the number without
/// its sign position's blank, then blanks to label_width.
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
  /// Told of every event of the run when set; it only looks.
  void (*onlooker)(const ConversionRun& run, RunEvent event) = nullptr;
};

inline void tell_onlooker(const ConversionRun& run, RunEvent event) {
  if (run.onlooker != nullptr) run.onlooker(run, event);
}

/// The program's run, from the base name to the end; never returns.
[[noreturn]] void run_conversion(ConversionRun& run);
/// Closes every channel and ends the program normally; never returns.
[[noreturn]] void end_run(ConversionRun& run);
/// Reads up to the first "FILE,DRIVER(" line, one dot per line passed, then ends the dots' row.
void skip_preamble(ConversionRun& run);

/// Converts the block whose head line is in current_line; true when a next head line waits there.
bool process_block(ConversionRun& run);
/// Examines and edits the head line; true when its block is to be converted.
bool check_driver(ConversionRun& run);
/// `line` without the first `pattern` in it; nullopt when it holds none.
std::optional<Text> without_first(const Text& line, const Text& pattern);
/// Gives the body line in current_line a generated label.
void relabel_field(ConversionRun& run);
/// Reads past blank lines; true when a non-blank line (without leading blanks) is in current_line.
bool skip_blank_lines(ConversionRun& run);

/// Raises "Bad file name" for a base name that update_.bat cannot carry (refused_in_base_name).
void check_base_name(const ConversionRun& run);
/// "@echo off" on channel 3.
void write_batch_header(ConversionRun& run);
/// The three lines of update_.bat for file_label and base_name.
void write_batch_entry(ConversionRun& run);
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
