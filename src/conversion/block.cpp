// One FILE block: the head line examined and edited, the body copied with its labels replaced,
// then the blank lines up to the next head read past.
#include <algorithm>
#include <string_view>

#include "console/console.h"
#include "conversion/conversion.h"
#include "conversion/fixed_texts.h"
#include "files/channel.h"

namespace reframe {

namespace {

// Columns of the layout: a body line is relabelled when column 13 holds no blank; its label part
// lies within the first 24 columns.
constexpr Int16 relabel_column = 13;
constexpr Int16 label_width = 24;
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
  if (run.match_position == 0 || cut_in_one_step(run)) return;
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
  // label takes its width, so the rest keeps its column. Most body lines come here: all inlined.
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

namespace {

// The label for the last number written: "NewField_", the number without its sign position's
// blank, then blanks to the label width. The next number nearly always differs from it in its last
// digit alone, so only that digit is written anew.
struct NewLabel {
  char bytes[label_width] = {};
  int value = 0;
  int digits_end = 0;  // where the number's digits end
  bool written = false;
};
NewLabel new_label;

void write_new_label(int value) {
  constexpr std::size_t prefix = new_field_prefix.size();
  static_assert(prefix + 6 <= label_width, "room for \"-32768\"");
  std::memcpy(new_label.bytes, new_field_prefix.data(), prefix);
  std::memset(new_label.bytes + prefix, ' ', label_width - prefix);
  char* at = new_label.bytes + prefix;
  if (value < 0) *at++ = '-';
  // Widened: the magnitude of -32768 does not fit in 16 bits.
  unsigned magnitude = value < 0 ? static_cast<unsigned>(-value) : static_cast<unsigned>(value);
  int digits = magnitude >= 10000  ? 5
               : magnitude >= 1000 ? 4
               : magnitude >= 100  ? 3
               : magnitude >= 10   ? 2
                                   : 1;
  for (int k = digits - 1; k >= 0; --k) {
    at[k] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  new_label.value = value;
  new_label.digits_end = static_cast<int>(at - new_label.bytes) + digits;
  new_label.written = true;
}

// The label for `value`, which is nearly always one more than the last: a positive number then
// counts its last digits up, a negative one its magnitude down, as long as no digit is gained or
// lost.
void set_new_label(int value) {
  constexpr int first_digit = static_cast<int>(new_field_prefix.size());
  if (new_label.written && value == new_label.value + 1 && value != 0) {
    char* last = new_label.bytes + new_label.digits_end - 1;
    char* first = new_label.bytes + first_digit + (value < 0 ? 1 : 0);
    char top = value > 0 ? '9' : '0';
    char* at = last;
    while (at >= first && *at == top)
      --at;
    if (at >= first && !(value < 0 && at == first && *at == '1' && at != last)) {
      *at = static_cast<char>(value > 0 ? *at + 1 : *at - 1);
      // The digits carried past, seldom more than one.
      if (at != last)
        std::memset(at + 1, value > 0 ? '0' : '9', static_cast<std::size_t>(last - at));
      new_label.value = value;
      return;
    }
  }
  write_new_label(value);
}

}  // namespace

// A pattern found inside the line, with bytes on both sides of it, is cut out with one copy of
// the rest where a kept store has room; at either end of the line the edits copy nothing anyway.
bool cut_in_one_step(ConversionRun& run) {
  int from = run.match_position - 1;
  int count = run.remove_pattern.size();
  if (from == 0 || from + count == run.current_line.size()) return false;
  Text cut = cut_without_storage(run.current_line, from, count);
  if (cut.empty()) return false;
  run.current_line = std::move(cut);
  run.pattern_found = true;
  return true;
}

// The label part runs from column 1 to the last non-blank within the first 24 columns; the new
// label takes its width, so the rest keeps its column. The label part is the line's own first
// bytes, so it is always found at column 1 and nothing else of the line moves.
bool relabel_in_one_step(ConversionRun& run) {
  Text pattern = trim_right(first_bytes(run.current_line, label_width));
  int width = pattern.size();
  // A line without a label part stays as it is, in its own store: the edits see to that.
  if (width == 0) return false;
  set_new_label(run.field_counter);
  Text line = replace_front_without_storage(
      run.current_line, std::string_view(new_label.bytes, static_cast<std::size_t>(width)), 0);
  if (line.empty()) return false;
  run.remove_pattern = std::move(pattern);
  run.match_position = 1;
  run.pattern_found = true;
  run.current_line = std::move(line);
  run.field_counter = static_cast<Int16>(run.field_counter + 1);
  tell_onlooker(run, RunEvent::relabelled);
  return true;
}

}  // namespace reframe
