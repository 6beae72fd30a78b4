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
#include "errors/raise.h"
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

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view pattern) {
  for (std::size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < pattern.size() && upper(text[at + i]) == upper(pattern[i]))
      ++i;
    if (i == pattern.size()) return at;
  }
  return std::string_view::npos;
}

// DRIVER(...) as the line writes it, from `at`, the comma before it, up to its closing
// parenthesis.
std::string_view driver_at(std::string_view line, std::size_t at) {
  std::string_view rest = line.substr(at + 1);
  std::size_t close = rest.find(')');
  return rest.substr(0, close == std::string_view::npos ? 40 : close + 1);
}

}  // namespace

HeadFacts facts_of_head(std::string_view line) {
  HeadFacts facts;
  // The first word after the leading blanks names the structure, unless it is the FILE
  // statement itself.
  std::size_t from = std::min(line.find_first_not_of(" \t"), line.size());
  std::string_view word = line.substr(from, line.find_first_of(" \t", from) - from);
  if (word.find('(') == std::string_view::npos) facts.label = word;
  if (std::size_t at = find_ignoring_case(line, fixed().clarion_driver.view());
      at != std::string_view::npos) {
    facts.kind = HeadKind::clarion_in_any_case;
    facts.driver = driver_at(line, at);
  } else if (std::size_t at = line.find(fixed().file_head.view()); at != std::string_view::npos) {
    facts.kind = HeadKind::other_driver;
    facts.driver = driver_at(line, at + 4);
  }
  return facts;
}

// What comes once a block or less (the head, the blank lines after the block, the telling of a
// stop) stays out of line, and the loop of every body line is flattened, its text operations and
// writes inline: make bench counts the instructions of a line.
[[gnu::cold, gnu::noinline]] void tell_short_line(Telling& tell, const Text& line) {
  RunStop stop = error_stop(err::illegal_function_call, lines_read(source_channel));
  stop.short_line = line.size();
  tell.stop(stop);
}

[[gnu::flatten]] bool process_block(ConversionRun& run, Telling& tell, bool head_missing) {
  const FixedTexts& t = fixed();
  if (!check_driver(run, tell, head_missing)) return false;
  // Kept at hand: a line without an onlooker pays no more than a test of it.
  Onlooker* const onlooker = tell.onlooker;
  // Every kept line goes to the screen first, then to NAME.fil; each write is a call of its own,
  // so that a failure names the line it was writing.
  screen_write_line(run.current_line);
  write_line(converted_channel, run.current_line);
  if (onlooker) onlooker->line_written(lines_read(source_channel), run.file_label);

  for (;;) {
    if (at_end(source_channel) != 0) break;
    Text line = read_line(source_channel);
    run.current_line = trim_right(line);
    if (text_equal(run.current_line, t.empty)) {
      screen_write_line(run.current_line);
      write_line(converted_channel, run.current_line);
      if (onlooker) onlooker->line_written(lines_read(source_channel), run.file_label);
      break;
    }
    if (find_text(run.current_line, t.double_colon) != 0) continue;
    // A line shorter than 13 characters has an empty middle, whose first code stops the program
    // with error 5 before anything of the line is written.
    Text middle = mid_text(run.current_line, relabel_column, rest_of_text);
    if (onlooker && middle.empty()) tell_short_line(tell, run.current_line);
    Int16 code = first_code(middle);
    if (code != blank_code) relabel_field(run, tell);
    screen_write_line(run.current_line);
    write_line(converted_channel, run.current_line);
    if (onlooker) onlooker->line_written(lines_read(source_channel), run.file_label);
  }
  return skip_blank_lines(run, tell);
}

// The head line's stop, as the onlooker is told it.
[[gnu::cold, gnu::noinline]] void tell_head_stop(Telling& tell, StopReason reason, const Text& head,
                                                 bool head_missing) {
  if (tell.onlooker == nullptr) return;
  RunStop stop = stop_at(reason, lines_read(source_channel));
  stop.head = head;
  stop.facts = facts_of_head(head.view());
  // A line that declares the Clarion driver in another case is told as such, wherever it stands.
  if (head_missing && stop.facts.kind != HeadKind::clarion_in_any_case) {
    stop.reason = StopReason::no_head;
  }
  tell.stop(stop);
}

[[gnu::noinline]] bool check_driver(ConversionRun& run, Telling& tell, bool head_missing) {
  const FixedTexts& t = fixed();
  Text head = tell.onlooker ? run.current_line : Text();
  if (tell.onlooker) tell.onlooker->head(lines_read(source_channel), head);
  std::optional<Text> edited = without_first(run.current_line, t.clarion_driver);
  if (!edited) {
    tell_head_stop(tell, StopReason::no_clarion_driver, head, head_missing);
    return false;
  }
  run.current_line = std::move(*edited);

  // The label is taken before ",THREAD" goes, and the entry written before the head line is.
  run.file_label = left_text(run.current_line, label_length(run.current_line));
  write_batch_entry(run, tell);
  if (tell.onlooker) tell.onlooker->entry(lines_read(source_channel), run.file_label);
  if (find_text(run.current_line, t.include) != 0) {
    tell_head_stop(tell, StopReason::include, head, false);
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

[[gnu::flatten]] void relabel_field(ConversionRun& run, Telling& tell) {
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
  Int16 number = run.field_counter.next;
  run.field_counter.next = static_cast<Int16>(number + 1);
  if (tell.onlooker) tell.onlooker->relabelled(lines_read(source_channel), number);
}

[[gnu::noinline]] bool skip_blank_lines(ConversionRun& run, Telling& tell) {
  const FixedTexts& t = fixed();
  for (;;) {
    if (at_end(source_channel) != 0) {
      tell.stop(stop_at(StopReason::end_of_source, lines_read(source_channel)));
      return false;
    }
    Text line = read_line(source_channel);
    run.current_line = trim_left(line);
    if (!text_equal(run.current_line, t.empty)) return true;
  }
}

}  // namespace reframe
