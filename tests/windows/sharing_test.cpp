// Files that another Windows program holds, and names matched whatever their case, against the
// Linux build on the same files: there another process holds an flock(2) lock where here a
// program holds the file with no sharing, and both refuse the run with error 70 and cut nothing.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run.h"
#include "windows/support/wine.h"

namespace reframe::testing {
namespace {

namespace fs = std::filesystem;

// A directory where a run would write over what two older runs left.
void fill(const TempDir& dir) {
  dir.write("SHOP.clw", example_source());
  dir.write("SHOP.fil", "older fil\r\n");
  dir.write("update_.bat", "older bat\r\n");
}

TEST(Sharing, AFileHeldByAnotherProgramIsError70AndNothingIsCut) {
  for (const char* held : {"SHOP.clw", "SHOP.fil", "update_.bat"}) {
    SCOPED_TRACE(held);
    RunOptions options;
    options.args = {"shop"};
    options.stderr_apart = true;
    TempDir windows_dir;
    fill(windows_dir);
    Outcome before = outcome_of(windows_dir.path(), {});
    Outcome windows;
    {
      HeldFile holder(windows_dir.file(held));
      windows = outcome_of(windows_dir.path(), run_windows(windows_dir.path(), options));
    }
    TempDir linux_dir;
    fill(linux_dir);
    int lock = open(linux_dir.file(held).c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    Outcome linux = outcome_of(linux_dir.path(), run_linux(linux_dir.path(), options));
    close(lock);
    EXPECT_EQ(windows, linux);
    EXPECT_EQ(windows.status, 255);
    EXPECT_NE(windows.out.find("\r\nPermission denied in module REFRAME"), std::string::npos)
        << windows.out;
    EXPECT_EQ(windows.files, before.files);
  }
}

// While a run goes on, others may read its source but not write it, and may read its outputs but
// neither write nor delete them; once it has ended, they may again. The run is held in the
// middle by its screen stream, a pipe that is read only once the others have tried.
TEST(Sharing, WhatARunLetsOthersDoWhileItGoesOn) {
  TempDir dir;
  std::string source = "Big                  FILE,DRIVER('Clarion'),PRE(B)\r\n";
  for (int i = 0; i < 8000; ++i)
    source += "Field" + std::to_string(i) + std::string(20, ' ') + "LONG\r\n";
  dir.write("BIG.clw", source + "\r\n");
  const std::string outputs[] = {dir.file("BIG.fil"), dir.file("update_.bat")};
  {
    StalledRun run(dir.path(), {"big"});
    ASSERT_TRUE(run.wait_stalled(60000));
    EXPECT_EQ(try_open("read", dir.file("BIG.clw")), "opened");
    EXPECT_EQ(try_open("write", dir.file("BIG.clw")), "refused 32");
    for (const std::string& output : outputs) {
      SCOPED_TRACE(output);
      EXPECT_EQ(try_open("read", output), "opened");
      EXPECT_EQ(try_open("write", output), "refused 32");
      EXPECT_EQ(try_open("delete", output), "refused 32");
    }
    EXPECT_EQ(run.finish(), 0);
  }
  for (const std::string& file : {dir.file("BIG.clw"), outputs[0], outputs[1]})
    EXPECT_EQ(try_open("write", file), "opened") << file;
}

// Once the holder has let go, the same run goes through.
TEST(Sharing, AFileLetGoIsWrittenAgain) {
  TempDir dir;
  fill(dir);
  RunOptions options;
  options.args = {"shop"};
  { HeldFile holder(dir.file("SHOP.fil")); }
  RunResult result = run_windows(dir.path(), options);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(dir.read("SHOP.fil"), "older fil\r\n");
}

// cmd.exe's redirections put a standard handle on a file the run opens: refused as on Linux,
// where the shell does the same, and nothing but the report in the file the shell opened. (The
// redirection comes first: cmd.exe leaves the blank before one at the end of the command tail.)
TEST(Sharing, StandardOutputOrErrorOnAnOutputIsRefused) {
  struct Case {
    std::string redirection;  // as cmd.exe takes it
    std::string out_on;       // the same for the Linux build
    bool appends;
    std::string err_on;
  };
  const Case cases[] = {
      {"> update_.bat", "update_.bat", false, ""},  {"> SHOP.fil", "SHOP.fil", false, ""},
      {"> shop.fil", "shop.fil", false, ""},        {">> SHOP.clw", "SHOP.clw", true, ""},
      {"2> update_.bat", "", false, "update_.bat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirection);
    TempDir windows_dir;
    TempDir linux_dir;
    for (const TempDir* dir : {&windows_dir, &linux_dir}) {
      fill(*dir);
      // The name in other letters, as the older output is named, opens that very file.
      if (c.out_on == "shop.fil") fs::rename(dir->file("SHOP.fil"), dir->file("shop.fil"));
    }
    RunOptions options;
    options.stderr_apart = true;
    write_batch(windows_dir.path(), "run.bat",
                {"@echo off", reframe_command(" " + c.redirection + " shop"), "exit %errorlevel%"});
    Outcome windows =
        outcome_of(windows_dir.path(), run_batch(windows_dir.path(), "run.bat", options));
    windows.files.erase("run.bat");
    options.args = {"shop"};
    options.stdout_on = c.out_on;
    options.stdout_appends = c.appends;
    options.stderr_on = c.err_on;
    Outcome linux = outcome_of(linux_dir.path(), run_linux(linux_dir.path(), options));
    EXPECT_EQ(windows, linux);
    EXPECT_EQ(windows.status, 255);
  }
}

TEST(Names, MatchedWhateverTheirCase) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
  };
  const std::string example = example_source();
  const Case cases[] = {
      {"a source in lower case", {{"shop.clw", example}}, {"shop"}},
      {"a source in mixed case", {{"Shop.CLW", example}}, {"SHOP"}},
      {"outputs in other cases",
       {{"SHOP.clw", example}, {"Shop.Fil", "x"}, {"UPDATE_.BAT", "y"}},
       {"shop"}},
      {"a directory in other case", {{"Work/shop.clw", example}}, {"work/SHOP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions options;
    options.args = c.args;
    options.stderr_apart = true;
    auto [windows, linux] = run_both(c.files, options);
    EXPECT_EQ(windows, linux);
    EXPECT_EQ(windows.status, 0) << windows.out;
  }
}

}  // namespace
}  // namespace reframe::testing
