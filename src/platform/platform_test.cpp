/*
 * Exercises the real platform calls for file room against what the system itself reports. One test
 * reserves and trims a file and compares fstat results; the other lowers the process's file size
 * limit and reads it back. Both change process-wide state, an environment variable or a resource
 * limit, and put it back for whatever runs next.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/run.h"

namespace reframe::platform {
namespace {

using testing::TempDir;

// A failed fstat is recorded without ending the test, and the caller then gets a zeroed struct.
struct stat status_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

// Room reserved past the end leaves the size and the bytes as they are and takes blocks; the
// trim gives them back. The switch of the measurements refuses every reservation.
TEST(Room, ReservedPastTheEndThenTrimmed) {
  TempDir dir;
  dir.write("out.fil", std::string(1000, 'x'));
  const Calls& os = real_calls();
  int fd = os.open_file(dir.file("out.fil").c_str(), O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  long long before = status_of(fd).st_blocks;
  ASSERT_EQ(os.reserve_space(fd, 1000, 1 << 20), 0);
  EXPECT_EQ(status_of(fd).st_size, 1000);
  // st_blocks counts units of 512 bytes, so 1 << 20 bytes need at least 2048 of them.
  EXPECT_GE(status_of(fd).st_blocks * 512, 1 << 20);
  ASSERT_EQ(os.trim_space(fd), 0);
  EXPECT_EQ(status_of(fd).st_size, 1000);
  EXPECT_EQ(status_of(fd).st_blocks, before);
  EXPECT_EQ(dir.read("out.fil"), std::string(1000, 'x'));

  ASSERT_EQ(::setenv("REFRAME_NO_RESERVE", "1", 1), 0);
  // EXPECT, not ASSERT: a mismatch must still reach the unsetenv.
  EXPECT_EQ(os.reserve_space(fd, 1000, 1 << 20), -EOPNOTSUPP);
  ASSERT_EQ(::unsetenv("REFRAME_NO_RESERVE"), 0);
  EXPECT_EQ(os.close_file(fd), 0);
}

TEST(Room, FreeSpaceAndTheFileSizeLimit) {
  TempDir dir;
  dir.write("out.fil", "");
  const Calls& os = real_calls();
  int fd = os.open_file(dir.file("out.fil").c_str(), O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  unsigned long long free = 0;
  EXPECT_EQ(os.free_space(fd, &free), 0);
  EXPECT_GT(free, 0u);
  EXPECT_EQ(os.close_file(fd), 0);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit lower = saved;
  // Only the soft limit drops; with the hard limit untouched, an unprivileged process may raise it
  // again.
  lower.rlim_cur = 1'000'037;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  unsigned long long limit = 0;
  EXPECT_EQ(os.file_size_limit(&limit), 0);
  EXPECT_EQ(limit, 1'000'037u);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(os.file_size_limit(&limit), 0);
  // No limit is reported as all ones; a finite saved limit is not compared.
  if (saved.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(limit, ~0ull);
  }
}

}  // namespace
}  // namespace reframe::platform
