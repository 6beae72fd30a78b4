// The error a call raised, for the unit tests and the fuzz targets alike (no GoogleTest here).
#pragma once

#include "errors/raise.h"

namespace reframe::testing {

/// Runs `call`; the number of the error it raised, or 0.
template <typename Call>
int error_of(Call&& call) {
  clear_pending_error();
  try {
    call();
  } catch (const ProgramEnd&) {
    return pending_error().number;
  }
  return 0;
}

}  // namespace reframe::testing
