#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace reframe::platform {
namespace {

using testing::TempDir;

// Bytes that differ from one 512-byte block to the next, so a block out of place shows.
std::string pattern(std::size_t n, char salt) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>(salt + i / 512 % 50 + i % 7);
  return bytes;
}

// What reading `fd` 512 bytes at a time gives: the bytes, and the count of every read.
std::string read_in_blocks(int fd, std::vector<long>* counts, int blocks = 1 << 30) {
  std::string all;
  char block[512];
  for (int i = 0; i < blocks; ++i) {
    long n = real_calls().read_file(fd, block, sizeof block);
    counts->push_back(n);
    if (n <= 0) break;
    all.append(block, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(ReadAhead, RequestsGetTheCountsAndBytesOfDirectReads) {
  TempDir dir;
  const std::string bytes = pattern(200'000, 'a');  // past several read-aheads, a part block last
  dir.write("SOURCE.CLW", bytes);
  int fd = real_calls().open_file(dir.file("SOURCE.CLW").c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  std::vector<long> counts;
  EXPECT_EQ(read_in_blocks(fd, &counts), bytes);
  std::vector<long> expected(200'000 / 512, 512);
  expected.push_back(200'000 % 512);
  expected.push_back(0);
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(real_calls().close_file(fd), 0);
}

// The bytes that another descriptor of the program writes after the reader has started are the
// bytes the reader gets, however the file is named.
TEST(ReadAhead, AFileTheProgramWritesIsReadAsItIsNow) {
  TempDir dir;
  dir.write("SOURCE.CLW", std::string(100'000, 'a'));
  ASSERT_EQ(::link(dir.file("SOURCE.CLW").c_str(), dir.file("ALIAS.FIL").c_str()), 0);
  const Calls& os = real_calls();
  int reader = os.open_file(dir.file("SOURCE.CLW").c_str(), O_RDONLY, 0);
  ASSERT_GE(reader, 0);
  std::vector<long> counts;
  EXPECT_EQ(read_in_blocks(reader, &counts, 1), std::string(512, 'a'));

  int writer = os.open_file(dir.file("ALIAS.FIL").c_str(), O_WRONLY, 0);
  ASSERT_GE(writer, 0);
  const std::string changed(2048, 'b');
  ASSERT_EQ(os.write_file(writer, changed.data(), changed.size()), 2048);
  EXPECT_EQ(read_in_blocks(reader, &counts, 3), std::string(1536, 'b'));

  // A reader opened while the file is being written reads it as it is, too.
  int second = os.open_file(dir.file("SOURCE.CLW").c_str(), O_RDONLY, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(read_in_blocks(second, &counts, 1), std::string(512, 'b'));
  ASSERT_EQ(os.write_file(writer, changed.data(), changed.size()), 2048);
  EXPECT_EQ(read_in_blocks(second, &counts, 8).substr(1536, 2048), std::string(2048, 'b'));
  for (int fd : {reader, writer, second})
    EXPECT_EQ(os.close_file(fd), 0);
}

// A closed descriptor forgets what was read ahead for it: the next file that gets its number
// reads its own bytes.
TEST(ReadAhead, ClosingForgetsTheBytesReadAhead) {
  TempDir dir;
  dir.write("FIRST.CLW", pattern(10'000, 'a'));
  dir.write("SECOND.CLW", pattern(10'000, 'A'));
  const Calls& os = real_calls();
  std::vector<long> counts;
  int first = os.open_file(dir.file("FIRST.CLW").c_str(), O_RDONLY, 0);
  ASSERT_GE(first, 0);
  EXPECT_EQ(read_in_blocks(first, &counts, 1), pattern(512, 'a'));
  EXPECT_EQ(os.close_file(first), 0);
  int second = os.open_file(dir.file("SECOND.CLW").c_str(), O_RDONLY, 0);
  ASSERT_EQ(second, first);  // the lowest free number comes again
  EXPECT_EQ(read_in_blocks(second, &counts), pattern(10'000, 'A'));
  EXPECT_EQ(os.close_file(second), 0);
}

}  // namespace
}  // namespace reframe::platform
