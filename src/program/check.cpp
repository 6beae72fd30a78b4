#include "program/check.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/stream.h"
#include "conversion/conversion.h"
#include "conversion/fixed_texts.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "files/name.h"
#include "platform/platform.h"
#include "program/ends.h"

namespace reframe {
namespace {

// A data file's name on DOS: the label cut to this many characters, case ignored.
constexpr std::size_t dos_name_length = 8;

struct Structure {
  long line = 0;  // of its head
  std::string label;
  long lines_written = 0;
  long fields_relabelled = 0;
};

// A head whose entry went to update_.bat.
struct Entry {
  long line = 0;
  std::string label;
};

// A head after the stop that declares the Clarion driver.
struct LaterHead {
  long line = 0;
  std::string label;
  std::string driver;
};

enum class Stop { none, driver, include, end };

// What the run has shown of itself so far, gathered by `follow`.
struct CheckState {
  std::vector<Structure> structures;
  std::vector<Entry> entries;
  std::vector<LaterHead> later_heads;
  int channels_opened = 0;
  long heads = 0;      // head lines examined
  long head_line = 0;  // of the head under work
  std::string head;    // that head line as examined
  bool head_written = false;
  long body_line = -1;  // the body line in hand
  Stop stop = Stop::none;
  long stop_line = 0;
  long ctrl_z_line = 0;             // of the Ctrl-Z that ends the source early, once read past
  bool bytes_after_ctrl_z = false;  // a byte other than a Ctrl-Z follows it
  long counter_passed_line = 0;     // where the first label past NewField_32767 went
  int read_failure = 0;             // an error met while the rest of the source was read
  std::string line_ends;            // how the source's lines were read
};

CheckState state;

// The number of the error `step` raised, or nullopt when it ended normally or returned.
template <typename Step>
std::optional<int> error_in(Step&& step) {
  clear_pending_error();
  try {
    step();
  } catch (const ProgramEnd& end) {
    if (end.kind != EndKind::normal) return pending_error().number;
  }
  return std::nullopt;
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

// Source bytes as the report shows them: control bytes and bytes above 126 as \xNN, so that
// nothing in the report acts on a terminal.
std::string shown(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
      continue;
    }
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02X", unsigned{b});
    out += code;
  }
  return out;
}

// The first word of a head line after its leading blanks; empty when that word is the FILE
// statement itself.
std::string label_word(std::string_view line) {
  std::size_t from = std::min(line.find_first_not_of(" \t"), line.size());
  std::string_view word = line.substr(from, line.find_first_of(" \t", from) - from);
  if (word.find('(') != std::string_view::npos) return {};
  return std::string(word);
}

std::string label_or_structure(const std::string& label) {
  return label.empty() ? "the structure" : shown(label);
}

// DRIVER(...) as the line writes it, from `at`, the comma before it, up to its closing
// parenthesis.
std::string driver_at(std::string_view line, std::size_t at) {
  std::string_view rest = line.substr(at + 1);
  std::size_t close = rest.find(')');
  return shown(rest.substr(0, close == std::string_view::npos ? 40 : close + 1));
}

std::string counted(long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The line-end rule the source is read with, while its channel is open.
void note_line_ends() {
  std::optional<LineEnds> ends;
  std::optional<int> failure = error_in([&] { ends = line_ends(source_channel); });
  if (failure) state.read_failure = *failure;
  state.line_ends =
      ends == LineEnds::lf
          ? "line ends read as LF (the source's first 512 bytes hold an LF and no CR): an LF, a "
            "CR or CR LF ends a line"
          : "line ends read as CR LF: CR or CR LF ends a line, an LF alone is part of it";
}

// After the run has stopped: every later head that declares the Clarion driver, in any case. A
// Ctrl-Z ends the source for the run; the check reads on past it, for the heads after it too.
void read_the_rest() {
  for (;;) {
    std::optional<int> failure = error_in([] {
      for (;;) {
        while (at_end(source_channel) == 0) {
          if (state.ctrl_z_line != 0) state.bytes_after_ctrl_z = true;
          Text line = read_line(source_channel);
          std::size_t at = find_ignoring_case(line.view(), fixed().clarion_driver.view());
          if (at == std::string_view::npos) continue;
          state.later_heads.push_back(
              {lines_read(source_channel), label_word(line.view()), driver_at(line.view(), at)});
        }
        long ctrl_z = ctrl_z_line(source_channel);
        if (ctrl_z == 0) return;
        if (state.ctrl_z_line == 0) state.ctrl_z_line = ctrl_z;
        read_past_ctrl_z(source_channel);
      }
    });
    if (!failure) return;
    // A line too long for the run is read on in pieces; anything else ends the reading.
    if (*failure != err::illegal_function_call) {
      state.read_failure = *failure;
      return;
    }
  }
}

void stopped(Stop stop, long line) {
  state.stop = stop;
  state.stop_line = line;
  note_line_ends();
  read_the_rest();
}

// The onlooker of the run.
void follow(const ConversionRun& run, RunEvent event) {
  long line = lines_read(source_channel);
  switch (event) {
    case RunEvent::opened:
      ++state.channels_opened;
      return;
    case RunEvent::head:
      ++state.heads;
      state.head_line = line;
      state.head = run.current_line.view();
      state.head_written = false;
      state.body_line = -1;
      return;
    case RunEvent::entry:
      state.entries.push_back({state.head_line, std::string(run.file_label.view())});
      return;
    case RunEvent::body_line:
      state.body_line = line;
      return;
    case RunEvent::relabelled:
      ++state.structures.back().fields_relabelled;
      // The counter has just gone on from the label written: -32,767 after NewField_-32768.
      if (run.field_counter.next == -32767 && state.counter_passed_line == 0) {
        state.counter_passed_line = line;
      }
      return;
    case RunEvent::line_written:
      if (!state.head_written) {
        state.structures.push_back({state.head_line, std::string(run.file_label.view())});
        state.head_written = true;
      }
      ++state.structures.back().lines_written;
      return;
    case RunEvent::stop_driver:
      return stopped(Stop::driver, state.head_line);
    case RunEvent::stop_include:
      return stopped(Stop::include, state.head_line);
    case RunEvent::stop_end:
      return stopped(Stop::end, line);
  }
}

// The report: the lines that name a line of the source in the order of the source (those of one
// line in the order they were found), then those about the whole source.
struct Report {
  std::string source;
  std::vector<std::pair<long, std::string>> lines;  // -1: about the whole source
  int warnings = 0;
  int errors = 0;

  void add(long line, std::string_view kind, const std::string& message) {
    add_for(source, line, kind, message);
  }
  void add_for(const std::string& name, long line, std::string_view kind,
               const std::string& message) {
    std::string text = name;
    if (line >= 0) text += ":" + std::to_string(line);
    text += ": ";
    if (!kind.empty()) text += std::string(kind) + ": ";
    text += message;
    text += '\n';
    lines.emplace_back(line, std::move(text));
    warnings += kind == "warning";
    errors += kind == "error";
  }

  std::string text() {
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
      return a.first >= 0 && (b.first < 0 || a.first < b.first);
    });
    std::string all;
    for (const auto& line : lines)
      all += line.second;
    return all;
  }
};

