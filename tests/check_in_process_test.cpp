// reframe --check in this process on a fake platform, for the failures a real file rarely gives:
// a source that stops being readable in the middle, in the run or in the reading after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "errors/raise.h"
#include "platform/platform_fake.h"
#include "program/check.h"
#include "support/files_testing.h"

namespace reframe::testing {
namespace {

using platform::CallKind;
using platform::FakePlatform;

std::string out;
std::string err;

long capture(int fd, const void* bytes, unsigned long count) {
  if (fd != 1 && fd != 2) return platform::real_calls().write_file(fd, bytes, count);
  (fd == 1 ? out : err).append(static_cast<const char*>(bytes), count);
  return static_cast<long>(count);
}

// The source comes a sector a read, so that it stops being readable in the middle of the run.
long by_sectors(int fd, void* bytes, unsigned long count) {
  return platform::real_calls().read_file(fd, bytes, std::min(count, 512ul));
}

int check_shop() {
  out.clear();
  err.clear();
  reset_run_state();
  std::string words[] = {"reframe", "--check", "shop"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  return run_check(3, argv);
}

using CheckInProcess = InTempDir;

TEST_F(CheckInProcess, SourceThatFailsToBeReadAnywhereIsStatusTwo) {
  std::ifstream in(REFRAME_SOURCE_DIR "/examples/SHOP.clw", std::ios::binary);
  dir.write("SHOP.clw", {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  std::size_t reads = 0;
  {
    FakePlatform fake;
    fake.forward.write_file = capture;
    fake.forward.read_file = by_sectors;
    ASSERT_EQ(check_shop(), 1);
    reads = fake.count(CallKind::read_file);
  }
  // The run reads up to its stop at line 34, the check on to the end: four blocks and the read
  // that finds no more.
  ASSERT_EQ(reads, 5u);
  for (int nth = 1; nth <= static_cast<int>(reads); ++nth) {
    SCOPED_TRACE(nth);
    FakePlatform fake;
    fake.forward.write_file = capture;
    fake.forward.read_file = by_sectors;
    fake.plan({{CallKind::read_file}, nth, false, platform::Reason::device_io});
    EXPECT_EQ(check_shop(), 2);
    EXPECT_TRUE(fake.fired());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "reframe: SHOP.clw: Device I/O error\n");
    EXPECT_FALSE(any_channel_open());
  }
}

}  // namespace
}  // namespace reframe::testing
