// The prompt with standard input and output both redirected: every byte of the stream, the reply
// as the open that follows it sees it, and the two ways the prompt ends the program.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/run.h"

namespace reframe::testing {
namespace {

const std::string prompt = "Enter filename (No Extension) ? ";

// The stream holds `typed`, then the report of an ordinary error with its place on a line of
// its own.
void expect_report(const std::string& out, const std::string& typed, const std::string& message) {
  ASSERT_EQ(out.substr(0, typed.size()), typed) << out;
  std::regex report("\r\n" + message +
                    " in module REFRAME  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  EXPECT_TRUE(std::regex_match(out.substr(typed.size()), report)) << out;
}

// The stream up to the reply's line end, then the end of a run on an empty x.clw: no dots, one
// empty line.
std::string converted_x(const std::string& typed) {
  return typed + "\r\n\r\n";
}

RunResult run_with_input(const TempDir& dir, const std::string& input) {
  RunOptions options;
  options.stdin_bytes = input;
  return run_reframe(dir.path(), options);
}

struct ReplyCase {
  const char* what;
  std::string input;
  std::string stream = {};  // for a run that converts x.clw; empty when `error` is given
  std::string error = {};   // the report that the open of the reply gives
  std::string typed = {};   // the stream before that report
};

TEST(RedirectedPrompt, Replies) {
  const std::string redo = "\r\n\r\nRedo from start\r\n" + prompt;
  const std::string blanks254(254, ' ');
  const ReplyCase cases[] = {
      {"empty reply", "\r", "", "Bad file name", prompt + "\r\n"},
      {"blanks around x", "  x  \r", converted_x(prompt + "  x  ")},
      {"a,b asks again", "a,b\rx\r", converted_x(prompt + "a,b" + redo + "x")},
      {"quoted a,b is one item", "\"a,b\"\r", "", "Bad file name", prompt + "\"a,b\"\r\n"},
      {"an open quote runs to the end", "\"x\r", converted_x(prompt + "\"x")},
      {"a quote inside an unquoted item stays", "x\"y\r", "", "Bad file name", prompt + "x\"y\r\n"},
      {"a quoted item followed by text asks again", "\"x\"y\rx\r",
       converted_x(prompt + "\"x\"y" + redo + "x")},
      {"quoted item with blanks after it", "  \"x\"  \r", converted_x(prompt + "  \"x\"  ")},
      {"the 256th character is refused with a beep", "x" + blanks254 + "yz\r",
       converted_x(prompt + "\a\ax" + blanks254)},
      {"lines ended by byte 10 alone never end the reply", "x\nx\n", "", "Input past end of file",
       prompt},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("x.clw", "");
    RunResult r = run_with_input(dir, c.input);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, c.stream);
      EXPECT_EQ(dir.read("x.fil"), "");
    } else {
      EXPECT_EQ(r.status, 255);
      expect_report(r.out, c.typed, c.error);
      EXPECT_FALSE(dir.read("x.fil").has_value());
    }
  }
}

TEST(RedirectedPrompt, BreakKeyEndsWithStatus0) {
  TempDir dir;
  dir.write("x.clw", "");
  RunResult r = run_with_input(dir, "x\x07y\x03x\r");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, prompt + "\a*Break*");
  EXPECT_FALSE(dir.read("x.fil").has_value());
  EXPECT_FALSE(dir.read("update_.bat").has_value());
}

TEST(RedirectedPrompt, EndOfInputIsError62) {
  for (std::string input : {"", "abc"}) {
    SCOPED_TRACE(input);
    TempDir dir;
    RunResult r = run_with_input(dir, input);
    EXPECT_EQ(r.status, 255);
    expect_report(r.out, prompt, "Input past end of file");
  }
}

}  // namespace
}  // namespace reframe::testing
