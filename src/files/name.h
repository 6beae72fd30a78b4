// File names as the program checks them, resolved for the platform.
#pragma once

#include <string>

#include "text/text.h"

namespace reframe {

/// A checked name, ready to be opened.
struct NormalName {
  /// The absolute name: the current directory as the platform gives it, then the components of
  /// the name, each under the real name of the directory entry it matches.
  std::string path;
  /// A "*" or "?" in the last component.
  bool wildcard = false;
  /// A directory on the way does not exist or is no directory.
  bool directory_missing = false;
};

/// Checks `name` and resolves it against the current directory. Error 68 for a drive letter
/// (there are none) or a current directory that cannot be had; error 64 for a forbidden byte, a
/// misplaced or second ".", a ".." above the root or a name that is too long.
NormalName normalise_file_name(const Text& name);

}  // namespace reframe
