/*
 * Checks which locale settings count as UTF-8 and which terminal kinds can be driven. Both tests
 * walk a table of inputs and expected answers, passing the values as arguments, so the environment
 * of the test process plays no part.
 */
#include "platform/posix.h"

#include <gtest/gtest.h>

namespace reframe::platform {
namespace {

TEST(TerminalStyle, LocaleCharacterSet) {
  // The row with an empty lc_all expects true: the empty value is passed over, and "de_DE.utf8"
  // decides before "C" is reached.
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", nullptr, nullptr, true},
      {nullptr, nullptr, "en_US.UTF-8", true},
      {"", "de_DE.utf8", "C", true},
      {nullptr, nullptr, "de_DE.UTF-8@euro", true},
      {"C", "en_US.UTF-8", "en_US.UTF-8", false},  // LC_ALL wins
      {nullptr, "POSIX", "en_US.UTF-8", false},
      {nullptr, nullptr, "de_DE@euro", false},
      {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {nullptr, nullptr, "en_US", false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so the later rows still run. A null prints as "-",
    // which tells it from an empty string.
    EXPECT_EQ(locale_is_utf8(c.lc_all, c.lc_ctype, c.lang), c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// A terminal that says it understands no control sequence is written to as a stream.
TEST(TerminalStyle, DrivableKinds) {
  struct Case {
    const char* term;
    bool drivable;
  } cases[] = {
      {"xterm-256color", true}, {"linux", true}, {"screen", true},
      {"dumb", false},          {"", false},     {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drivable_kind(c.term), c.drivable) << (c.term ? c.term : "-");
  }
}

}  // namespace
}  // namespace reframe::platform
