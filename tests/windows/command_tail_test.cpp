// The command tail as cmd.exe hands it over, run from a batch file: Wine builds the command line
// of a program started from Linux out of its arguments, and puts quotes round one that is empty
// or holds a blank, so only cmd.exe passes a tail as it was typed. Each tail is compared with the
// Linux build given arguments that join into the same tail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"
#include "windows/support/wine.h"

namespace reframe::testing {
namespace {

TEST(CommandTail, AsTypedInABatchFile) {
  struct Case {
    std::string tail;                     // what follows the program's name in the batch file
    std::vector<std::string> linux_args;  // joined with blanks, the same tail
    std::string input = "";
  };
  const Case cases[] = {
      {" shop", {"shop"}},
      {"  shop", {"shop"}},         // two blanks before the name: both are dropped
      {"\tshop", {"\tshop"}},       // a tab is not a blank
      {" \"shop\"", {"\"shop\""}},  // the quotes are part of the name
      {" \"sh op\"", {"\"sh", "op\""}},
      {" sh op", {"sh", "op"}},
      {" shop  ", {"shop"}},  // the blanks at the end go, as the one before a redirection
      {" work\\shop", {"work\\shop"}},
      {"", {}, "shop\r"},     // no tail: the prompt
      {"   ", {}, "shop\r"},  // blanks alone: the prompt too
      {" --help", {"--help"}},
      {"  --version", {"--version"}},
      {" --check  shop", {"--check", "shop"}},
      {" -- shop", {"--", "shop"}},
      {" --Help", {"--Help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.tail + "]");
    TempDir windows_dir;
    TempDir linux_dir;
    for (const TempDir* dir : {&windows_dir, &linux_dir}) {
      dir->write("SHOP.clw", example_source());
      dir->write("work/SHOP.clw", example_source());
    }
    RunOptions options;
    options.stdin_bytes = c.input;
    options.stderr_apart = true;
    write_batch(windows_dir.path(), "run.bat",
                {"@echo off", reframe_command(c.tail), "exit %errorlevel%"});
    Outcome windows =
        outcome_of(windows_dir.path(), run_batch(windows_dir.path(), "run.bat", options));
    windows.files.erase("run.bat");
    options.args = c.linux_args;
    Outcome linux = outcome_of(linux_dir.path(), run_linux(linux_dir.path(), options));
    EXPECT_EQ(windows, linux);
  }
}

}  // namespace
}  // namespace reframe::testing
