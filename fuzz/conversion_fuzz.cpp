// The whole program over an arbitrary source, run in this process on the memory platform with
// both standard handles redirected. Whatever the source holds, the run must end by the normal
// end or by the report of an error a source can cause; every line of FUZZ.fil must be an edit
// of a source line, in source order; update_.bat must hold whole lines, no byte the script
// refuses, and entries that each name a head's own label; every channel and handle must be
// closed at the end; and a source that comes a few bytes a read must give the same run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "console/console.h"
#include "conversion/conversion.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "fuzz/line_rules.h"
#include "fuzz/memory_platform.h"
#include "program/ends.h"

namespace reframe::fuzzing {
namespace {

constexpr std::string_view clarion_driver = ",DRIVER('Clarion')";
constexpr std::string_view thread = ",THREAD";
constexpr std::string_view label_prefix = "NewField_";
constexpr std::size_t relabel_column = 13;
constexpr std::size_t label_width = 24;

// The tail is the one word after the program's name, as the POSIX form joins it: the Windows
// form would read the replaying process's own command line.
void start_and_run(int argc, char** argv) {
  console_start(argc > 1 ? std::string(argv[1]) : std::string());
  mark_running();
  ConversionRun run;
  Telling no_onlooker;
  run_conversion(run, no_onlooker);
  end_run(run);
}

std::string without_trailing_blanks(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string without_first(std::string s, std::string_view pattern) {
  if (std::size_t at = s.find(pattern); at != std::string::npos) s.erase(at, pattern.size());
  return s;
}

// The label the conversion gives its nth relabelled line, cut or padded to `width`.
std::string generated_label(int n, std::size_t width) {
  std::string label = std::string(label_prefix) + std::to_string(static_cast<std::int16_t>(n));
  label.resize(width, ' ');
  return label;
}

// The ways a source line can come out in FUZZ.fil. A body line loses its trailing blanks, and
// when its column 13 is not blank the label part (up to its last non-blank within the first 24
// columns) gives way to the next generated label of the same width. A head line loses its
// Clarion driver and then its first ",THREAD"; a head after the first also loses its leading
// blanks, since the blank lines before it are read past that way.
struct Edit {
  std::string text;
  bool relabelled = false;
};

std::vector<Edit> edits_of(const std::string& source, int next_label) {
  std::vector<Edit> edits;
  std::string body = without_trailing_blanks(source);
  if (body.size() >= relabel_column && body[relabel_column - 1] != ' ') {
    std::size_t width =
        without_trailing_blanks(body.substr(0, std::min(body.size(), label_width))).size();
    edits.push_back({generated_label(next_label, width) + body.substr(width), true});
  } else {
    edits.push_back({body, false});
  }
  if (source.find(clarion_driver) != std::string::npos) {
    edits.push_back({without_first(without_first(source, clarion_driver), thread), false});
    std::string unindented = source.substr(std::min(source.find_first_not_of(' '), source.size()));
    if (unindented != source) {
      edits.push_back({without_first(without_first(unindented, clarion_driver), thread), false});
    }
  }
  return edits;
}

// Whether `converted` is a run of edits of source lines from `line` on, each followed by CR LF,
// in source order. A converted line may hold a CR LF of its own (after an LF of the source), so
// the file is matched as bytes, not cut into lines first; `dead` remembers the states that
// failed, so that a source of many ambiguous lines stays quick.
struct Matcher {
  const std::vector<std::string>& source;
  std::string_view converted;
  std::set<std::tuple<std::size_t, std::size_t, int>> dead;

  bool match(std::size_t at, std::size_t line, int next_label) {
    if (at == converted.size()) return true;
    if (!dead.insert({at, line, next_label}).second) return false;
    for (std::size_t j = line; j < source.size(); ++j) {
      for (const Edit& e : edits_of(source[j], next_label)) {
        std::string_view rest = converted.substr(at);
        if (rest.size() < e.text.size() + 2 || rest.substr(0, e.text.size()) != e.text ||
            rest.substr(e.text.size(), 2) != "\r\n") {
          continue;
        }
        if (match(at + e.text.size() + 2, j + 1, next_label + (e.relabelled ? 1 : 0))) return true;
      }
    }
    return false;
  }
};

// Whole lines, each ended by CR LF, with no other byte below 0x20 but the tab, and none of the
// interpreter's redirection, pipe, chaining or variable signs.
void check_script(std::string_view script) {
  check(script.substr(0, 11) == "@echo off\r\n", "update_.bat begins with its header");
  int lines = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    auto b = static_cast<unsigned char>(script[i]);
    if (b == '\r') {
      check(i + 1 < script.size() && script[i + 1] == '\n', "a CR of update_.bat ends a line");
      ++i;
      ++lines;
      continue;
    }
    check(b >= 0x20 || b == '\t', "update_.bat holds no control byte");
    check(std::string_view("&|<>%").find(static_cast<char>(b)) == std::string_view::npos,
          "update_.bat holds no sign of the interpreter");
  }
  check(!script.empty() && script.back() == '\n', "update_.bat ends with a whole line");
  check((lines - 1) % 3 == 0, "update_.bat holds its header and whole entries of three lines");
}

// The label an entry gives a head line: its first word, once the Clarion driver is out of it.
std::string head_label(std::string head) {
  head = without_first(std::move(head), clarion_driver);
  return head.substr(0, std::min(head.find_first_of(" \t"), head.size()));
}

// Every entry names the label of a Clarion head of the source, as one word that holds none of the
// bytes that split a command line or that the script refuses, and the base name "FUZZ".
void check_entries(std::string_view script, const std::vector<std::string>& source) {
  std::set<std::string> labels;
  for (const std::string& line : source) {
    if (line.find(clarion_driver) == std::string::npos) continue;
    labels.insert(head_label(line));
    labels.insert(head_label(line.substr(std::min(line.find_first_not_of(' '), line.size()))));
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < script.size();) {
    std::size_t end = script.find("\r\n", at);
    if (end == std::string_view::npos) return;  // check_script has said what is wrong
    lines.push_back(script.substr(at, end - at));
    at = end + 2;
  }
  constexpr std::string_view echo = "echo Processing file ", wait = "  Please wait...";
  for (std::size_t i = 1; i + 2 < lines.size(); i += 3) {
    std::string_view first = lines[i];
    check(first.starts_with(echo) && first.ends_with(wait) &&
              first.size() >= echo.size() + wait.size(),
          "an entry begins with its progress line");
    std::string label(first.substr(echo.size(), first.size() - echo.size() - wait.size()));
    check(!label.empty(), "an entry names a label");
    check(label.find_first_of(" \t,;=\"&|<>%^/") == std::string::npos,
          "an entry's label is one word the script can carry");
    check(labels.count(label) == 1, "an entry's label is the first word of a Clarion head");
    check(lines[i + 1] == "if exist " + label + ".dat cfil FUZZ.fil " + label + " /v",
          "an entry's second line");
    check(lines[i + 2] == "if not exist " + label + ".dat cfil FUZZ.fil " + label + " I= /v",
          "an entry's third line");
  }
}

// What one whole run left behind.
struct Outcome {
  int status = 0;
  PendingError error;
  std::map<std::string, std::string> files;
  std::string out;
  bool channel_open = false;
  int open_handles = 0;
};

// The program with the base name "fuzz", on a memory directory that holds `source` as FUZZ.clw;
// `read_limit` bytes at most a read (0: whole blocks).
Outcome run_on(const std::string& source, unsigned long read_limit) {
  reset_run_state();
  MemoryPlatform platform;
  platform.files()["FUZZ.clw"] = source;
  platform.limit_reads(read_limit);
  char program[] = "reframe";
  char base[] = "fuzz";
  char* argv[] = {program, base, nullptr};
  Outcome o;
  o.status = run_to_the_end(start_and_run, 2, argv);
  o.error = pending_error();
  o.files = platform.files();
  o.out = platform.out();
  o.channel_open = any_channel_open();
  o.open_handles = platform.open_handles();
  return o;
}

}  // namespace
}  // namespace reframe::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reframe;
  using namespace reframe::fuzzing;
  std::string source(reinterpret_cast<const char*>(data), size);
  Outcome run = run_on(source, 0);

  if (run.status == 0) {
    check(!run.error.set, "the normal end leaves no error");
  } else {
    check(run.status == 255, "an error ends with status 255");
    // A short body line (error 5 at its column 13) and a label the script refuses (error 64)
    // are the only faults a source can have.
    check(run.error.set && run.error.cls == ErrorClass::ordinary, "an ordinary error was raised");
    check(run.error.number == err::illegal_function_call || run.error.number == err::bad_file_name,
          "the error is one a source can cause");
    std::string report =
        "\r\n" + std::string(message_text(run.error.number)) + " in module REFRAME";
    check(run.out.find(report) != std::string::npos, "the report names the error");
  }
  check(!run.channel_open, "every channel is closed");
  check(run.open_handles == 0, "every handle is closed");

  std::vector<std::string> lines = split_lines(source).lines;
  Matcher matcher{lines, run.files["FUZZ.fil"], {}};
  check(matcher.match(0, 0, 1), "FUZZ.fil holds edits of source lines in source order");
  check_script(run.files["update_.bat"]);
  check_entries(run.files["update_.bat"], lines);

  // The source again, a few bytes a read as from a pipe: where the reads cut it must change
  // nothing that the run writes.
  Outcome again = run_on(source, 1 + size % 7);
  check(again.status == run.status, "short reads: the same status");
  check(again.files == run.files, "short reads: the same files");
  check(again.out == run.out, "short reads: the same screen output");
  return 0;
}