// Where and why a run that ended normally stopped.
void report_stop(Report& report) {
  const std::string stops = "the run stops here: ";
  const std::string label = label_or_structure(label_word(state.head));
  switch (state.stop) {
    case Stop::none:
      return;
    case Stop::include:
      report.add(state.stop_line, "note",
                 stops + "the head of " + label +
                     " holds INCLUDE('; its entry is written to update_.bat, the structure is "
                     "not converted");
      return;
    case Stop::end:
      report.add(state.stop_line, "note", stops + "end of the source");
      return;
    case Stop::driver:
      break;
  }
  if (std::size_t at = find_ignoring_case(state.head, fixed().clarion_driver.view());
      at != std::string_view::npos) {
    report.add(state.stop_line, "warning",
               stops + label + " declares " + driver_at(state.head, at) +
                   ", which is not DRIVER('Clarion') letter for letter");
  } else if (std::size_t at = state.head.find(fixed().file_head.view()); at != std::string::npos) {
    report.add(state.stop_line, "note",
               stops + label + " declares " + driver_at(state.head, at + 4) + ", another driver");
  } else if (state.heads == 1) {
    // The first head is a FILE,DRIVER( line unless the source ended before one.
    report.add(std::max(state.stop_line, 1L), "note",
               stops + "end of the source, which holds no FILE,DRIVER( line");
  } else {
    report.add(state.stop_line, "note", stops + "the line is no head with DRIVER('Clarion')");
  }
}

