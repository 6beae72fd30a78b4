#include "files/channel.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/channel_state.h"
#include "platform/platform.h"
#include "platform/platform_fake.h"
#include "support/files_testing.h"

namespace reframe::testing {
namespace {

using files_detail::disk_buffer;
using files_detail::first_large_block;
using files_detail::large_block;
using files_detail::spare_room;
using platform::CallKind;
using platform::failure;
using platform::FakePlatform;
using platform::FaultPlan;
using platform::HandleKind;
using platform::Reason;

using ChannelTest = InTempDir;

void open_in(Int16 channel, const std::string& name) {
  open_channel(Text("i"), channel, Text(name), -1);
}
void open_out(Int16 channel, const std::string& name) {
  open_channel(Text("o"), channel, Text(name), -1);
}

// Every line of channel 1, read while at_end says there is one.
std::vector<std::string> read_all() {
  std::vector<std::string> lines;
  while (at_end(1) == 0)
    lines.emplace_back(read_line(1).view());
  return lines;
}

// Bytes that differ from place to place, so that a piece out of order shows.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('A' + (seed + i) % 26);
  return s;
}

// The bytes the platform took for this handle up to the first call the plan failed on it
// (that one included, for a short write): after a failure nothing more may reach the file.
std::size_t accepted(const FakePlatform& fake, int fd) {
  std::size_t n = 0;
  for (const auto& c : fake.recorded()) {
    if (c.fd != fd) continue;
    if (c.kind == CallKind::write_file && c.result > 0) n += c.result;
    if (c.injected) break;
  }
  return n;
}

// The handle of the file the fake saw opened last.
int last_opened(const FakePlatform& fake) {
  int fd = -1;
  for (const auto& c : fake.recorded()) {
    if (c.kind == CallKind::open_file) fd = c.fd;
  }
  return fd;
}

std::size_t closes_of(const FakePlatform& fake, int fd) {
  std::size_t n = 0;
  for (const auto& c : fake.recorded())
    n += c.kind == CallKind::close_file && c.fd == fd;
  return n;
}

std::vector<unsigned long> write_sizes(const FakePlatform& fake) {
  std::vector<unsigned long> sizes;
  for (const auto& c : fake.recorded()) {
    if (c.kind == CallKind::write_file) sizes.push_back(c.count);
  }
  return sizes;
}

// Makes every handle a character device, as a terminal or a printer would be.
int as_device(int, HandleKind* kind) {
  *kind = HandleKind::character_device;
  return 0;
}

// Runs `body` in a forked child and hands back its exit status (or 128 + a signal).
template <typename Body>
int in_child(Body&& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ChannelTest, SplitsLinesAndEndsInput) {
  constexpr LineEnds crlf = LineEnds::crlf;
  constexpr LineEnds lf = LineEnds::lf;
  struct Case {
    std::string bytes;
    LineEnds ends;
    std::vector<std::string> lines;
  };
  const std::string z = "\x1a";
  const std::vector<Case> cases{
      {"A\r\nB\r\n", crlf, {"A", "B"}},
      {"A\rB\r", crlf, {"A", "B"}},
      {"A\r\r\nB", crlf, {"A", "", "B"}},
      // One CR among the first bytes: every LF is part of its line.
      {"A\nB\r\n", crlf, {"A\nB"}},
      {"A\n\rB\r\n", crlf, {"A\n\rB"}},
      {"A\n\n\rB\r\rC", crlf, {"A\n\n\rB", "", "C"}},
      // An LF and no CR: a bare LF ends a line as CR LF does; CR and CR LF still do.
      {"one\ntwo\nthree\n", lf, {"one", "two", "three"}},
      {"A\n\nB", lf, {"A", "", "B"}},
      {"\n", lf, {""}},
      {std::string("A\0\nB", 4), lf, {"A", "B"}},
      {"A\n" + std::string(600, 'x') + "\r\nB\rC\n\rD",
       lf,
       {"A", std::string(600, 'x'), "B", "C", "", "D"}},
      {"A\n" + z + "B\nC", lf, {"A"}},
      // Only the first 512 bytes count.
      {std::string(511, 'x') + "\n\r\n", lf, {std::string(511, 'x'), ""}},
      {std::string(512, 'x') + "\nB\n", crlf, {std::string(512, 'x') + "\nB\n"}},
      {std::string(511, 'x') + "\r\nB\n", crlf, {std::string(511, 'x'), "B\n"}},
      {"A\r\n" + z + "B\r\n", crlf, {"A"}},
      {"A" + z + "B", crlf, {"A"}},
      {z, crlf, {}},
      {"A", crlf, {"A"}},
      {"A\r", crlf, {"A"}},
      {"A\r" + z + "\n", crlf, {"A"}},
      {std::string("A\0B", 3), crlf, {"AB"}},
      {std::string("\0", 1), crlf, {""}},
      {"", crlf, {}},
      {"\t\x01\x7f\x80\xff", crlf, {"\t\x01\x7f\x80\xff"}},
      // Across the 512-byte blocks: a CR LF split between two, a Ctrl-Z first in the second.
      {std::string(511, 'x') + "\r\nB", crlf, {std::string(511, 'x'), "B"}},
      {std::string(512, 'x') + z + "B", crlf, {std::string(512, 'x')}},
      {std::string(1500, 'y') + "\r\n" + std::string(700, 'z'),
       crlf,
       {std::string(1500, 'y'), std::string(700, 'z')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    dir.write("in.clw", c.bytes);
    open_in(1, "in.clw");
    // Known before the first line is read, and the same after the last.
    EXPECT_EQ(line_ends(1), c.ends);
    EXPECT_EQ(read_all(), c.lines);
    EXPECT_EQ(line_ends(1), c.ends);
    // Once at its end, the input stays there.
    EXPECT_EQ(at_end(1), -1);
    EXPECT_EQ(error_of([] { read_line(1); }), 62);
    EXPECT_EQ(at_end(1), -1);
    close_all();
  }
  EXPECT_EQ(error_of([] { line_ends(1); }), 5);
}

// A run that only checks reads on past the Ctrl-Z that ended the input: the line it stands in is
// the last one read when it cut that line short, the next one otherwise, and the bytes after it
// are the rest of that line. An input that ends at its last byte, or at a Ctrl-Z with nothing
// after it, has none to read past.
TEST_F(ChannelTest, ReadingOnPastACtrlZ) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;                   // before the Ctrl-Z, then after it
    long ctrl_z_line;                                 // 0: the input does not end at one
    std::vector<std::pair<std::string, long>> after;  // each line with its number
  };
  const std::string z = "\x1a";
  // The Ctrl-Z the last byte of the first large block, the bytes after it in the next.
  const std::string first = std::string(32766, 'a') + "\r\n" + std::string(32765, 'b') + "\r\n";
  const std::vector<Case> cases{
      {"A\r\n" + z + "B\r\nC", {"A"}, 2, {{"B", 2}, {"C", 3}}},
      {"A" + z + "B\r\nC\r\n", {"A"}, 1, {{"B", 1}, {"C", 2}}},
      {"A\n" + z + "B\nC", {"A"}, 2, {{"B", 2}, {"C", 3}}},
      {"A\r" + z + "B", {"A"}, 2, {{"B", 2}}},
      {z + z + "B", {}, 1, {{"B", 1}}},
      {"A\r\n" + z, {"A"}, 2, {}},
      {first + z + "C\r\n", {first.substr(0, 32766), first.substr(32768, 32765)}, 3, {{"C", 3}}},
      {"A\r\nB", {"A", "B"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
    dir.write("in.clw", c.bytes);
    open_in(1, "in.clw");
    EXPECT_EQ(read_all(), c.lines);
    EXPECT_EQ(ctrl_z_line(1), c.ctrl_z_line);
    std::vector<std::pair<std::string, long>> after;
    while (read_past_ctrl_z(1)) {
      while (at_end(1) == 0) {
        std::string line(read_line(1).view());
        after.emplace_back(line, lines_read(1));
      }
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(ctrl_z_line(1), 0);
    EXPECT_EQ(at_end(1), -1);
    close_all();
  }
  // On a character device a Ctrl-Z is a byte like any other.
  FakePlatform fake;
  fake.forward.handle_kind = as_device;
  dir.write("in.dev", "A" + z + "B");
  open_in(1, "in.dev");
  EXPECT_EQ(read_all(), std::vector<std::string>{"A" + z + "B"});
  EXPECT_EQ(ctrl_z_line(1), 0);
  EXPECT_FALSE(read_past_ctrl_z(1));
  close_all();
}

HandleKind kind_to_give = HandleKind::regular;

// Reads that hand out a few bytes at a time: a disk file is still judged by its first 512 bytes,
// a pipe by what its first read brings.
TEST_F(ChannelTest, LineEndsOfAPipeComeFromItsFirstReadAlone) {
  dir.write("in.clw", "one\ntwo\nthree\r\nfour\n");
  struct Case {
    HandleKind kind;
    LineEnds ends;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{HandleKind::regular, LineEnds::crlf, {"one\ntwo\nthree", "four\n"}},
                        Case{HandleKind::other, LineEnds::lf, {"one", "two", "three", "four"}}}) {
    FakePlatform fake;
    kind_to_give = c.kind;
    fake.forward.handle_kind = [](int, HandleKind* k) {
      *k = kind_to_give;
      return 0;
    };
    fake.forward.read_file = [](int fd, void* buffer, unsigned long count) {
      return platform::real_calls().read_file(fd, buffer, std::min(count, 5ul));
    };
    open_in(1, "in.clw");
    EXPECT_EQ(read_all(), c.lines);
    EXPECT_EQ(line_ends(1), c.ends);
    close_all();
  }
}

std::string wait_log;  // "w" for each call of the hook, "r" for each read
int readable_to_give = 1;

// The hook runs before each open and before a read that may wait: one of a pipe, FIFO or device
// with nothing ready. A disk file, or a pipe with bytes ready, is read without it.
TEST_F(ChannelTest, HookBeforeEveryWait) {
  dir.write("in.clw", pattern(1100, 0) + "\r\n");
  struct Case {
    HandleKind kind;
    int readable;  // what a look at the handle finds: 1 bytes ready, 0 none, or a failure
    bool hook_before_reads;
  };
  for (const Case& c : {Case{HandleKind::regular, 0, false}, Case{HandleKind::other, 1, false},
                        Case{HandleKind::other, 0, true},
                        Case{HandleKind::character_device, failure(Reason::interrupted), true}}) {
    FakePlatform fake;
    kind_to_give = c.kind;
    readable_to_give = c.readable;
    wait_log.clear();
    fake.forward.handle_kind = [](int, HandleKind* k) {
      *k = kind_to_give;
      return 0;
    };
    fake.forward.wait_readable = [](int, int timeout_ms) {
      EXPECT_EQ(timeout_ms, 0) << "a look, never a wait";
      return readable_to_give;
    };
    fake.forward.read_file = [](int fd, void* buffer, unsigned long count) {
      wait_log += 'r';
      return platform::real_calls().read_file(fd, buffer, count);
    };
    set_before_wait([] { wait_log += 'w'; });
    open_in(1, "in.clw");
    EXPECT_EQ(read_all(), std::vector<std::string>{pattern(1100, 0)});
    const auto reads = static_cast<std::size_t>(std::count(wait_log.begin(), wait_log.end(), 'r'));
    std::string want = "w";
    for (std::size_t i = 0; i < reads; ++i)
      want += c.hook_before_reads ? "wr" : "r";
    EXPECT_EQ(wait_log, want);
    open_out(2, "out.fil");
    EXPECT_EQ(wait_log, want + "w") << "before an output's open too";
    set_before_wait(nullptr);
    close_all();
  }
}

TEST_F(ChannelTest, LongestLineIs32766BytesWithEitherLineEnds) {
  for (std::string end : {"\r\n", "\n"}) {
    dir.write("in.clw", "A" + end + std::string(32766, 'x') + std::string("\0", 1) + end +
                            std::string(32767, 'y') + end);
    open_in(1, "in.clw");
    EXPECT_EQ(read_line(1).view(), "A");
    EXPECT_EQ(read_line(1).size(), 32766);
    EXPECT_EQ(error_of([] { read_line(1); }), 5);
    close_all();
  }
}

TEST_F(ChannelTest, CountsTheLinesRead) {
  // The third line is too long: the error leaves the count on it, and reading on from where the
  // error stopped is still that line.
  dir.write("in.clw", "A\r\n\r\n" + std::string(32767, 'x') + "\r\nD\r\nE");
  open_in(1, "in.clw");
  EXPECT_EQ(lines_read(1), 0);
  read_line(1);
  read_line(1);
  EXPECT_EQ(lines_read(1), 2);
  EXPECT_EQ(error_of([] { read_line(1); }), 5);
  EXPECT_EQ(lines_read(1), 3);
  EXPECT_LT(read_line(1).size(), 32767);
  EXPECT_EQ(lines_read(1), 3);
  EXPECT_EQ(read_all(), (std::vector<std::string>{"D", "E"}));
  EXPECT_EQ(lines_read(1), 5);
  EXPECT_EQ(lines_read(2), 0);  // not open
}

TEST_F(ChannelTest, DiscardedOutputsCheckTheirNamesAndKeepNothing) {
  dir.write("old.fil", "old");
  dir.write("afile", "x");
  dir.write("in.clw", "A\r\n");
  set_run_effects(RunEffects::none);
  {
    FakePlatform fake;
    open_in(1, "in.clw");
    open_out(2, "old.fil");
    open_out(3, "new.fil");
    write_line(2, Text(std::string(2000, 'y')));
    write_text(3, Text("z"));
    EXPECT_EQ(read_line(1).view(), "A");  // input as ever
    close_all();
    for (const auto& c : fake.recorded()) {
      EXPECT_NE(c.kind, CallKind::write_file);
      EXPECT_NE(c.kind, CallKind::truncate_file);
    }
    EXPECT_EQ(error_of([] { open_out(2, "nodir/shop.fil"); }), 76);
    EXPECT_EQ(error_of([] { open_out(2, "afile/shop.fil"); }), 76);
    EXPECT_EQ(error_of([] { open_out(2, "sh?p.fil"); }), 64);
    EXPECT_EQ(error_of([] { open_out(2, "toolongname.fil"); }), 64);
    EXPECT_EQ(error_of([] { open_out(2, "afile"); }), 0);   // an existing file is claimed
    EXPECT_EQ(error_of([] { open_out(3, "afile"); }), 70);  // and cannot be the other output
    close_all();
    open_in(1, "in.clw");
    EXPECT_EQ(error_of([] { open_out(2, "in.clw"); }), 70);  // nor the source
    close_all();
    EXPECT_FALSE(any_channel_open());
  }
  set_run_effects(RunEffects::all);
  EXPECT_EQ(dir.read("old.fil"), "old");
  EXPECT_FALSE(dir.read("new.fil").has_value());
  open_out(2, "new.fil");  // back to real files
  close_all();
  EXPECT_EQ(dir.read("new.fil"), "");
}

std::vector<unsigned long> counts_of(const FakePlatform& fake, CallKind kind) {
  std::vector<unsigned long> counts;
  for (const auto& c : fake.recorded()) {
    if (c.kind == kind) counts.push_back(c.count);
  }
  return counts;
}

// What file_identity says of descriptor 1; nullopt: it fails.
std::optional<platform::FileIdentity> standard_output_identity;
int identity_with_standard_output(int fd, platform::FileIdentity* identity) {
  if (fd != 1) return platform::real_calls().file_identity(fd, identity);
  if (!standard_output_identity) return failure(Reason::device_io);
  *identity = *standard_output_identity;
  return 0;
}

platform::FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A regular file is read in large blocks; a pipe, and a file that standard output may be on (its
// identity cannot be told), a sector at a time. at_end costs no read.
TEST_F(ChannelTest, ReadsLargeBlocksOfAFileThatTheRunDoesNotWrite) {
  std::string bytes;
  for (int i = 0; i < 1500; ++i)
    bytes += pattern(98, static_cast<char>(i)) + "\r\n";
  dir.write("in.clw", bytes);
  const std::vector<unsigned long> sectors(bytes.size() / 512 + 2, 512);
  const std::vector<unsigned long> blocks(4, 65536);
  struct Case {
    const char* name;
    HandleKind kind;
    std::optional<platform::FileIdentity> output;
    std::vector<unsigned long> reads;
  };
  const platform::FileIdentity elsewhere{identity_of(".").volume, identity_of(".").index};
  for (const Case& c : {Case{"file", HandleKind::regular, elsewhere, blocks},
                        Case{"pipe", HandleKind::other, elsewhere, sectors},
                        Case{"output unknown", HandleKind::regular, std::nullopt, sectors}}) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    kind_to_give = c.kind;
    fake.forward.handle_kind = [](int, HandleKind* k) {
      *k = kind_to_give;
      return 0;
    };
    standard_output_identity = c.output;
    fake.forward.file_identity = identity_with_standard_output;
    EXPECT_EQ(error_of([] { open_in(1, "in.clw"); }), 0);
    std::vector<std::string> lines;
    EXPECT_EQ(error_of([&] { lines = read_all(); }), 0);
    ASSERT_EQ(lines.size(), 1500u);
    EXPECT_EQ(lines[1499], pattern(98, static_cast<char>(1499)));
    EXPECT_EQ(counts_of(fake, CallKind::read_file), c.reads);
    close_all();
  }
}

// A line read in one run is told to hold a colon, or a byte below 32, wherever it stands against
// the blocks of sixteen that the scan looks at; bytes of 32 and above, high ones too, are plain.
TEST_F(ChannelTest, ALineReadTellsItsColonsAndControlBytes) {
  const std::string plain = "ab \x7f\x80\x9f\xa0\xff";
  std::vector<std::string> lines;
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string line;
    for (std::size_t i = 0; i < length; ++i)
      line += plain[i % plain.size()];
    lines.push_back(line);
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : {':', '\t', '\x1f'}) {
        std::string marked = line;
        marked[at] = special;
        lines.push_back(marked);
      }
    }
  }
  std::string bytes;
  for (const std::string& line : lines)
    bytes += line + "\r\n";
  dir.write("in.clw", bytes);
  open_in(1, "in.clw");
  for (const std::string& expected : lines) {
    SCOPED_TRACE(::testing::PrintToString(expected));
    Text line = read_line(1);
    ASSERT_EQ(line.view(), expected);
    bool colon = expected.find(':') != std::string::npos;
    bool control = expected.find_first_of("\t\x1f") != std::string::npos;
    if (colon) {
      EXPECT_NE(line.may_hold() & byte_kind::colon, 0);
    }
    EXPECT_EQ(find_text(line, Text(":")) != 0, colon);
    EXPECT_EQ(line.plain(), !control);
  }
  EXPECT_EQ(at_end(1), -1);
  close_all();
}

