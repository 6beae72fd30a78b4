// File names as the program checks them, resolved for the platform.
#pragma once

#include <cstddef>
#include <string>

#include "text/text.h"

namespace reframe {

/// The most bytes a normalised name may have: the drive's root, the components and the "/"
/// before each.
inline constexpr std::size_t longest_normal_name = 4095;

/// A checked name, ready to be opened.
struct NormalName {
  /// The absolute name: the drive's root and, for a relative name, its current directory as the
  /// platform gives them, then the components of the name, each after a "/" and under the real
  /// name of the directory entry it matches.
  std::string path;
  /// A "*" or "?" in the last component.
  bool wildcard = false;
  /// A directory on the way does not exist or is no directory.
  bool directory_missing = false;
};

/// Checks `name` and resolves it against the current directory of its drive. Error 68 for a
/// drive that does not exist, or a current directory that cannot be had when the name is
/// relative; the critical errors of the drive test; error 64 for a forbidden byte, a misplaced
/// or second ".", a ".." above the root or a name that is too long.
NormalName normalise_file_name(const Text& name);

}  // namespace reframe