// What made the run stop with `error` at `line`, as far as the source shows it.
std::string cause_of(int error, long line, const ConversionRun& run) {
  if (error == err::illegal_function_call) {
    if (state.body_line != line) return "a line longer than 32,766 bytes";
    return "a line of " + counted(run.current_line.size(), "character", "characters") +
           " inside the structure " + shown(state.structures.back().label);
  }
  if (error == err::bad_file_name) {
    std::string_view label = run.file_label.view();
    if (label.empty()) return "the head has no label: it starts with a blank or a tab";
    // In the order the entry's own checks come in.
    std::string refused = ", which update_.bat cannot carry";
    if (std::size_t at = refused_in_label(label); at != std::string_view::npos) {
      return "the label " + shown(label) + " holds '" + shown(label.substr(at, 1)) + "'" + refused;
    }
    if (std::string_view device = device_in_label(label); !device.empty()) {
      return "the label " + shown(label) + " names the DOS device " + std::string(device) + refused;
    }
    std::string_view base = run.base_name.view();
    if (std::size_t longest = longest_entry_line(label.size(), base.size());
        longest > longest_script_line) {
      return "the label's entry would hold a line of " + std::to_string(longest) +
             " bytes (a label of " + std::to_string(label.size()) + " and a base name of " +
             std::to_string(base.size()) + "), longer than the " +
             std::to_string(longest_script_line) + " that the DOS command interpreter reads";
    }
  }
  return {};
}

// Why the run refuses its base name before it opens anything, when the name's bytes are the
// cause; empty otherwise.
std::string cause_before_the_opens(int error, const ConversionRun& run) {
  std::string_view base = run.base_name.view();
  std::size_t at = refused_in_base_name(base);
  if (error != err::bad_file_name || at == std::string_view::npos) return {};
  return "the base name " + shown(base) + " holds '" + shown(base.substr(at, 1)) +
         "', which update_.bat cannot carry";
}

// Labels whose data files are one file on DOS: each entry is told of the first one before it
// with the same name, found by that name in one look, so that a source of many structures
// costs no more for each than a few.
void report_shared_data_files(Report& report) {
  std::unordered_map<std::string, std::size_t> first_with_name;
  first_with_name.reserve(state.entries.size());
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    std::string name = state.entries[i].label.substr(0, dos_name_length);
    for (char& c : name)
      c = upper(c);
    auto [first, is_new] = first_with_name.try_emplace(std::move(name), i);
    if (is_new) continue;
    const Entry& other = state.entries[first->second];
    report.add(state.entries[i].line, "warning",
               shown(state.entries[i].label) + " and " + shown(other.label) + " (line " +
                   std::to_string(other.line) + ") share the DOS data file " + shown(first->first) +
                   ".DAT");
  }
}

int say_and_fail(const std::string& message) {
  write_all(2, "reframe: " + message + "\n");
  return 2;
}

// A file's name as the report gives it: as the directory holds it, relative to the current
// directory when the base name is.
std::string shown_name(const Text& name) {
  std::optional<std::string> path;
  std::optional<std::string> here;
  error_in([&] {
    path = normalise_file_name(name).path;
    here = normalise_file_name(Text()).path;
  });
  if (!path || !here) return shown(name.view());
  std::string_view formed = name.view();
  if (!formed.empty() && (formed[0] == '/' || formed[0] == '\\')) return shown(*path);
  std::string prefix = *here == "/" ? "/" : *here + "/";
  if (path->starts_with(prefix)) return shown(std::string_view(*path).substr(prefix.size()));
  return shown(*path);
}

// How the run ended, as the report needs it.
struct Ending {
  std::optional<int> error;  // the run-time error that ended it
  long error_line = 0;
  std::string unopened;  // the output that did not open, when the error came from its open
};

