// The conversion: one forward pass over NAME.clw that writes NAME.fil and update_.bat.
#pragma once

#include "text/text.h"

namespace reframe {

/// The state of one run; the routines below read and change its members directly.
struct ConversionRun {
  Text base_name;          // the source's name without extension, exactly as obtained
  Text current_line;       // the line under work; between blocks, the next head line
  Int16 field_counter = 1; // number of the next generated label; wraps past 32,767
  Text remove_pattern;     // what remove_first takes out
  bool pattern_found = false;
  Int16 match_position = 0;
  Text file_label;         // label of the current Clarion-driver file
};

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
/// Cuts the first remove_pattern out of current_line.
void remove_first(ConversionRun& run);
/// Gives the body line in current_line a generated label.
void relabel_field(ConversionRun& run);
/// Reads past blank lines; true when a non-blank line (without leading blanks) is in current_line.
bool skip_blank_lines(ConversionRun& run);

/// "@echo off" on channel 3.
void write_batch_header(ConversionRun& run);
/// The three lines of update_.bat for file_label and base_name.
void write_batch_entry(ConversionRun& run);

}  // namespace reframe
