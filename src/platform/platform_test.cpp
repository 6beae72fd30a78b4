/*
 * Runs the real table of system calls against files in temporary directories, and checks the
 * error-number mappings and the command-line helpers directly. The table's calls give zero or a
 * handle on success and a failure code built from a Reason otherwise, so most tests compare a
 * result with failure(...). Some tests change state that belongs to the whole process: an
 * environment variable, the file size limit, the current directory. They put it back themselves,
 * since later tests in the same process would otherwise run under it.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix.h"
#include "support/run.h"

namespace reframe::platform {
namespace {

using testing::TempDir;

// A failed fstat is recorded without stopping the test, and the caller then gets a zeroed struct.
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
  int fd = os.open_file(dir.file("out.fil").c_str(), OpenMode::write);
  ASSERT_GE(fd, 0);
  long long before = status_of(fd).st_blocks;
  ASSERT_EQ(os.reserve_space(fd, 1000, 1 << 20), 0);
  EXPECT_EQ(status_of(fd).st_size, 1000);
  // st_blocks counts units of 512 bytes, so the reservation of 1 << 20 bytes must show as at least
  // 2048 of them.
  EXPECT_GE(status_of(fd).st_blocks * 512, 1 << 20);
  ASSERT_EQ(os.trim_space(fd), 0);
  EXPECT_EQ(status_of(fd).st_size, 1000);
  EXPECT_EQ(status_of(fd).st_blocks, before);
  EXPECT_EQ(dir.read("out.fil"), std::string(1000, 'x'));

  // The same call has just succeeded on this descriptor, so the refusal also shows that the
  // variable is looked at again after the first reservation.
  ASSERT_EQ(::setenv("REFRAME_NO_RESERVE", "1", 1), 0);
  EXPECT_EQ(os.reserve_space(fd, 1000, 1 << 20), failure(Reason::not_supported));
  ASSERT_EQ(::unsetenv("REFRAME_NO_RESERVE"), 0);
  EXPECT_EQ(os.close_file(fd), 0);
}

TEST(Room, FreeSpaceAndTheFileSizeLimit) {
  TempDir dir;
  dir.write("out.fil", "");
  const Calls& os = real_calls();
  int fd = os.open_file(dir.file("out.fil").c_str(), OpenMode::write);
  ASSERT_GE(fd, 0);
  // Starting from zero lets the check below tell that the call stored a value.
  unsigned long long free = 0;
  EXPECT_EQ(os.free_space(fd, &free), 0);
  EXPECT_GT(free, 0u);
  EXPECT_EQ(os.close_file(fd), 0);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The copy keeps the hard limit and lowers just the soft one, because a process without
  // privileges may raise its soft limit again only up to the hard one.
  struct rlimit lower = saved;
  lower.rlim_cur = 1'000'037;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lower), 0);
  unsigned long long limit = 0;
  EXPECT_EQ(os.file_size_limit(&limit), 0);
  EXPECT_EQ(limit, 1'000'037u);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(os.file_size_limit(&limit), 0);
  // An unlimited soft limit is told as the largest unsigned value; a finite one is not compared
  // here.
  if (saved.rlim_cur == RLIM_INFINITY) {
    EXPECT_EQ(limit, ~0ull);
  }
}

// Each error number of the system is the reason the channels tell it by.
TEST(Reasons, OfTheSystemsErrorNumbers) {
  struct Case {
    int error_number;
    Reason reason;
  } cases[] = {
      {ENOENT, Reason::file_not_found},
      {ENOTDIR, Reason::path_not_found},
      {EMFILE, Reason::too_many_files},
      {ENFILE, Reason::too_many_files},
      {EACCES, Reason::access_denied},
      {EPERM, Reason::access_denied},
      {EISDIR, Reason::access_denied},
      {ETXTBSY, Reason::sharing_violation},
      {EBUSY, Reason::sharing_violation},
      {EAGAIN, Reason::would_block},
      {EWOULDBLOCK, Reason::would_block},
      {ENOSPC, Reason::disk_full},
      {EDQUOT, Reason::disk_full},
      {EFBIG, Reason::disk_full},
      {ENAMETOOLONG, Reason::bad_name},
      {EINTR, Reason::interrupted},
      {EROFS, Reason::write_protected},
      {ENXIO, Reason::unit_unknown},
      {ENODEV, Reason::unit_unknown},
      {ENOMEDIUM, Reason::drive_not_ready},
      {EMEDIUMTYPE, Reason::media_unknown},
      {EIO, Reason::device_io},
      {ELOOP, Reason::other},
      {EBADF, Reason::other},
      {EINVAL, Reason::other},
      {EOVERFLOW, Reason::other},
      {ENOLCK, Reason::other},
      {EPIPE, Reason::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reason_for(c.error_number), c.reason) << std::strerror(c.error_number);
  }
  // A lock or a reservation: another's lock, and a file system that has none.
  struct Case claims[] = {
      {EWOULDBLOCK, Reason::sharing_violation},
      {ENOLCK, Reason::not_supported},
      {EOPNOTSUPP, Reason::not_supported},
      {ENOTSUP, Reason::not_supported},
      {EINVAL, Reason::not_supported},
      {EBADF, Reason::other},
      {EIO, Reason::device_io},
      {ENOSPC, Reason::disk_full},
  };
  // The same number can mean something else for a claim: EWOULDBLOCK is would_block in the first
  // table but sharing_violation here, and EINVAL goes from other to not_supported.
  for (const Case& c : claims) {
    EXPECT_EQ(claim_reason_for(c.error_number), c.reason) << std::strerror(c.error_number);
  }
}

// The system's reasons reach the program as its own, each by the row it needs.
TEST(Reasons, OfRefusedOpensAndLocks) {
  TempDir dir;
  dir.write("file", "x");
  const Calls& os = real_calls();
  EXPECT_EQ(os.open_file(dir.file("missing").c_str(), OpenMode::read),
            failure(Reason::file_not_found));
  // A regular file stands where a directory is needed, which the system reports as ENOTDIR, not
  // ENOENT.
  EXPECT_EQ(os.open_file(dir.file("file/below").c_str(), OpenMode::write),
            failure(Reason::path_not_found));
  // 300 bytes exceed the 255 that common file systems allow for one component, giving
  // ENAMETOOLONG.
  EXPECT_EQ(os.open_file(dir.file(std::string(300, 'n')).c_str(), OpenMode::read),
            failure(Reason::bad_name));
  EXPECT_EQ(os.open_file(dir.path().c_str(), OpenMode::write), failure(Reason::access_denied));
  std::vector<std::string> names;
  EXPECT_EQ(os.list_directory(dir.file("file").c_str(), &names), failure(Reason::path_not_found));

  // The file is opened twice because the lock must conflict between two opens within one process;
  // locks owned by the process as a whole would let the second claim through.
  int held = os.open_file(dir.file("file").c_str(), OpenMode::read);
  int other = os.open_file(dir.file("file").c_str(), OpenMode::write);
  ASSERT_GE(held, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(os.lock_file(held, false), 0);
  EXPECT_EQ(os.lock_file(other, true), failure(Reason::sharing_violation));
  EXPECT_EQ(os.close_file(other), 0);
  EXPECT_EQ(os.close_file(held), 0);
}

// No drives: the current one is the current directory under an empty root; any letter names a
// drive that does not exist.
TEST(Drives, TheCurrentOneAlone) {
  TempDir dir;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Drive drive;
  // A root filled beforehand shows that the call clears it, not that it was empty all along.
  drive.root = "junk";
  int r = real_calls().find_drive(0, &drive);
  // The old directory is restored before the result is checked, so a failed assertion can't leave
  // later tests in the temporary one.
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(drive.root, "");
  std::string joined;
  for (const std::string& c : drive.directory) {
    EXPECT_FALSE(c.empty());
    EXPECT_EQ(c.find('/'), std::string::npos);
    joined += "/" + c;
  }
  // The current directory comes back with symbolic links resolved, so the expected path has to be
  // resolved too. Components "a" and "b" join to "/a/b".
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(joined, real);
  EXPECT_EQ(real_calls().find_drive('C', &drive), failure(Reason::unit_unknown));
}

TEST(CommandLine, WordsAndTheTailRebuiltFromThem) {
  // The strings own the characters that argv points into, so they must outlive it; data() gives
  // the writable, NUL-terminated form that char* needs.
  std::string words[] = {"reframe", "--", "two  words", "", "x"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(),
                  words[3].data(), words[4].data(), nullptr};
  EXPECT_EQ(command_words(5, argv),
            (std::vector<std::string>{"reframe", "--", "two  words", "", "x"}));
  // The last argument is the index of the first word taken. Words are joined by one blank without
  // quotes, so the empty word leaves two blanks before "x", and the blanks inside "two  words"
  // stay.
  EXPECT_EQ(command_tail(5, argv, 1), "-- two  words  x");
  EXPECT_EQ(command_tail(5, argv, 2), "two  words  x");
  EXPECT_EQ(command_tail(5, argv, 5), "");
  // The count rules, not the null pointer: with a count of 1 the four further words in argv are
  // left out.
  EXPECT_EQ(command_tail(1, argv, 1), "");
}

}  // namespace
}  // namespace reframe::platform
