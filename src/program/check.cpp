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

// What the run has shown of itself, gathered by the Follower as it goes, then by the reading of
// the rest of the source.
struct CheckState {
  std::vector<Structure> structures;
  std::vector<Entry> entries;
  std::vector<LaterHead> later_heads;
  bool source_opened = false;
  long head_line = 0;  // of the head under work
  bool head_written = false;
  std::optional<RunStop> stop;      // as the run told it
  std::string stop_label;           // the label the stopping head's facts give
  std::string stop_driver;          // and its driver, as shown
  long ctrl_z_line = 0;             // of the Ctrl-Z that ends the source early, once read past
  bool bytes_after_ctrl_z = false;  // a byte other than a Ctrl-Z follows it
  long counter_passed_line = 0;     // where the first label past NewField_32767 went
  int read_failure = 0;             // an error met while the rest of the source was read
  std::string line_ends;            // how the source's lines were read
};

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

std::string label_or_structure(const std::string& label) {
  return label.empty() ? "the structure" : shown(label);
}

std::string counted(long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The line-end rule the source is read with, while its channel is open.
void note_line_ends(CheckState& state) {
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
void read_the_rest(CheckState& state) {
  for (;;) {
    std::optional<int> failure = error_in([&] {
      for (;;) {
        while (at_end(source_channel) == 0) {
          if (state.ctrl_z_line != 0) state.bytes_after_ctrl_z = true;
          Text line = read_line(source_channel);
          HeadFacts facts = facts_of_head(line.view());
          if (facts.kind != HeadKind::clarion_in_any_case) continue;
          state.later_heads.push_back(
              {lines_read(source_channel), std::string(facts.label), shown(facts.driver)});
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

// The onlooker of the run: it notes what it is told, and nothing more.
class Follower : public Onlooker {
 public:
  explicit Follower(CheckState& state) : state_(state) {}
  void opened(Int16 channel) override {
    if (channel == source_channel) state_.source_opened = true;
  }
  void head(long line, const Text& /*text*/) override {
    state_.head_line = line;
    state_.head_written = false;
  }
  void entry(long line, const Text& label) override {
    state_.entries.push_back({line, std::string(label.view())});
  }
  void relabelled(long line, Int16 number) override {
    ++state_.structures.back().fields_relabelled;
    if (number == -32768 && state_.counter_passed_line == 0) state_.counter_passed_line = line;
  }
  void line_written(long /*line*/, const Text& label) override {
    if (!state_.head_written) {
      state_.structures.push_back({state_.head_line, std::string(label.view())});
      state_.head_written = true;
    }
    ++state_.structures.back().lines_written;
  }
  void stopped(const RunStop& stop) override {
    state_.stop = stop;
    state_.stop_label = stop.facts.label;
    state_.stop_driver = shown(stop.facts.driver);
  }

 private:
  CheckState& state_;
};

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
void report_stop(Report& report, const CheckState& state) {
  const std::string stops = "the run stops here: ";
  const std::string label = label_or_structure(state.stop_label);
  const RunStop& stop = *state.stop;
  switch (stop.reason) {
    case StopReason::error:
      return;
    case StopReason::include:
      report.add(stop.line, "note",
                 stops + "the head of " + label +
                     " holds INCLUDE('; its entry is written to update_.bat, the structure is "
                     "not converted");
      return;
    case StopReason::end_of_source:
      report.add(stop.line, "note", stops + "end of the source");
      return;
    case StopReason::no_head:
      report.add(std::max(stop.line, 1L), "note",
                 stops + "end of the source, which holds no FILE,DRIVER( line");
      return;
    case StopReason::no_clarion_driver:
      break;
  }
  switch (stop.facts.kind) {
    case HeadKind::clarion_in_any_case:
      report.add(stop.line, "warning",
                 stops + label + " declares " + state.stop_driver +
                     ", which is not DRIVER('Clarion') letter for letter");
      return;
    case HeadKind::other_driver:
      report.add(stop.line, "note",
                 stops + label + " declares " + state.stop_driver + ", another driver");
      return;
    case HeadKind::no_driver:
      report.add(stop.line, "note", stops + "the line is no head with DRIVER('Clarion')");
      return;
  }
}

// What made the run stop with its error, as far as the source shows it.
std::string cause_of(const RunStop& stop, const CheckState& state, std::string_view base) {
  if (stop.short_line >= 0) {
    return "a line of " + counted(stop.short_line, "character", "characters") +
           " inside the structure " + shown(state.structures.back().label);
  }
  if (stop.error == err::illegal_function_call) return "a line longer than 32,766 bytes";
  std::string_view refused_value = stop.refused.view();
  std::string refused = ", which update_.bat cannot carry";
  switch (stop.refusal.kind) {
    case RefusalKind::none:
      return {};
    case RefusalKind::no_label:
      return "the head has no label: it starts with a blank or a tab";
    case RefusalKind::label_byte:
      return "the label " + shown(refused_value) + " holds '" +
             shown(refused_value.substr(stop.refusal.at, 1)) + "'" + refused;
    case RefusalKind::device:
      return "the label " + shown(refused_value) + " names the DOS device " +
             std::string(stop.refusal.device) + refused;
    case RefusalKind::base_name_byte:
      return "the base name " + shown(refused_value) + " holds '" +
             shown(refused_value.substr(stop.refusal.at, 1)) + "'" + refused;
    case RefusalKind::line_too_long:
      return "the label's entry would hold a line of " + std::to_string(stop.refusal.longest_line) +
             " bytes (a label of " + std::to_string(refused_value.size()) + " and a base name of " +
             std::to_string(base.size()) + "), longer than the " +
             std::to_string(longest_script_line) + " that the DOS command interpreter reads";
  }
  return {};
}

// Labels whose data files are one file on DOS: each entry is told of the first one before it
// with the same name, found by that name in one look, so that a source of many structures
// costs no more for each than a few.
void report_shared_data_files(Report& report, const CheckState& state) {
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

Report report_of(const CheckState& state, const Ending& ending, const std::string& base,
                 const std::string& source, const std::string& output) {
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
    std::string cause = cause_of(*state.stop, state, base);
    report.add(ending.error_line, "error", cause.empty() ? message : message + ": " + cause);
  }
  if (state.counter_passed_line != 0) {
    report.add(state.counter_passed_line, "warning",
               "the field counter passes 32,767 here: the labels go on from NewField_-32768");
  }
  report_stop(report, state);
  if (state.bytes_after_ctrl_z) {
    report.add(state.ctrl_z_line, "note",
               "a Ctrl-Z ends the source here; the bytes after it are never read");
  }
  long stop_line = ending.error ? ending.error_line : state.stop->line;
  for (const LaterHead& h : state.later_heads) {
    report.add(h.line, "warning",
               label_or_structure(h.label) + " declares " + h.driver +
                   " but is not converted: the run stops at line " + std::to_string(stop_line));
  }
  report_shared_data_files(report, state);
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

  CheckState state;
  Follower follower(state);
  mark_running();
  ConversionRun run;
  Telling tell;
  tell.onlooker = &follower;
  Ending ending;
  ending.error = error_in([&] { run_conversion(run, tell); });
  std::string source = shown_name(Text(base + ".clw"));
  std::string output = shown_name(Text(base + ".fil"));
  bool opened = state.source_opened;
  Int16 unopened = ending.error && state.stop ? state.stop->unopened : Int16{0};
  if (unopened == converted_channel) {
    ending.unopened = output;
  } else if (unopened == script_channel) {
    ending.unopened = "update_.bat";
  } else if (opened) {
    // The run is over, its source still open: the check reads on where it stopped.
    if (ending.error) ending.error_line = state.stop->line;
    note_line_ends(state);
    read_the_rest(state);
    // Of the errors a run meets after its opens, these two come from the source's contents; any
    // other is one of reading it.
    if (ending.error && *ending.error != err::illegal_function_call &&
        *ending.error != err::bad_file_name) {
      state.read_failure = *ending.error;
    }
  }
  if (opened && state.line_ends.empty()) note_line_ends(state);
  close_every_channel_quietly();
  set_run_effects(RunEffects::all);
  if (!opened) {
    std::string message(message_text(*ending.error));
    // Before the opens only a refused base name has a cause of its own.
    bool refused = state.stop && state.stop->refusal.kind != RefusalKind::none;
    std::string cause = refused ? cause_of(*state.stop, state, base) : std::string();
    return say_and_fail(source + ": " + (cause.empty() ? message : message + ": " + cause));
  }
  if (state.read_failure != 0) {
    return say_and_fail(source + ": " + std::string(message_text(state.read_failure)));
  }

  Report report = report_of(state, ending, base, source, output);
  if (!write_all(1, report.text())) return say_and_fail("cannot write to standard output");
  return report.warnings + report.errors == 0 ? 0 : 1;
}

}  // namespace reframe
