// The real program where room runs out for real: under a file-size limit, and on a small tmpfs
// that it shares with standard output or not. Each run is weighed against the same run with every
// reservation refused (REFRAME_NO_RESERVE=1), where the outputs go a sector at a time throughout:
// the same status, the same echo and report, the same bytes in both files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace reframe::testing {
namespace {

// A source of `blocks` FILE structures of about 1.4 KB, each converted and each with its entry
// in update_.bat.
std::string source_of(int blocks) {
  std::vector<std::string> lines{"  PROGRAM", ""};
  for (int i = 0; i < blocks; ++i) {
    lines.push_back("Customer             FILE,DRIVER('Clarion'),PRE(CUS),CREATE,THREAD");
    lines.push_back("NumKey                   KEY(CUS:Number),NOCASE,OPT");
    lines.push_back("Record                   RECORD,PRE()");
    for (int j = 0; j < 30; ++j) {
      lines.push_back("Fld" + std::to_string(10 + j) + "                       STRING(40)");
    }
    lines.push_back("ShippingAddressLine1        STRING(40)");
    lines.push_back("                         END");
    lines.push_back("                     END");
    lines.push_back("");
  }
  lines.push_back("  CODE");
  return crlf_lines(lines);
}

struct Outcome {
  int status = -1;
  std::string out;
  std::optional<std::string> fil, bat;
};

void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out.size(), b.out.size());
  EXPECT_TRUE(a.out == b.out);
  ASSERT_TRUE(a.fil && b.fil && a.bat && b.bat);
  EXPECT_EQ(a.fil->size(), b.fil->size());
  EXPECT_TRUE(a.fil == b.fil);
  EXPECT_EQ(a.bat->size(), b.bat->size());
  EXPECT_TRUE(a.bat == b.bat);
}

TEST(Room, FileSizeLimitMetWhereASectorAtATimeMeetsIt) {
  const std::string source = source_of(3000);  // BENCH.fil some 4 MB
  for (rlim_t limit : {rlim_t{65'536 + 5}, rlim_t{1'000'037}, rlim_t{(3u << 20) + 700}}) {
    SCOPED_TRACE(limit);
    Outcome runs[2];
    for (int refused = 0; refused < 2; ++refused) {
      TempDir dir;
      dir.write("SHOP.clw", source);
      RunOptions options;
      options.args = {"SHOP"};
      options.file_size_limit = limit;
      options.binary = REFRAME_UNSANITIZED_BINARY;
      if (refused) options.env = {"REFRAME_NO_RESERVE=1"};
      RunResult r = run_reframe(dir.path(), options);
      runs[refused] = {r.status, r.out, dir.read("SHOP.fil"), dir.read("update_.bat")};
    }
    EXPECT_EQ(runs[0].status, 255);
    EXPECT_NE(runs[0].out.find("Disk full in module REFRAME"), std::string::npos);
    EXPECT_EQ(runs[0].fil->size(), limit);
    expect_same(runs[0], runs[1]);
  }
}

// The script run in a mount namespace of its own: a tmpfs of `size` bytes holds the outputs, and
// standard output too when `inside` is 1; the source stays outside, reached through a link.
const char* const tmpfs_script =
    "mnt=$1; src=$2; out=$3; bin=$4; inside=$5; size=$6; env=$7\n"
    "mount -t tmpfs -o size=$size tmpfs \"$mnt\" 2>/dev/null || exit 99\n"
    "ln -s \"$src\" \"$mnt/SHOP.clw\" && cd \"$mnt\" || exit 98\n"
    "if [ \"$inside\" = 1 ]; then so=\"$mnt/reframe.out\"; else so=\"$out/reframe.out\"; fi\n"
    "env $env \"$bin\" SHOP </dev/null >\"$so\" 2>/dev/null\n"
    "echo $? >\"$out/status\"\n"
    "for f in SHOP.fil update_.bat; do [ -e \"$f\" ] && cp \"$f\" \"$out/\"; done\n"
    "if [ \"$inside\" = 1 ]; then cp reframe.out \"$out/\"; fi\n"
    "cd / && umount \"$mnt\"\n";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Room reserved while the tmpfs has enough left beside it, then none: the disk fills where it
// fills a sector at a time, whether standard output shares it or not.
TEST(Room, SmallTmpfsFillsWhereASectorAtATimeFillsIt) {
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare(1)";
  TempDir dir;
  dir.write("SHOP.clw", source_of(14'000));  // some 20 MB, outside the tmpfs
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "standard output inside" : "standard output outside");
    Outcome runs[2];
    for (int refused = 0; refused < 2; ++refused) {
      TempDir out;
      TempDir mnt;
      RunOptions options;
      options.binary = "/usr/bin/unshare";
      options.args = {"-m",
                      "--propagation",
                      "private",
                      "/bin/sh",
                      "-c",
                      tmpfs_script,
                      "sh",
                      mnt.path(),
                      dir.file("SHOP.clw"),
                      out.path(),
                      REFRAME_UNSANITIZED_BINARY,
                      inside ? "1" : "0",
                      std::to_string(20 << 20),
                      refused ? "REFRAME_NO_RESERVE=1" : "REFRAME_NO_RESERVE=0"};
      RunResult r = run_reframe(dir.path(), options);
      if (r.status == 99) GTEST_SKIP() << "no tmpfs can be mounted here";
      ASSERT_EQ(r.status, 0) << r.out;
      runs[refused] = {std::stoi(read_all(out.file("status"))), read_all(out.file("reframe.out")),
                       out.read("SHOP.fil"), out.read("update_.bat")};
    }
    EXPECT_EQ(runs[0].status, 255);
    if (!inside) {
      EXPECT_NE(runs[0].out.find("Disk full in module REFRAME"), std::string::npos);
    }
    expect_same(runs[0], runs[1]);
  }
}

}  // namespace
}  // namespace reframe::testing
