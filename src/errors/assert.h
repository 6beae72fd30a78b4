// Invariants, checked where the code relies on them in the builds that test it (the debug build
// of make test), and compiled out of the release build (NDEBUG), whose speed they would cost.
#pragma once

#include <cassert>

/// Stops the program at once, naming the condition and its place, when `condition` is false in a
/// build with assertions; a wrong bit is then found where it is first relied on, not in an output.
#define REFRAME_ASSERT(condition) assert(condition)
