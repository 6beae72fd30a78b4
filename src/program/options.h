// The options of the command line. They are decided from the first word alone, before anything
// else starts, so that an option never clears the screen, changes the terminal or opens a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reframe {

/// What the first word of the command line asks for.
enum class OptionKind {
  none,            // no option: an ordinary run on the whole command line
  end_of_options,  // "--": an ordinary run on the words after it
  help,
  version,
  check,
  unknown,  // any other first word that begins with "--"
};

struct Option {
  OptionKind kind = OptionKind::none;
  std::string_view word;  // the first word as given, in the words handed to first_option
};

/// The option that the first word of the command line names: `words` as
/// platform::command_words gives them, the program's name first.
Option first_option(const std::vector<std::string>& words);

/// Answers an option that is not a run: writes the help, the version or the refusal of an option
/// to standard output or standard error and returns the exit status. Writes nothing else.
int answer_option(const Option& option);

}  // namespace reframe
