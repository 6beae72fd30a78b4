// The line path asks for no storage of its own: a whole run, in this process on the fake platform
// with both standard handles redirected, makes as many allocations for a source of many blocks as
// for one of a few, while every line is read, edited, echoed and written to SHOP.fil.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "console/console.h"
#include "conversion/conversion.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "platform/platform.h"
#include "program/ends.h"
#include "support/allocation_hook.h"
#include "support/in_process.h"
#include "support/run.h"

namespace {

using reframe::testing::no_controlling_terminal;
using reframe::testing::no_terminal;
using reframe::testing::start_and_run;
}  // namespace

namespace reframe {
namespace {

using testing::TempDir;

std::string padded(const std::string& label, std::size_t column, const std::string& rest) {
  return label + std::string(column - label.size(), ' ') + rest;
}

// Blocks of every kind of line the conversion meets: a head with its entry, lines relabelled and
// kept as they are, a line with "::" dropped, trailing blanks, and blank lines between blocks.
std::string source_of(int blocks) {
  std::string s = "  PROGRAM\r\n  MAP\r\n  END\r\n\r\n";
  for (int b = 0; b < blocks; ++b) {
    std::string name = "File" + std::to_string(b);
    s += padded(name, 21, "FILE,DRIVER('Clarion'),PRE(F" + std::to_string(b) + "),THREAD") + "\r\n";
    s += padded("NumberKey", 25, "KEY(F:Number),NOCASE  ") + "\r\n";
    s += padded("Record", 25, "RECORD,PRE()") + "\r\n";
    s += padded("ShippingAddressLine1", 28, "STRING(40)") + "\r\n";
    s += padded("Remark::Old", 28, "STRING(10)") + "\r\n";
    s += padded("Qty", 28, "LONG   ") + "\r\n";
    s += std::string(25, ' ') + "END\r\n";
    s += std::string(21, ' ') + "END\r\n\r\n   \r\n";
  }
  return s;
}

long standard_output_bytes = 0;
long to_standard_output(int fd, const void* bytes, unsigned long count) {
  if (fd == 1) {
    standard_output_bytes += static_cast<long>(count);
    return static_cast<long>(count);
  }
  return platform::real_calls().write_file(fd, bytes, count);
}

struct Counted {
  int status = -1;
  long allocations = 0;
  long echoed = 0;
  std::size_t converted = 0;  // bytes of SHOP.fil
};

Counted run_counted(int blocks) {
  TempDir dir;
  dir.write("SHOP.clw", source_of(blocks));
  char previous[PATH_MAX];
  EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
  EXPECT_EQ(chdir(dir.path().c_str()), 0);
  Counted c;
  {
    // The real calls but for the standard handles; nothing is recorded, which would take storage.
    platform::Calls calls = platform::real_calls();
    calls.write_file = to_standard_output;
    calls.is_terminal = no_terminal;
    calls.open_controlling_terminal = no_controlling_terminal;
    platform::use_calls(calls);
    reset_run_state();
    standard_output_bytes = 0;
    char program[] = "reframe";
    char base[] = "shop";
    char* argv[] = {program, base, nullptr};
    long before = testing::allocations;
    c.status = run_to_the_end(start_and_run, 2, argv);
    c.allocations = testing::allocations - before;
    c.echoed = standard_output_bytes;
    platform::restore_real_calls();
  }
  c.converted = dir.read("SHOP.fil").value_or("").size();
  EXPECT_EQ(chdir(previous), 0);
  return c;
}

TEST(LinePath, AllocatesNothingForEachLine) {
  run_counted(4);  // what is made once for every run, such as the fixed texts, is made here
  Counted few = run_counted(40);
  Counted many = run_counted(2000);
  ASSERT_EQ(few.status, 0);
  ASSERT_EQ(many.status, 0);
  // The runs did their work: every block was echoed and written.
  EXPECT_GT(many.echoed, 40 * few.echoed);
  EXPECT_GT(many.converted, 40 * few.converted);
  EXPECT_EQ(many.allocations, few.allocations);
}

}  // namespace
}  // namespace reframe