// The lines of a large block are views of it: a line kept, or joined onto, keeps its bytes while
// every later block is read, and the lines after it come out whole.
TEST_F(ChannelTest, LinesKeptWhileReadingOnKeepTheirBytes) {
  std::string bytes;
  for (int i = 0; i < 4000; ++i)
    bytes += pattern(98, static_cast<char>(i)) + "\r\n";
  dir.write("in.clw", bytes);  // some six blocks
  open_in(1, "in.clw");
  std::vector<Text> kept;
  std::vector<Text> joined;
  while (at_end(1) == 0) {
    kept.push_back(read_line(1));
    if (kept.size() % 7 == 0) joined.push_back(concat_text(kept.back(), Text("!")));
  }
  ASSERT_EQ(kept.size(), 4000u);
  for (std::size_t i = 0; i < kept.size(); ++i)
    ASSERT_EQ(kept[i].view(), pattern(98, static_cast<char>(i))) << i;
  for (std::size_t j = 0; j < joined.size(); ++j)
    ASSERT_EQ(joined[j].view(), pattern(98, static_cast<char>(7 * j + 6)) + "!") << j;
  close_all();
  // The views outlive the channel.
  EXPECT_EQ(kept[3999].view(), pattern(98, static_cast<char>(3999)));
}

// A refused read of the next block leaves nothing of the last one to be taken for a line:
// reading on takes up the rest of the line where the error cut it.
TEST_F(ChannelTest, ReadingGoesOnAfterARefusedRead) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i)
    bytes += pattern(98, static_cast<char>(i)) + "\r\n";
  dir.write("in.clw", bytes);
  FakePlatform fake;
  fake.plan({.kinds = {CallKind::read_file}, .nth = 2, .error = Reason::device_io});
  open_in(1, "in.clw");
  std::vector<std::string> lines;
  EXPECT_EQ(error_of([&] {
              while (at_end(1) == 0)
                lines.emplace_back(read_line(1).view());
            }),
            57);
  // Line 655 (from 0) runs from byte 65,500 across the end of the first block.
  ASSERT_EQ(lines.size(), 655u);
  EXPECT_EQ(lines[654], pattern(98, static_cast<char>(654)));
  EXPECT_EQ(lines_read(1), 656);
  EXPECT_EQ(read_line(1).view(), pattern(98, static_cast<char>(655)).substr(36));
  std::vector<std::string> rest = read_all();
  ASSERT_EQ(rest.size(), 1000u - 656u);
  EXPECT_EQ(rest.front(), pattern(98, static_cast<char>(656)));
  EXPECT_EQ(rest.back(), pattern(98, static_cast<char>(999)));
  close_all();
}

