// The Windows form of the access test, for the Windows form's table (Calls::test_access).
#pragma once

#include "platform/platform.h"

namespace reframe::platform {

/// Calls::test_access on Windows.
int windows_test_access(const char* path, OpenMode mode);

}  // namespace reframe::platform
