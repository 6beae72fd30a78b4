// Where a full disk or a file-size limit stops a run, with and without reservations.
#pragma once

#include <string>

namespace reframe::bench {

struct DiskSetup {
  std::string binary;   // reframe
  std::string scratch;  // a folder of this table's own is made inside
  std::string unshare;  // unshare(1), empty when missing: then no tmpfs rows
  std::string shell;    // sh
  long long lines = 200'000;
  bool keep = false;
};

/// Prints the table, one row per case and run, and one figure per case: the run as it is and
/// the run with every reservation refused (REFRAME_NO_RESERVE=1) stop alike.
void measure_full_disk(const DiskSetup& setup);

}  // namespace reframe::bench
