// reframe.exe under Wine against the Linux build of the same sources, on the same files, command
// line and input: the status, the screen stream, the error reports with their addresses, the
// --check report, the options' answers and every byte of every file they leave must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"
#include "windows/support/wine.h"

namespace reframe::testing {
namespace {

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // what the directory holds first
  std::vector<std::string> args;
  std::string input = "";
};

const std::string head = "Customer             FILE,DRIVER('Clarion'),PRE(CUS),THREAD";

TEST(SameBytes, AsTheLinuxBuildGivesThem) {
  const std::string example = example_source();
  const Case cases[] = {
      {"the example", {{"SHOP.clw", example}}, {"shop"}},
      {"the example from the prompt", {{"SHOP.clw", example}}, {}, "shop\r"},
      {"a reply in lower case", {{"shop.clw", example}}, {}, "shop\r"},
      {"a directory in the name", {{"work/SHOP.clw", example}}, {"work/shop"}},
      {"a backslash in the name", {{"work/SHOP.clw", example}}, {"work\\shop"}},
      {"older outputs", {{"SHOP.clw", example}, {"SHOP.fil", "x"}, {"update_.bat", "y"}}, {"shop"}},
      {"Unix line ends",
       {{"SHOP.clw", "  PROGRAM\n" + head + "\n\nNext FILE,DRIVER('X')\n"}},
       {"shop"}},
      {"an empty source", {{"SHOP.clw", ""}}, {"shop"}},
      {"bytes of every value",
       {{"SHOP.clw", head + "\r\n" + std::string("\x01\x1b[2J\x7f\xb3\xdb", 7) + "\r\n\r\n"}},
       {"shop"}},
      {"a short line in a block", {{"SHOP.clw", head + "\r\n   END\r\n"}}, {"shop"}},
      {"a source that is not there", {}, {"nosuch"}},
      {"a directory that is not there", {}, {"nodir/shop"}},
      {"a last part too long", {}, {"longername"}},
      {"a dot in the last part", {}, {"sh.op"}},
      {"a blank in the name", {{"SH OP.clw", example}}, {"sh", "op"}},
      {"a label the script cannot carry",
       {{"SHOP.clw", "X>Y FILE,DRIVER('Clarion')\r\n"}},
       {"shop"}},
      {"input past its end", {{"SHOP.clw", example}}, {}, "shop"},
      {"a reply with a comma", {{"SHOP.clw", example}}, {}, "a,b\r\"shop\"\r"},
      {"the source a directory", {{"SHOP.clw/x", ""}}, {"shop"}},
      {"--check", {{"SHOP.clw", example}}, {"--check", "shop"}},
      {"--check with an error", {{"SHOP.clw", head + "\r\n   END\r\n"}}, {"--check", "shop"}},
      {"--check without a name", {}, {"--check"}},
      {"--check on a source that is not there", {}, {"--check", "nosuch"}},
      {"--check in a directory that is not there", {}, {"--check", "nodir/shop"}},
      {"--check on a directory", {{"FOLDER.clw/x", "x"}}, {"--check", "folder"}},
      {"--check on a name too long", {}, {"--check", "toolongname"}},
      {"--help", {}, {"--help"}},
      {"--version", {}, {"--version"}},
      {"an unknown option", {}, {"--frobnicate"}},
      {"-- before a name", {{"--OLD.clw", example}}, {"--", "--old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.args = c.args;
    options.stdin_bytes = c.input;
    options.stderr_apart = true;
    BothBuilds runs = run_both(c.files, options);
    EXPECT_EQ(runs.windows, runs.linux);
  }
}

// With standard output on a file, the stream is the same and goes through no translation.
TEST(SameBytes, ScreenStreamOnAFile) {
  RunOptions options;
  options.args = {"shop"};
  options.stdout_to_file = true;
  auto [windows, linux] = run_both({{"SHOP.clw", example_source()}}, options);
  EXPECT_EQ(windows, linux);
  EXPECT_NE(windows.out.find("\r\n"), std::string::npos);
  EXPECT_EQ(windows.out.find("\r\r"), std::string::npos);
}

}  // namespace
}  // namespace reframe::testing