// A disk file shorter than a sector is read on to its end for its line ends; when that read
// fails, the bytes already read stay read, and reading on hands them out, then ends.
TEST_F(ChannelTest, BytesOfTheFirstSectorStayReadWhenItsNextReadFails) {
  dir.write("in.clw", "AB\r\nCD\r\n");
  FakePlatform fake;
  fake.plan({.kinds = {CallKind::read_file}, .nth = 2, .error = Reason::device_io});
  open_in(1, "in.clw");
  EXPECT_EQ(error_of([] { at_end(1); }), 57);
  std::vector<std::string> lines;
  EXPECT_EQ(error_of([&] { lines = read_all(); }), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"AB", "CD"}));
  EXPECT_EQ(at_end(1), -1);
  close_all();
}

TEST_F(ChannelTest, WritesTheBytesAsGivenAndEndsLinesWithCrLf) {
  open_out(2, "out.fil");
  write_line(2, Text(std::string(300, 'a')));
  write_line(2, Text());
  write_text(2, Text("x"));
  write_text(2, Text("\x1a\r\n\n"));
  write_line(2, Text("y"));
  close_all();
  EXPECT_EQ(dir.read("out.fil"), std::string(300, 'a') + "\r\n\r\nx\x1a\r\n\ny\r\n");
}

TEST_F(ChannelTest, ExistingOutputIsCutAtItsFirstFlush) {
  dir.write("written.fil", std::string(1000, 'o'));
  dir.write("unused.fil", std::string(1000, 'o'));
  dir.write("kept.fil", std::string(1000, 'o'));
  open_out(2, "written.fil");
  open_out(3, "unused.fil");
  write_line(2, Text("0123456789"));
  // Nothing reaches a file before its first flush; a run that failed here would leave both.
  EXPECT_EQ(dir.read("written.fil")->size(), 1000u);
  EXPECT_EQ(dir.read("unused.fil")->size(), 1000u);
  close_all();
  EXPECT_EQ(dir.read("written.fil"), "0123456789\r\n");
  EXPECT_EQ(dir.read("unused.fil"), "");
  EXPECT_EQ(dir.read("kept.fil")->size(), 1000u);
}