Report report_of(const ConversionRun& run, const Ending& ending, const std::string& source,
                 const std::string& output) {
  Report report;
  report.source = source;
  long lines = 0;
  long fields = 0;
  for (const Structure& s : state.structures) {
    report.add(s.line, "note",
               shown(s.label) +
                   " converted: " + counted(s.lines_written, "line written", "lines written") +
                   ", " + counted(s.fields_relabelled, "field relabelled", "fields relabelled"));
    lines += s.lines_written;
    fields += s.fields_relabelled;
  }
  if (!ending.unopened.empty()) {
    report.add_for(ending.unopened, -1, "error",
                   std::string(message_text(*ending.error)) + ": the run cannot open it to write");
  } else if (ending.error) {
    std::string message(message_text(*ending.error));
    std::string cause = cause_of(*ending.error, ending.error_line, run);
    report.add(ending.error_line, "error", cause.empty() ? message : message + ": " + cause);
  }
  if (state.counter_passed_line != 0) {
    report.add(state.counter_passed_line, "warning",
               "the field counter passes 32,767 here: the labels go on from NewField_-32768");
  }
  report_stop(report);
  if (state.bytes_after_ctrl_z) {
    report.add(state.ctrl_z_line, "note",
               "a Ctrl-Z ends the source here; the bytes after it are never read");
  }
  long stop_line = ending.error ? ending.error_line : state.stop_line;
  for (const LaterHead& h : state.later_heads) {
    report.add(h.line, "warning",
               label_or_structure(h.label) + " declares " + h.driver +
                   " but is not converted: the run stops at line " + std::to_string(stop_line));
  }
  report_shared_data_files(report);
  report.add(-1, "note", state.line_ends);
  report.add(-1, "",
             counted(static_cast<long>(state.structures.size()), "structure", "structures") +
                 " converted, " + counted(lines, "line", "lines") + " written to " + output + ", " +
                 counted(static_cast<long>(state.entries.size()), "entry", "entries") +
                 " written to update_.bat, " + counted(fields, "field", "fields") +
                 " relabelled; " + counted(report.warnings, "warning", "warnings") + ", " +
                 counted(report.errors, "error", "errors"));
  return report;
}

}  // namespace

int run_check(int argc, char** argv) {
  platform::open_missing_standard_descriptors();
  // The words after "--check" are the base name.
  set_run_effects(RunEffects::none);
  console_start(platform::command_tail(argc, argv, 2));
  Text base_name = command_tail();
  if (base_name.empty()) return say_and_fail("--check needs a base name: reframe --check NAME");
  std::string base(base_name.view());

  state = CheckState{};
  mark_running();
  ConversionRun run;
  run.onlooker = follow;
  Ending ending;
  ending.error = error_in([&] { run_conversion(run); });
  std::string source = shown_name(Text(base + ".clw"));
  std::string output = shown_name(Text(base + ".fil"));
  bool opened = state.channels_opened > 0;
  if (ending.error && state.channels_opened < 3) {
    if (opened) ending.unopened = state.channels_opened == 1 ? output : "update_.bat";
  } else if (ending.error) {
    ending.error_line = lines_read(source_channel);
    note_line_ends();
    read_the_rest();
    // Of the errors a run meets after its opens, these two come from the source's contents; any
    // other is one of reading it.
    if (*ending.error != err::illegal_function_call && *ending.error != err::bad_file_name) {
      state.read_failure = *ending.error;
    }
  }
  if (opened && state.line_ends.empty()) note_line_ends();
  close_every_channel_quietly();
  set_run_effects(RunEffects::all);
  if (!opened) {
    std::string message(message_text(*ending.error));
    std::string cause = cause_before_the_opens(*ending.error, run);
    return say_and_fail(source + ": " + (cause.empty() ? message : message + ": " + cause));
  }
  if (state.read_failure != 0) {
    return say_and_fail(source + ": " + std::string(message_text(state.read_failure)));
  }

  Report report = report_of(run, ending, source, output);
  if (!write_all(1, report.text())) return say_and_fail("cannot write to standard output");
  return report.warnings + report.errors == 0 ? 0 : 1;
}

}  // namespace reframe
