#include <new>
#include <string>
#include <vector>

#include "console/console.h"
#include "conversion/conversion.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "platform/platform.h"
#include "program/check.h"
#include "program/ends.h"
#include "program/options.h"

namespace {

// The command tail begins at word `first`: after the program's name, or after "--".
template <int first>
void start_and_run(int argc, char** argv) {
  reframe::platform::open_missing_standard_descriptors();
  reframe::platform::take_over_signals();
  reframe::console_start(reframe::platform::command_tail(argc, argv, first));
  // The screen is brought up to date before the run waits for a source or a file.
  reframe::set_before_wait(reframe::console_before_wait);
  reframe::mark_running();
  reframe::ConversionRun run;
  reframe::Telling no_onlooker;
  reframe::run_conversion(run, no_onlooker);
  reframe::end_run(run);
}

// Memory too short for the words themselves: the ends report it as they report any start-up
// that finds no memory.
void report_no_memory(int, char**) {
  reframe::raise_error(reframe::err::out_of_memory);
}

}  // namespace

int main(int argc, char** argv) {
  // The memory the ends need is set aside before the first allocation, that of the words: an
  // allocation that fails then is reported as any start-up without memory is, never an abort.
  std::vector<std::string> words;
  bool have_words = false;
  if (reframe::keep_memory_for_the_ends()) {
    try {
      words = reframe::platform::command_words(argc, argv);
      have_words = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!have_words) return reframe::run_to_the_end(report_no_memory, argc, argv);
  // The first word is looked at before anything starts: an option other than "--" is answered
  // without the console, the signals or a single file.
  reframe::Option option = reframe::first_option(words);
  switch (option.kind) {
    case reframe::OptionKind::none:
      return reframe::run_to_the_end(start_and_run<1>, argc, argv);
    case reframe::OptionKind::end_of_options:
      // The words after "--" are the command tail.
      return reframe::run_to_the_end(start_and_run<2>, argc, argv);
    case reframe::OptionKind::check:
      return reframe::run_check(argc, argv);
    case reframe::OptionKind::help:
    case reframe::OptionKind::version:
    case reframe::OptionKind::unknown:
      break;
  }
  return reframe::answer_option(option);
}