TEST_F(ChannelTest, NewOutputExistsFromItsOpen) {
  open_out(3, "update_.bat");
  EXPECT_EQ(dir.read("update_.bat"), "");
  close_all();
  EXPECT_EQ(dir.read("update_.bat"), "");
}

TEST_F(ChannelTest, WritesGoThroughTheBufferOrDirectlyWhenLong) {
  struct Case {
    std::vector<std::size_t> texts;  // write_text of these many bytes, one after another
    std::vector<unsigned long> before_close;
    std::vector<unsigned long> at_close;
  };
  const std::vector<Case> cases{
      {{300}, {}, {300}},
      {{512}, {}, {512}},  // a buffer filled exactly waits for the next byte
      {{512, 1}, {512}, {1}},
      {{1000}, {512}, {488}},
      {{2000}, {512, 1488}, {}},
      {{100, 900}, {512}, {488}},
      {{100, 1000}, {512, 588}, {}},
      {{100, 924}, {512, 512}, {}},
      {{100, 1500}, {512, 1088}, {}},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    open_out(2, "out.fil");
    std::string all;
    for (std::size_t n : c.texts) {
      std::string text = pattern(n, static_cast<char>(all.size()));
      write_text(2, Text(text));
      all += text;
    }
    EXPECT_EQ(write_sizes(fake), c.before_close);
    fake.clear_record();
    close_all();
    EXPECT_EQ(write_sizes(fake), c.at_close);
    EXPECT_EQ(dir.read("out.fil"), all);
    // One cut, before the first write.
    EXPECT_EQ(fake.count(CallKind::truncate_file), c.before_close.empty() ? 1u : 0u);
  }
}

// ---- Large blocks inside reserved room, weighed against a sector at a time.

int no_room(int, long long, long long) {
  return failure(Reason::not_supported);
}

std::size_t blocks_on_disk(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return static_cast<std::size_t>(st.st_blocks) * 512;
}

// Once the file is cut by its first sector, room is reserved a step ahead and the bytes go out
// in blocks that end where the file's blocks do; at the close the room past the end is freed.
TEST_F(ChannelTest, WritesLargeBlocksInsideReservedRoom) {
  FakePlatform fake;
  open_out(2, "out.fil");
  std::string all;
  while (all.size() < 300'000) {
    std::string line = pattern(98, static_cast<char>(all.size()));
    write_line(2, Text(line));
    all += line + "\r\n";
  }
  EXPECT_EQ(write_sizes(fake), (std::vector<unsigned long>{disk_buffer, first_large_block,
                                                           large_block, large_block, large_block}));
  ASSERT_EQ(fake.count(CallKind::reserve_space), 1u);
  for (const auto& c : fake.recorded()) {
    if (c.kind != CallKind::reserve_space) continue;
    EXPECT_EQ(c.offset, 512);
    EXPECT_EQ(c.count, (1u << 20) - 512);
  }
  fake.clear_record();
  close_all();
  std::vector<unsigned long> at_close = write_sizes(fake);
  unsigned long rest = 0;
  for (unsigned long n : at_close)
    rest += n;
  EXPECT_EQ(rest, all.size() - 4 * 65536);
  EXPECT_EQ(fake.count(CallKind::trim_space), 1u);
  EXPECT_EQ(dir.read("out.fil"), all);
  EXPECT_LT(blocks_on_disk(dir.file("out.fil")), all.size() + 65536);
}

// An output that standard output may be on (its identity cannot be told) goes out a sector at a
// time, so the two would meet in the file as they always have.
TEST_F(ChannelTest, OutputThatStandardOutputMayBeOnGoesASectorAtATime) {
  dir.write("out.fil", "");
  FakePlatform fake;
  standard_output_identity = std::nullopt;
  fake.forward.file_identity = identity_with_standard_output;
  open_out(2, "out.fil");
  for (int i = 0; i < 1000; ++i)
    write_line(2, Text(pattern(98, static_cast<char>(i))));
  std::vector<unsigned long> sizes = write_sizes(fake);
  EXPECT_EQ(sizes, std::vector<unsigned long>(195, 512));
  EXPECT_EQ(fake.count(CallKind::reserve_space), 0u);
  close_all();
}

// The writes of a long run of texts: lines and pieces of many lengths, a few up to the longest.
// The first two are pieces: 600 bytes, which leave 88 waiting after the first sector, then the
// 424 that fill the buffer and exactly a sector more, which goes out at once with the buffer.
// Returns the index of the call that raised and its error, or {-1, 0}.
std::pair<int, int> write_texts(std::size_t total) {
  constexpr std::size_t lead[] = {600, 424 + 512};
  unsigned seed = 12345;
  std::size_t written = 0;
  for (int i = 0; written < total; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = (seed >> 16) % 23 == 0 ? 20'000 + (seed >> 8) % 12'766 : (seed >> 16) % 1500;
    bool line = (seed >> 4) % 3 != 0;
    if (i < 2) {
      n = lead[i];
      line = false;
    }
    std::string text = pattern(n, static_cast<char>(i));
    int error = error_of([&] { line ? write_line(2, Text(text)) : write_text(2, Text(text)); });
    if (error != 0) return {i, error};
    written += n + (line ? 2 : 0);
  }
  return {-1, 0};
}

// A disk that has room for `room` bytes of out.fil: a full one, where a write past the room is
// cut short or refused and so is room reserved past it; one whose free room runs out there; or
// one whose file-size limit is the room. Its entries go into the fake's table as it is made, and
// reach it while it lives.
class DiskModel {
 public:
  enum class Kind { full, free_space, limit };

  DiskModel(FakePlatform& fake, Kind kind, long long room, int fil_fd)
      : fil_fd_(fil_fd), room_(room) {
    in_place_ = this;
    fake.forward.write_file = write;
    if (kind == Kind::full) fake.forward.reserve_space = reserve;
    if (kind == Kind::free_space) fake.forward.free_space = free_space;
    if (kind == Kind::limit) fake.forward.file_size_limit = limit;
  }
  ~DiskModel() { in_place_ = nullptr; }
  DiskModel(const DiskModel&) = delete;
  DiskModel& operator=(const DiskModel&) = delete;

 private:
  bool is_fil(int fd) const { return fd == fil_fd_; }
  static long write(int fd, const void* bytes, unsigned long count) {
    const DiskModel& d = *in_place_;
    if (!d.is_fil(fd)) return platform::real_calls().write_file(fd, bytes, count);
    long long at = lseek(fd, 0, SEEK_CUR);
    if (at >= d.room_) return failure(Reason::disk_full);
    auto n = static_cast<unsigned long>(std::min<long long>(count, d.room_ - at));
    return platform::real_calls().write_file(fd, bytes, n);
  }
  static int reserve(int fd, long long offset, long long length) {
    if (in_place_->is_fil(fd) && offset + length > in_place_->room_) {
      return failure(Reason::disk_full);
    }
    return platform::real_calls().reserve_space(fd, offset, length);
  }
  static int limit(unsigned long long* bytes) {
    *bytes = static_cast<unsigned long long>(in_place_->room_);
    return 0;
  }
  static int free_space(int fd, unsigned long long* bytes) {
    long long at = lseek(fd, 0, SEEK_END);
    *bytes = spare_room + static_cast<unsigned long long>(std::max(0LL, in_place_->room_ - at));
    return 0;
  }

  // The table's entries are plain functions: they reach the model that put them there.
  static inline const DiskModel* in_place_ = nullptr;
  const int fil_fd_;
  const long long room_;
};

