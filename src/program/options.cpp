/*
 * Sorts the command's first word into a kind of option and answers the kinds that need no run.
 * main passes the words to first_option, starts a run or a check itself for the kinds that call
 * for one, and hands the rest to answer_option. Answers go out through write_all on descriptors 1
 * and 2, since the console has not been started by then.
 */
#include "program/options.h"

#include <string>
#include <vector>

#include "console/stream.h"

namespace reframe {
namespace {

constexpr int status_ok = 0;
// Covers a failed write of the help or version text as well as an unknown option.
constexpr int status_usage = 2;

constexpr std::string_view help_text =
    "Usage: reframe [--] [NAME...]\n"
    "       reframe --check NAME...\n"
    "       reframe --help | --version\n"
    "\n"
    "Prepares Clarion data files for conversion with cfil. reframe reads the Clarion\n"
    "source NAME.clw and writes two files:\n"
    "  NAME.fil     beside the source: its Clarion-driver FILE structures, edited\n"
    "               for cfil;\n"
    "  update_.bat  in the current directory: a DOS batch script that runs cfil on\n"
    "               the data file of each converted structure.\n"
    "The words of NAME are joined by single blanks and upper-cased. With no NAME,\n"
    "reframe asks for it; a reply piped in must end with a carriage return.\n"
    "\n"
    "Options, recognised only as the first word:\n"
    "  --check NAME...  report what a run on NAME would convert and where it would\n"
    "                   stop, on standard output, without writing any file\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "  --               end the options: the words after it form NAME\n"
    "\n"
    "Exit status: 0 when the conversion ends normally, 255 when a run-time error\n"
    "ends it, 2 for an option that is not known. With --check: 0 when the run\n"
    "would end normally with no warning, 1 when there is a warning or the run\n"
    "would end with an error, 2 when the source cannot be read.\n"
    "\n"
    "The manual page reframe(1) describes the tool in full.\n";

int answer_on_standard_output(std::string_view text) {
  if (write_all(1, text)) return status_ok;
  write_all(2, "reframe: cannot write to standard output\n");
  return status_usage;
}

// For "--foo" the advice ends in "reframe -- --foo": behind "--" the word is no longer looked at
// as an option.
int refuse(std::string_view word) {
  std::string line = "reframe: unknown option ";
  line += word;
  line += "; to take it as the base name, write: reframe -- ";
  line += word;
  line += "\nTry 'reframe --help' for more information.\n";
  write_all(2, line);
  return status_usage;
}

}  // namespace

// The result's word is a view into `words`, which must outlive it. Only whole words match, so
// "--helpme" is unknown, while "-h" has a single dash and counts as part of NAME.
Option first_option(const std::vector<std::string>& words) {
  if (words.size() < 2 || !words[1].starts_with("--")) return {};
  std::string_view word = words[1];
  if (word == "--") return {OptionKind::end_of_options, word};
  if (word == "--help") return {OptionKind::help, word};
  if (word == "--version") return {OptionKind::version, word};
  if (word == "--check") return {OptionKind::check, word};
  return {OptionKind::unknown, word};
}

int answer_option(const Option& option) {
  switch (option.kind) {
    case OptionKind::help:
      return answer_on_standard_output(help_text);
    case OptionKind::version:
      return answer_on_standard_output("reframe " REFRAME_VERSION "\n");
    // REFRAME_VERSION has to be a string literal, as it is joined to its neighbours at compile
    // time.
    case OptionKind::none:
    case OptionKind::end_of_options:
    case OptionKind::check:  // a run of its own (run_check), never answered here
    case OptionKind::unknown:
      break;
  }
  return refuse(option.word);
}

}  // namespace reframe
