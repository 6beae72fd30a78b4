// How a fuzz target states an invariant: a broken one says which and aborts, so that the fuzzer
// keeps the input that broke it and a replay of the seeds fails.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace reframe::fuzzing {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) broken(what);
}

}  // namespace reframe::fuzzing
