// The command tail: the arguments after the program's name as one line, normalised.
#pragma once

#include <string>
#include <string_view>

namespace reframe {

/// The arguments after the program's name, joined with one blank between them.
std::string joined_arguments(int argc, char** argv);
/// Leading blanks skipped (a tab stays), cut at the first CR or NUL, a-z upper-cased.
std::string normalised_tail(std::string_view raw);

}  // namespace reframe