// A full disk, a disk whose free room runs out, and the file-size limit, each at many places
// inside and at the edges of the blocks and of the reserved steps: with room reserved the run
// stops at the same call, with the same error and the same bytes in the file as a sector at a
// time throughout.
TEST_F(ChannelTest, FullDiskAndLimitMetWhereASectorAtATimeMeetsThem) {
  using Kind = DiskModel::Kind;
  constexpr std::size_t total = 2'300'000;
  for (Kind kind : {Kind::full, Kind::free_space, Kind::limit}) {
    for (long long room :
         {0LL, 300LL, 512LL, 1000LL, 1300LL, 65'535LL, 66'048LL, 200'001LL, (1LL << 20) - 1,
          1LL << 20, (1LL << 20) + 700, 1'500'000LL, (2LL << 20) + 3}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " room " + std::to_string(room));
      std::pair<int, int> stop[2];
      std::optional<std::string> bytes[2];
      for (int sectors = 0; sectors < 2; ++sectors) {
        FakePlatform fake;
        open_out(2, "out.fil");
        DiskModel disk(fake, kind, room, last_opened(fake));
        if (sectors) fake.forward.reserve_space = no_room;
        stop[sectors] = write_texts(total);
        error_of([] { close_all(); });
        bytes[sectors] = dir.read("out.fil");
        std::vector<unsigned long> sizes = write_sizes(fake);
        bool large = std::any_of(sizes.begin(), sizes.end(), [](unsigned long n) {
          return n >= first_large_block && n <= large_block;
        });
        // Room for a step and more: large blocks went out before the stop.
        if (room > (1 << 20)) {
          EXPECT_EQ(large, !sectors);
        }
      }
      EXPECT_EQ(stop[0], stop[1]);
      EXPECT_EQ(stop[0].second, 61);
      ASSERT_TRUE(bytes[0] && bytes[1]);
      EXPECT_EQ(bytes[0]->size(), bytes[1]->size());
      EXPECT_TRUE(bytes[0] == bytes[1]);
    }
  }
}

// A large block cut short or refused inside reserved room: what it did not take goes out a
// sector at a time with the rest, and the file is whole.
TEST_F(ChannelTest, LargeBlockCutShortGoesOnASectorAtATime) {
  constexpr std::size_t total = 1'200'000;
  std::optional<std::string> whole;
  {
    FakePlatform fake;
    fake.forward.reserve_space = no_room;
    open_out(2, "out.fil");
    EXPECT_EQ(write_texts(total), std::make_pair(-1, 0));
    close_all();
    whole = dir.read("out.fil");
  }
  std::vector<int> large;  // which writes are large blocks, with room reserved
  {
    FakePlatform fake;
    open_out(2, "out.fil");
    write_texts(total);
    close_all();
    std::vector<unsigned long> sizes = write_sizes(fake);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] >= first_large_block) large.push_back(static_cast<int>(i) + 1);
    }
    EXPECT_TRUE(dir.read("out.fil") == whole);
  }
  EXPECT_GE(large.size(), 15u);
  for (int nth : large) {
    for (bool cut_short : {true, false}) {
      SCOPED_TRACE(std::to_string(nth) + (cut_short ? " short" : " refused"));
      FakePlatform fake;
      fake.plan({.kinds = {CallKind::write_file},
                 .nth = nth,
                 .error = Reason::disk_full,
                 .short_write = cut_short,
                 .short_count = 1000});
      open_out(2, "out.fil");
      EXPECT_EQ(write_texts(total), std::make_pair(-1, 0));
      EXPECT_EQ(error_of([] { close_all(); }), 0);
      EXPECT_TRUE(fake.fired());
      EXPECT_TRUE(dir.read("out.fil") == whole);
      EXPECT_EQ(fake.count(CallKind::trim_space), 1u);
      // No room is reserved after the failed block.
      const auto& calls = fake.recorded();
      auto failed =
          std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.injected; });
      EXPECT_TRUE(std::none_of(failed, calls.end(),
                               [](const auto& c) { return c.kind == CallKind::reserve_space; }));
    }
  }
}

TEST_F(ChannelTest, OpenErrorsOnRealFiles) {
  dir.write("afile", "x");
  dir.write("folder/x", "x");
  struct Case {
    const char* mode;
    std::string name;
    int error;
  };
  const std::vector<Case> cases{
      {"i", "missing.clw", 53},    {"i", "nodir/shop.clw", 76},
      {"o", "nodir/shop.fil", 76}, {"i", "afile/shop.clw", 76},
      {"o", "afile/shop.fil", 76}, {"i", "folder", 75},
      {"o", "folder", 75},         {"i", "", 75},  // the current directory itself
      {"i", "shop*.clw", 64},      {"o", "sh?p.fil", 64},
      {"i", "c:\\shop.clw", 68},   {"o", std::string(300, 'n') + ".fil", 64},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    EXPECT_EQ(error_of([&] { open_channel(Text(c.mode), 1, Text(c.name), -1); }), c.error)
        << c.mode << " " << c.name;
    EXPECT_FALSE(any_channel_open());
    // Every handle opened on the way is closed again.
    for (const auto& call : fake.recorded()) {
      if (call.kind == CallKind::open_file && call.fd >= 0) {
        EXPECT_EQ(closes_of(fake, call.fd), 1u);
      }
    }
  }
  EXPECT_FALSE(dir.read("nodir/shop.fil").has_value());
}

// The reasons of the system's error numbers are the platform's to give (its own test): these
// are the errors they come to at an open.
TEST_F(ChannelTest, ReasonsOfThePlatformMapOntoErrors) {
  struct Case {
    const char* mode;
    Reason reason;
    int error;
  };
  const std::vector<Case> cases{
      {"i", Reason::access_denied, 75},
      {"i", Reason::write_protected, 70},
      {"i", Reason::sharing_violation, 70},
      {"i", Reason::would_block, 70},
      {"i", Reason::too_many_files, 67},
      {"i", Reason::device_io, 57},
      {"i", Reason::unit_unknown, 68},
      {"i", Reason::drive_not_ready, 71},
      {"i", Reason::media_unknown, 72},
      {"i", Reason::bad_name, 64},
      {"i", Reason::path_not_found, 76},
      {"i", Reason::other, 53},
      {"i", Reason::file_not_found, 53},
      {"i", Reason::no_directory_entry, 53},
      {"i", Reason::disk_full, 53},
      {"i", Reason::out_of_paper, 27},
      {"i", Reason::write_fault, 25},
      {"i", Reason::device_not_ready, 24},
      {"o", Reason::access_denied, 75},
      {"o", Reason::write_protected, 70},
      {"o", Reason::sharing_violation, 70},
      {"o", Reason::too_many_files, 67},
      {"o", Reason::disk_full, 67},
      {"o", Reason::file_not_found, 76},
      {"o", Reason::device_io, 57},
      {"o", Reason::drive_not_ready, 71},
      {"o", Reason::other, 67},
      {"o", Reason::no_directory_entry, 67},
      {"o", Reason::interrupted, 67},
      {"o", Reason::bad_name, 64},
  };
  dir.write("shop.clw", "x");
  for (const Case& c : cases) {
    FakePlatform fake;
    fake.plan({.kinds = {CallKind::open_file}, .nth = 1, .error = c.reason});
    EXPECT_EQ(error_of([&] { open_channel(Text(c.mode), 1, Text("shop.clw"), -1); }), c.error)
        << c.mode << " " << static_cast<int>(c.reason);
    EXPECT_FALSE(any_channel_open());
  }
}

TEST_F(ChannelTest, PermissionsRefuseAnUnprivilegedUser) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  dir.write("readonly.fil", "old");
  dir.write("secret.clw", "secret");
  dir.write("locked/x", "");
  ASSERT_EQ(chmod(dir.file("readonly.fil").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.file("secret.clw").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.file("locked").c_str(), 0555), 0);
  struct Case {
    const char* mode;
    const char* name;
  };
  for (Case c : {Case{"o", "readonly.fil"}, Case{"i", "secret.clw"}, Case{"o", "locked/new.fil"}}) {
    int status = in_child([&] {
      // Root passes every permission check: run as nobody.
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        return 99;
      }
      return error_of([&] { open_channel(Text(c.mode), 1, Text(c.name), -1); });
    });
    EXPECT_EQ(status, 75) << c.name;
  }
  EXPECT_EQ(dir.read("readonly.fil"), "old");
  EXPECT_FALSE(dir.read("locked/new.fil").has_value());
}

