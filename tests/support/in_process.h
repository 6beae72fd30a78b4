// For tests that run the conversion inside the test program on the platform fake: table entries
// that keep the test's own terminal out of it, and the body that run_to_the_end runs.
#pragma once

#include "console/console.h"
#include "conversion/conversion.h"
#include "errors/raise.h"
#include "platform/platform.h"

namespace reframe::testing {

/// is_terminal: no handle is a terminal.
inline int no_terminal(platform::Handle) {
  return 0;
}
/// open_controlling_terminal: there is none.
inline platform::Handle no_controlling_terminal() {
  return platform::failure(platform::Reason::unit_unknown);
}
/// discard_input: nothing to discard.
inline int no_discard(platform::Handle) {
  return 0;
}

/// Start-up and the run, as main has them once the platform is set, with `onlooker` (when not
/// null) told of every event of the run.
inline void start_and_run_told(int argc, char** argv, Onlooker* onlooker) {
  console_start(platform::command_tail(argc, argv, 1));
  mark_running();
  ConversionRun run;
  Telling tell;
  tell.onlooker = onlooker;
  run_conversion(run, tell);
  end_run(run);
}
inline void start_and_run(int argc, char** argv) {
  start_and_run_told(argc, argv, nullptr);
}

}  // namespace reframe::testing
