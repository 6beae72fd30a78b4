#include <string_view>

#include "console/console.h"
#include "conversion/conversion.h"
#include "errors/raise.h"
#include "platform/platform.h"
#include "program/check.h"
#include "program/ends.h"

namespace {

void start_and_run(int argc, char** argv) {
  reframe::platform::open_missing_standard_descriptors();
  reframe::platform::take_over_signals();
  reframe::console_start(argc, argv);
  reframe::mark_running();
  reframe::ConversionRun run;
  reframe::run_conversion(run);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--check") return reframe::run_check(argc, argv);
  return reframe::run_to_the_end(start_and_run, argc, argv);
}
