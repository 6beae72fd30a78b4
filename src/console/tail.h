// The command tail: the command line after the program's name as one line, normalised.
#pragma once

#include <string>
#include <string_view>

namespace reframe {

/// Leading blanks skipped (a tab stays), cut at the first CR or NUL, a-z upper-cased.
std::string normalised_tail(std::string_view raw);

}  // namespace reframe