TEST_F(ChannelTest, ChannelMisuseIsIllegalFunctionCall) {
  dir.write("in.clw", "A\r\n");
  open_in(1, "in.clw");
  open_out(2, "out.fil");
  EXPECT_EQ(error_of([] { read_line(2); }), 5);
  EXPECT_EQ(error_of([] { at_end(2); }), 5);
  EXPECT_EQ(error_of([] { read_line(4); }), 5);
  EXPECT_EQ(error_of([] { write_line(1, Text("x")); }), 5);
  EXPECT_EQ(error_of([] { write_text(4, Text("x")); }), 5);
  EXPECT_EQ(error_of([] { open_out(2, "other.fil"); }), 5);
  EXPECT_EQ(error_of([] { open_channel(Text("a"), 3, Text("x.fil"), -1); }), 5);
  EXPECT_EQ(error_of([] { open_channel(Text(""), 3, Text("x.fil"), -1); }), 5);
  EXPECT_EQ(error_of([] { open_channel(Text("o"), 3, Text("x.fil"), 128); }), 5);
  EXPECT_EQ(error_of([] { open_out(0, "x.fil"); }), 5);
  EXPECT_EQ(error_of([] { open_out(256, "x.fil"); }), 5);
  EXPECT_EQ(error_of([] { open_out(-1, "x.fil"); }), 5);
  EXPECT_FALSE(dir.read("x.fil").has_value());
  // Either case, and only the first letter counts.
  EXPECT_EQ(error_of([] { open_channel(Text("OUTPUT"), 255, Text("x.fil"), -1); }), 0);
  EXPECT_EQ(error_of([] { open_channel(Text("I"), 3, Text("in.clw"), -1); }), 0);
  EXPECT_EQ(read_line(3).view(), "A");
}

TEST_F(ChannelTest, ErrorNamesTheCallerOfTheService) {
  const Where here = Where::current();
  EXPECT_EQ(error_of([&] { open_channel(Text("i"), 1, Text("missing.clw"), -1, here); }), 53);
  EXPECT_EQ(pending_error().site.segment, call_site_of(here).segment);
  EXPECT_EQ(pending_error().site.offset, call_site_of(here).offset);
}

TEST_F(ChannelTest, RefusedTransfersRaiseTheirErrors) {
  struct Case {
    CallKind kind;
    std::optional<Reason> reason;  // none: a short write
    bool device;
    int error;
    bool released;  // the channel is gone before the error is raised
  };
  const std::vector<Case> cases{
      {CallKind::write_file, Reason::access_denied, false, 75, false},
      {CallKind::write_file, Reason::other, false, 75, false},
      {CallKind::write_file, Reason::would_block, false, 70, false},
      {CallKind::write_file, Reason::write_protected, false, 70, false},
      {CallKind::write_file, Reason::sharing_violation, false, 70, false},
      {CallKind::write_file, Reason::device_io, false, 57, false},
      {CallKind::write_file, Reason::unit_unknown, false, 68, false},
      {CallKind::write_file, Reason::write_fault, false, 25, false},
      {CallKind::write_file, Reason::disk_full, false, 61, true},
      {CallKind::write_file, std::nullopt, false, 61, true},
      {CallKind::write_file, Reason::access_denied, true, 57, false},
      {CallKind::write_file, Reason::disk_full, true, 57, true},
      {CallKind::write_file, Reason::out_of_paper, true, 27, false},
      {CallKind::write_file, std::nullopt, true, 57, true},
      {CallKind::truncate_file, Reason::access_denied, false, 75, false},
      {CallKind::truncate_file, Reason::device_io, false, 57, false},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    if (c.device) fake.forward.handle_kind = as_device;
    open_out(2, "out.fil");
    fake.plan({.kinds = {c.kind},
               .nth = 1,
               .error = c.reason.value_or(Reason::device_io),
               .short_write = !c.reason});
    EXPECT_EQ(error_of([] { write_line(2, Text(pattern(600, 0))); }), c.error)
        << static_cast<int>(c.kind) << " " << static_cast<int>(c.reason.value_or(Reason{})) << " "
        << c.device;
    EXPECT_EQ(any_channel_open(), !c.released);
    // Nothing is offered again at the close: the file holds what the platform took.
    fake.plan({});
    EXPECT_EQ(error_of([] { close_all(); }), 0);
    EXPECT_EQ(fake.count(CallKind::close_file), 1u);
    EXPECT_EQ(dir.read("out.fil"),
              (pattern(600, 0) + "\r\n").substr(0, accepted(fake, last_opened(fake))));
  }
}

TEST_F(ChannelTest, RefusedReadRaisesItsError) {
  dir.write("in.clw", "A\r\n");
  for (auto [reason, device, error] :
       {std::tuple{Reason::device_io, false, 57}, std::tuple{Reason::access_denied, false, 75},
        std::tuple{Reason::would_block, false, 70}, std::tuple{Reason::media_unknown, false, 72},
        std::tuple{Reason::other, true, 57}}) {
    FakePlatform fake;
    if (device) fake.forward.handle_kind = as_device;
    fake.plan({.kinds = {CallKind::read_file}, .nth = 1, .error = reason});
    open_in(1, "in.clw");
    EXPECT_EQ(error_of([] { at_end(1); }), error) << static_cast<int>(reason);
    close_all();
  }
}

TEST_F(ChannelTest, RefusedCloseRaisesTheErrorsOfARefusedWrite) {
  for (auto [reason, error] : {std::pair{Reason::device_io, 57}, std::pair{Reason::disk_full, 61},
                               std::pair{Reason::other, 75}}) {
    FakePlatform fake;
    open_out(2, "a.fil");
    open_out(3, "b.fil");
    write_line(2, Text("a"));
    write_line(3, Text("b"));
    fake.plan({.kinds = {CallKind::close_file}, .nth = 1, .error = reason});
    EXPECT_EQ(error_of([] { close_all(); }), error) << static_cast<int>(reason);
    // The failing channel is gone; the next call closes the rest.
    EXPECT_TRUE(any_channel_open());
    EXPECT_EQ(error_of([] { close_all(); }), 0);
    EXPECT_FALSE(any_channel_open());
    EXPECT_EQ(dir.read("a.fil"), "a\r\n");
    EXPECT_EQ(dir.read("b.fil"), "b\r\n");
  }
}

