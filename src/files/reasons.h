// The one map from the reasons the platform gives for a refused call onto the error numbers
// that the channels raise, for every call and on every system.
#pragma once

#include "platform/platform.h"

namespace reframe::files_detail {

/// Where a call was refused.
enum class Refused {
  input_open,       // an open for input, or a call about the handle it gave
  output_open,      // the same for output
  disk_transfer,    // a read, write or close of a disk file
  device_transfer,  // the same of a character device
};

/// Trouble with the hardware, or another program's hold on the file: the same error for every
/// call. 0 for any other reason.
int critical_error(platform::Reason reason);

/// The error a call refused for `reason` at `at` raises. A missing file at the open itself is
/// told apart where it opens: there the name says whether a directory on the way is missing.
int error_for(platform::Reason reason, Refused at);

}  // namespace reframe::files_detail
