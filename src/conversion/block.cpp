// One FILE block: the head line examined and edited, the body copied with its labels replaced,
// then the blank lines up to the next head read past.
#include <algorithm>
#include <string_view>

#include "console/console.h"
#include "conversion/conversion.h"
#include "conversion/fixed_texts.h"
#include "conversion/one_step.h"
#include "files/channel.h"

namespace reframe {

namespace {

// A body line is relabelled when column 13 holds no blank.
constexpr Int16 relabel_column = 13;
constexpr Int16 rest_of_text = 32767;
constexpr Int16 blank_code = 32;

// The head's own label is its first word: the bytes before its first blank or tab, however far
// the word FILE stands from it. A head that starts with a blank or tab has none.
Int16 label_length(const Text& head) {
  std::string_view bytes = head.view();
  return static_cast<Int16>(std::ranges::find_if(bytes, is_blank_or_tab) - bytes.begin());
}

}  // namespace

bool process_block(ConversionRun& run) {
  const FixedTexts& t = fixed();
  if (!check_driver(run)) return false;
  // Every kept line goes to the screen first, then to NAME.fil; each write is a call of its own,
  // so that a failure names the line it was writing.
  screen_write_line(run.current_line);
  write_line(converted_channel, run.current_line);
  tell_onlooker(run, RunEvent::line_written);

  for (;;) {
    if (at_end(source_channel) != 0) break;
    Text line = read_line(source_channel);
    run.current_line = trim_right(line);
    tell_onlooker(run, RunEvent::body_line);
    if (text_equal(run.current_line, t.empty)) {
      screen_write_line(run.current_line);
      write_line(converted_channel, run.current_line);
      tell_onlooker(run, RunEvent::line_written);
      break;
    }
    if (find_text(run.current_line, t.double_colon) != 0) continue;
    // A line shorter than 13 characters has an empty middle, whose first code stops the program
    // with error 5 before anything of the line is written.
    Text middle = mid_text(run.current_line, relabel_column, rest_of_text);
    Int16 code = first_code(middle);
    // The one step gives the line the edits give, where it can (one_step.h).
    if (code != blank_code && !relabel_in_one_step(run)) relabel_field(run);
    screen_write_line(run.current_line);
    write_line(converted_channel, run.current_line);
    tell_onlooker(run, RunEvent::line_written);
  }
  return skip_blank_lines(run);
}

bool check_driver(ConversionRun& run) {
  const FixedTexts& t = fixed();
  tell_onlooker(run, RunEvent::head);
  run.remove_pattern = t.clarion_driver;
  remove_first(run);
  if (!run.pattern_found) {
    tell_onlooker(run, RunEvent::stop_driver);
    return false;
  }

  // The label is taken before ",THREAD" goes, and the entry written before the head line is.
  run.file_label = left_text(run.current_line, label_length(run.current_line));
  write_batch_entry(run);
  tell_onlooker(run, RunEvent::entry);
  if (find_text(run.current_line, t.include) != 0) {
    tell_onlooker(run, RunEvent::stop_include);
    return false;
  }

  run.remove_pattern = t.thread;
  remove_first(run);
  return true;
}

void remove_first(ConversionRun& run) {
  run.pattern_found = false;
  run.match_position = find_text(run.current_line, run.remove_pattern);
  if (run.match_position == 0) return;
  if (cut_in_one_step(run)) return;  // the same cut, where it needs no new storage
  // 16-bit arithmetic, as every count of the conversion.
  Int16 line_length = text_length(run.current_line);
  Int16 pattern_length = text_length(run.remove_pattern);
  auto before = static_cast<Int16>(run.match_position - 1);
  auto after = static_cast<Int16>(line_length - run.match_position - pattern_length + 1);
  Text front = left_text(run.current_line, before);
  Text back = right_text(run.current_line, after);
  run.current_line = concat_text(front, back);
  run.pattern_found = true;
}

[[gnu::flatten]] void relabel_field(ConversionRun& run) {
  const FixedTexts& t = fixed();
  // The label part runs from column 1 to the last non-blank within the first 24 columns; the new
  // label takes its width, so the rest keeps its column. Flattened, so that the lines the one
  // step declines pay for no call of the text operations.
  Text label_part = left_text(run.current_line, label_width);
  run.remove_pattern = trim_right(label_part);
  Int16 width = text_length(run.remove_pattern);
  remove_first(run);

  Text number = int_to_text(run.field_counter);
  number = trim_left(number);
  Text label = concat_text(t.new_field, number);
  Text padding = spaces(label_width);
  label = concat_text(label, padding);
  label = left_text(label, width);
  run.current_line = concat_text(label, run.current_line);
  run.field_counter = static_cast<Int16>(run.field_counter + 1);
  tell_onlooker(run, RunEvent::relabelled);
}

bool skip_blank_lines(ConversionRun& run) {
  const FixedTexts& t = fixed();
  for (;;) {
    if (at_end(source_channel) != 0) {
      tell_onlooker(run, RunEvent::stop_end);
      return false;
    }
    Text line = read_line(source_channel);
    run.current_line = trim_left(line);
    if (!text_equal(run.current_line, t.empty)) return true;
  }
}

}  // namespace reframe