// Fails the nth call of a kind, for every n the run reaches, in a run that writes two outputs;
// after the failure the ends of the program close the channels as they would.
TEST_F(ChannelTest, EveryFailureLeavesEachOutputWithExactlyItsBytes) {
  struct Step {
    Int16 channel;
    std::size_t length;
  };
  const std::vector<Step> steps{{2, 300},  {3, 10}, {2, 700},  {3, 600}, {2, 40},
                                {2, 2000}, {3, 5},  {3, 1100}, {2, 1}};
  struct Case {
    FaultPlan plan;
    int error;
  };
  const std::vector<Case> cases{
      {{.kinds = {CallKind::write_file}, .error = Reason::device_io}, 57},
      {{.kinds = {CallKind::write_file},
        .error = Reason::device_io,
        .short_write = true,
        .short_count = 100},
       61},
      {{.kinds = {CallKind::write_file}, .error = Reason::disk_full}, 61},
      {{.kinds = {CallKind::write_file}, .and_after = true, .error = Reason::disk_full}, 61},
      {{.kinds = {CallKind::truncate_file}, .error = Reason::device_io}, 57},
      {{.kinds = {CallKind::close_file}, .error = Reason::device_io}, 57},
      {{.kinds = {CallKind::write_file, CallKind::close_file}, .error = Reason::disk_full}, 61},
  };
  for (const Case& c : cases) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE("plan " + std::to_string(&c - cases.data()) + " call " + std::to_string(nth));
      TempDir run;
      ASSERT_EQ(chdir(run.path().c_str()), 0);
      run.write("b.bat", "old contents");
      FakePlatform fake;
      fake.forward.reserve_space = no_room;  // a sector at a time: every write may fail
      open_out(2, "a.fil");
      open_out(3, "b.bat");
      std::map<int, int> fd_of;
      for (const auto& call : fake.recorded()) {
        if (call.kind == CallKind::open_file) fd_of[call.path.ends_with("a.fil") ? 2 : 3] = call.fd;
      }
      FaultPlan plan = c.plan;
      plan.nth = nth;
      fake.plan(plan);

      std::map<int, std::string> given;  // what each channel was handed, in whole calls
      std::map<int, std::string> meant;  // that and the call that failed
      int error = 0;
      for (const Step& s : steps) {
        std::string line = pattern(s.length, static_cast<char>(meant[s.channel].size()));
        meant[s.channel] += line + "\r\n";
        error = error_of([&] { write_line(s.channel, Text(line)); });
        if (error != 0) break;
        given[s.channel] = meant[s.channel];
      }
      // The first call the plan failed on each handle.
      auto failed_on = [&](int fd) -> const platform::RecordedCall* {
        for (const auto& call : fake.recorded()) {
          if (call.injected && call.fd == fd) return &call;
        }
        return nullptr;
      };
      // A full disk releases its channel before the error; its handle, and the lock on the file,
      // stay until the other channel is closed too.
      for (int channel : {2, 3}) {
        if (error != 0 && c.error == 61 && failed_on(fd_of[channel]) != nullptr) {
          EXPECT_EQ(error_of([&] { write_line(static_cast<Int16>(channel), Text("x")); }), 5)
              << "released before the error";
          EXPECT_EQ(closes_of(fake, fd_of[channel]), 0u) << "its handle kept";
        }
      }
      for (int round = 0; round < 3; ++round) {
        int e = error_of([] { close_all(); });
        if (error == 0) error = e;
      }
      EXPECT_FALSE(any_channel_open());
      EXPECT_EQ(error, fake.fired() ? c.error : 0);
      for (int channel : {2, 3}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        int fd = fd_of[channel];
        std::string file = *run.read(channel == 2 ? "a.fil" : "b.bat");
        EXPECT_EQ(closes_of(fake, fd), 1u);
        const platform::RecordedCall* failed = failed_on(fd);
        if (failed == nullptr) {
          EXPECT_EQ(file, given[channel]);
        } else if (failed->kind == CallKind::truncate_file) {
          EXPECT_EQ(file, channel == 2 ? "" : "old contents");
        } else {
          EXPECT_EQ(file, meant[channel].substr(0, accepted(fake, fd)));
        }
      }
      ASSERT_EQ(chdir(dir.path().c_str()), 0);
      if (!fake.fired()) break;
    }
  }
}

// Every handle the fake saw opened was closed exactly once.
void expect_every_handle_closed(const FakePlatform& fake) {
  for (const auto& call : fake.recorded()) {
    if (call.kind == CallKind::open_file && call.fd >= 0) {
      EXPECT_EQ(closes_of(fake, call.fd), 1u) << call.path;
    }
  }
}

// What file_identity says of descriptor 1 or 2: that of `standard_handle_file` for the one
// chosen, the real one otherwise.
int standard_handle_fd = 1;
std::string standard_handle_file;
int identity_with_a_standard_handle(int fd, platform::FileIdentity* identity) {
  if (fd != standard_handle_fd) return platform::real_calls().file_identity(fd, identity);
  *identity = identity_of(standard_handle_file);
  return 0;
}

// Standard output or standard error on a file that a channel opens: the console would write
// into it all along. The open is refused, source or output, and every output opened before it
// is given up as it was found, one that the open created staying empty. A run that only checks
// (outputs discarded) writes no console stream and is let through.
TEST_F(ChannelTest, FileThatAStandardHandleIsOnIsRefused) {
  struct Case {
    int fd;
    const char* mode;
    const char* name;
  };
  for (Case c : {Case{1, "i", "in.clw"}, Case{2, "i", "in.clw"}, Case{1, "o", "b.bat"},
                 Case{2, "o", "b.bat"}}) {
    for (bool discarded : {false, true}) {
      SCOPED_TRACE(std::to_string(c.fd) + " on " + c.name + (discarded ? ", checking" : ""));
      TempDir run;
      ASSERT_EQ(chdir(run.path().c_str()), 0);
      run.write("in.clw", "A\r\n");
      run.write("a.fil", "old a");
      run.write("b.bat", "old b");
      FakePlatform fake;
      standard_handle_fd = c.fd;
      standard_handle_file = run.file(c.name);
      fake.forward.file_identity = identity_with_a_standard_handle;
      set_run_effects(discarded ? RunEffects::none : RunEffects::all);
      if (*c.mode == 'o') {
        open_out(2, "a.fil");
        open_out(4, "new.fil");
      }
      EXPECT_EQ(error_of([&] { open_channel(Text(c.mode), 3, Text(c.name), -1); }),
                discarded ? 0 : 70);
      EXPECT_EQ(error_of([] { close_all(); }), 0);
      set_run_effects(RunEffects::all);
      expect_every_handle_closed(fake);
      EXPECT_EQ(run.read("in.clw"), "A\r\n");
      EXPECT_EQ(run.read("a.fil"), "old a");
      EXPECT_EQ(run.read("b.bat"), "old b");
      if (*c.mode == 'o' && !discarded) {
        EXPECT_EQ(run.read("new.fil"), "");
      }
      ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
  }
}

TEST_F(ChannelTest, FileOpenOnAnotherChannelIsRefusedWhenEitherWritesIt) {
  dir.write("src.clw", "source\r\n");
  ASSERT_EQ(link(dir.file("src.clw").c_str(), dir.file("hard.fil").c_str()), 0);
  ASSERT_EQ(symlink("src.clw", dir.file("soft.fil").c_str()), 0);
  struct Case {
    const char* first_mode;
    const char* first;
    const char* second_mode;
    const char* second;
    int error;
  };
  const std::vector<Case> cases{
      {"i", "src.clw", "o", "hard.fil", 70},   {"i", "src.clw", "o", "soft.fil", 70},
      {"i", "src.clw", "o", "SRC.CLW", 70},    {"o", "a.fil", "i", "a.fil", 70},
      {"o", "a.fil", "o", "A.fil", 70},        {"i", "src.clw", "i", "hard.fil", 0},
      {"o", "/dev/null", "o", "/dev/null", 0},
  };
  // With locks, and on a file system without them, where the identity alone must tell.
  for (bool locks : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.second + (locks ? "" : ", no locks"));
      dir.write("a.fil", "old");
      FakePlatform fake;
      if (!locks) fake.forward.lock_file = [](int, bool) { return failure(Reason::not_supported); };
      open_channel(Text(c.first_mode), 1, Text(c.first), -1);
      EXPECT_EQ(error_of([&] { open_channel(Text(c.second_mode), 2, Text(c.second), -1); }),
                c.error);
      // The refused open leaves no channel and cuts nothing.
      EXPECT_EQ(dir.read("src.clw"), "source\r\n");
      EXPECT_EQ(dir.read("a.fil"), "old");
      EXPECT_EQ(error_of([] { at_end(2); }), c.error == 0 && *c.second_mode == 'i' ? 0 : 5);
      close_all();
      expect_every_handle_closed(fake);
      EXPECT_EQ(dir.read("src.clw"), "source\r\n");
    }
}

// The open of b.bat refused for this reason, when set.
std::optional<Reason> refused_open;
platform::Handle refuse_b_bat(const char* path, platform::OpenMode mode) {
  if (std::string_view(path).ends_with("/b.bat")) return failure(*refused_open);
  return platform::real_calls().open_file(path, mode);
}

