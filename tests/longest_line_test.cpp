// The longest line a source may hold, 32,766 bytes, on the real binary, in a source read with
// CR LF line ends (its first block holds a CR, or no LF at all). An LF is part of a line there,
// and so is a CR right after an LF: when either is the byte that would make the line 32,767
// bytes long, the read fails with error 5 instead.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/run.h"

namespace reframe::testing {
namespace {

std::string xs(std::size_t n) {
  return std::string(n, 'x');
}

TEST(LongestLine, TheByteAfter32766IsAnLfOrACrAfterAnLf) {
  struct Case {
    const char* what;
    std::string line;  // the line and what follows it
    bool fits;
  };
  const Case cases[] = {
      {"an LF after 32,766 bytes, the last byte", xs(32766) + "\n", false},
      {"a CR after an LF that is byte 32,766", xs(32765) + "\n\r\r\n", false},
      {"32,766 bytes, then the line end", xs(32766) + "\r\n", true},
      {"32,766 bytes ending in LF and CR, then the line end", xs(32764) + "\n\r\r\n", true},
  };
  // Before the line: a first line whose CR is in the first block, or nothing, so that the
  // first block holds the line's own bytes and no LF.
  for (const std::string before : {"a\r\n", ""}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (before.empty() ? ", at the start" : ", after a line"));
      TempDir dir;
      dir.write("LONG.clw", before + c.line);
      RunOptions options;
      options.args = {"long"};
      RunResult r = run_reframe(dir.path(), options);
      const std::string dots = before.empty() ? "" : ".";
      if (c.fits) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, dots + ".\r\n");
      } else {
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(std::regex_match(
            r.out, std::regex(dots + "\r\nIllegal function call in module REFRAME  at address "
                                     "[0-9A-F]{4}:[0-9A-F]{4}\r\n")))
            << r.out;
      }
      EXPECT_EQ(dir.read("LONG.fil"), "");
    }
  }
}

}  // namespace
}  // namespace reframe::testing
