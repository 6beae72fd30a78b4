// One FILE block: the head line examined and edited, the body copied with its labels replaced,
// then the blank lines up to the next head read past.
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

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
    if (code != blank_code) relabel_field(run);
    screen_write_line(run.current_line);
    write_line(converted_channel, run.current_line);
    tell_onlooker(run, RunEvent::line_written);
  }
  return skip_blank_lines(run);
}

bool check_driver(ConversionRun& run) {
  const FixedTexts& t = fixed();
  tell_onlooker(run, RunEvent::head);
  std::optional<Text> edited = without_first(run.current_line, t.clarion_driver);
  if (!edited) {
    tell_onlooker(run, RunEvent::stop_driver);
    return false;
  }
  run.current_line = std::move(*edited);

  // The label is taken before ",THREAD" goes, and the entry written before the head line is.
  run.file_label = left_text(run.current_line, label_length(run.current_line));
  write_batch_entry(run);
  tell_onlooker(run, RunEvent::entry);
  if (find_text(run.current_line, t.include) != 0) {
    tell_onlooker(run, RunEvent::stop_include);
    return false;
  }

  if ((edited = without_first(run.current_line, t.thread))) run.current_line = std::move(*edited);
  return true;
}

std::optional<Text> without_first(const Text& line, const Text& pattern) {
  Int16 position = find_text(line, pattern);
  if (position == 0) return std::nullopt;
  // Inside the line the cut is one copy into a store kept for reuse, where one has the room. At
  // either end the line's own part is taken, which copies nothing anyway.
  int from = position - 1;
  int count = pattern.size();
  if (from != 0 && from + count != line.size()) {
    if (Text cut = cut_without_storage(line, from, count); !cut.empty()) return cut;
  }
  // 16-bit arithmetic, as every count of the conversion.
  Int16 line_length = text_length(line);
  Int16 pattern_length = text_length(pattern);
  auto before = static_cast<Int16>(position - 1);
  auto after = static_cast<Int16>(line_length - position - pattern_length + 1);
  Text front = left_text(line, before);
  Text back = right_text(line, after);
  return concat_text(front, back);
}

[[gnu::flatten]] void relabel_field(ConversionRun& run) {
  // The label part runs from column 1 to the last non-blank within the first 24 columns; the new
  // label takes its width, so the rest keeps its column. The new line is one copy into a store
  // kept for reuse where one has the room, as for nearly every line; otherwise the label goes
  // before the rest in new storage. A line without a label part keeps its bytes as they are.
  // Flattened, so that the usual line pays for no call of the text operations.
  int width = label_part_width(run.current_line);
  if (width != 0) {
    std::string_view label =
        next_label(run.field_counter).substr(0, static_cast<std::size_t>(width));
    Text line = replace_front_without_storage(run.current_line, label, 0);
    if (line.empty()) {
      Text rest =
          right_text(run.current_line, static_cast<Int16>(text_length(run.current_line) - width));
      line = concat_text(Text(label), rest);
    }
    run.current_line = std::move(line);
  }
  run.field_counter.next = static_cast<Int16>(run.field_counter.next + 1);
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