TEST_F(ChannelTest, FileLockedByAnotherHolderIsRefused) {
  dir.write("held.fil", "old");
  struct Case {
    int held;
    const char* mode;
    int error;
  };
  for (Case c : {Case{LOCK_SH, "i", 0}, Case{LOCK_SH, "o", 70}, Case{LOCK_EX, "i", 70},
                 Case{LOCK_EX, "o", 70}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.held == LOCK_SH ? " under a shared lock" : " locked"));
    int holder = open(dir.file("held.fil").c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, c.held), 0);
    FakePlatform fake;
    EXPECT_EQ(error_of([&] { open_channel(Text(c.mode), 1, Text("held.fil"), -1); }), c.error);
    close_all();
    expect_every_handle_closed(fake);
    EXPECT_EQ(dir.read("held.fil"), "old");
    close(holder);
  }
  // The channel's own lock goes with its close.
  open_out(1, "held.fil");
  int other = open(dir.file("held.fil").c_str(), O_RDONLY);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  close_all();
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  close(other);
}

// An output refused, for whatever reason: the outputs opened before it keep their bytes. Every
// handle, and with it every lock, stays until the last channel is closed; then the last opened
// goes first.
TEST_F(ChannelTest, OutputsBeforeARefusedOpenAreGivenUpUncut) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> arrange;
    int error;
    const char* fil_after;
  };
  int holder = -1;
  const std::vector<Case> cases{
      {"held by another",
       [&](TempDir& d) {
         holder = open(d.file("b.bat").c_str(), O_RDONLY);
         ASSERT_EQ(flock(holder, LOCK_EX), 0);
       },
       70, "old a"},
      {"a link to the other output",
       [](TempDir& d) {
         ASSERT_EQ(unlink(d.file("b.bat").c_str()), 0);
         ASSERT_EQ(link(d.file("a.fil").c_str(), d.file("b.bat").c_str()), 0);
       },
       70, "old a"},
      {"a directory",
       [](TempDir& d) {
         ASSERT_EQ(unlink(d.file("b.bat").c_str()), 0);
         ASSERT_EQ(mkdir(d.file("b.bat").c_str(), 0700), 0);
       },
       75, "old a"},
      {"refused by the rights", [](TempDir&) { refused_open = Reason::access_denied; }, 75,
       "old a"},
      {"refused with no reason of its own", [](TempDir&) { refused_open = Reason::other; }, 67,
       "old a"},
      {"a device's trouble", [](TempDir&) { refused_open = Reason::device_io; }, 57, "old a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    ASSERT_EQ(chdir(run.path().c_str()), 0);
    run.write("in.clw", "A\r\n");
    run.write("a.fil", "old a");
    run.write("b.bat", "old b");
    refused_open = std::nullopt;
    c.arrange(run);
    FakePlatform fake;
    if (refused_open) fake.forward.open_file = refuse_b_bat;
    open_in(1, "in.clw");
    open_out(2, "a.fil");
    EXPECT_EQ(error_of([] { open_out(3, "b.bat"); }), c.error);
    EXPECT_EQ(error_of([] { write_line(2, Text("x")); }), 5);
    // Given up, NAME.fil is no channel any more, but this run still holds it.
    int other = open(run.file("a.fil").c_str(), O_RDONLY);
    EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(error_of([] { close_all(); }), 0);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
    close(other);
    expect_every_handle_closed(fake);
    EXPECT_EQ(run.read("a.fil"), c.fil_after);
    EXPECT_EQ(run.read("in.clw"), "A\r\n");
    // The closes: NAME.fil before the source, the reverse of the opens.
    std::vector<int> opened;
    std::vector<int> closed;
    for (const auto& call : fake.recorded()) {
      if (call.kind == CallKind::open_file && call.fd >= 0) opened.push_back(call.fd);
      if (call.kind == CallKind::close_file) closed.push_back(call.fd);
    }
    ASSERT_GE(opened.size(), 2u);
    ASSERT_GE(closed.size(), 2u);
    EXPECT_EQ(closed[closed.size() - 1], opened[0]);
    EXPECT_EQ(closed[closed.size() - 2], opened[1]);
    if (holder >= 0) close(holder);
    holder = -1;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
}

TEST_F(ChannelTest, RefusedLockOrIdentity) {
  struct Case {
    CallKind kind;
    Reason reason;
    int error;  // 0: opened, without a lock
  };
  const std::vector<Case> cases{
      {CallKind::lock_file, Reason::not_supported, 0},
      {CallKind::lock_file, Reason::sharing_violation, 70},
      {CallKind::lock_file, Reason::device_io, 57},
      {CallKind::lock_file, Reason::other, 67},
      {CallKind::file_identity, Reason::device_io, 57},
      {CallKind::file_identity, Reason::other, 67},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " +
                 std::to_string(static_cast<int>(c.reason)));
    dir.write("out.fil", "old");
    FakePlatform fake;
    fake.plan({.kinds = {c.kind}, .nth = 1, .error = c.reason});
    EXPECT_EQ(error_of([] { open_out(2, "out.fil"); }), c.error);
    EXPECT_EQ(any_channel_open(), c.error == 0);
    EXPECT_EQ(dir.read("out.fil"), "old");
    if (c.error == 0) write_line(2, Text("new"));
    close_all();
    expect_every_handle_closed(fake);
    EXPECT_EQ(dir.read("out.fil"), c.error == 0 ? "new\r\n" : "old");
  }
}

TEST_F(ChannelTest, CharacterDeviceTakesBytesOneByOne) {
  FakePlatform fake;
  fake.forward.handle_kind = as_device;
  dir.write("in.dev",
            "A\x1a"
            "B\r\nC");
  dir.write("out.dev", "0123456789");
  open_in(1, "in.dev");
  EXPECT_EQ(read_all(), (std::vector<std::string>{"A\x1a"
                                                  "B",
                                                  "C"}));
  for (const auto& c : fake.recorded()) {
    if (c.kind == CallKind::read_file) {
      EXPECT_EQ(c.count, 1u);
    }
  }

  open_out(2, "out.dev");
  write_line(2, Text("a\x1a"
                     "b"));
  // Out at once, Ctrl-Z left out, and nothing cut.
  EXPECT_EQ(dir.read("out.dev"), "ab\r\n456789");
  write_text(2, Text("\x1a"));  // alone as well
  write_text(2, Text("z"));
  close_all();
  EXPECT_EQ(dir.read("out.dev"), "ab\r\nz56789");
  EXPECT_EQ(fake.count(CallKind::truncate_file), 0u);
}

TEST_F(ChannelTest, FullDiskKeepsEveryByteBeforeIt) {
  std::string lines;
  for (int i = 0; i < 30; ++i)
    lines += pattern(98, static_cast<char>(i)) + "\r\n";
  int status = in_child([&] {
    platform::take_over_signals();  // a file-size limit then shows as a failed write
    rlimit limit{1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
    int error = error_of([&] {
      open_out(2, "big.fil");
      open_out(3, "small.bat");
      write_line(3, Text("@echo off"));
      for (int i = 0; i < 30; ++i)
        write_line(2, Text(lines.substr(i * 100, 98)));
    });
    for (int round = 0; round < 3; ++round) {
      int e = error_of([] { close_all(); });
      if (error == 0) error = e;
    }
    return error;
  });
  EXPECT_EQ(status, 61);
  EXPECT_EQ(dir.read("big.fil"), lines.substr(0, 1000));
  EXPECT_EQ(dir.read("small.bat"), "@echo off\r\n");
}

TEST_F(ChannelTest, TerminatingSignalStopsReadingButNotWriting) {
  dir.write("in.clw", std::string(2000, 'x') + "\r\n");
  int status = in_child([] {
    platform::take_over_signals();
    open_in(1, "in.clw");
    open_out(2, "out.fil");
    write_line(2, Text("before"));
    raise(SIGTERM);
    write_line(2, Text("after"));
    try {
      at_end(1);
    } catch (const ProgramEnd& end) {
      if (end.kind != EndKind::signal) return 1;
      close_all();
      return end.signal_number;
    }
    return 2;
  });
  EXPECT_EQ(status, SIGTERM);
  EXPECT_EQ(dir.read("out.fil"), "before\r\nafter\r\n");
}

}  // namespace
}  // namespace reframe::testing
