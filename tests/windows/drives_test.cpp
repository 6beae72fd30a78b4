// Drive letters on Windows: a name on the current drive, one on a drive that is not there, and one
// on a second drive, which has a current directory of its own. The Linux build, which has no
// drives, gives the bytes to compare with: the same source converted without the drive, and its
// refusal of any drive for the one that is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run.h"
#include "windows/support/wine.h"

namespace reframe::testing {
namespace {

namespace fs = std::filesystem;

// update_.bat as the Linux build wrote it for the base name SHOP, with `base` in its place.
std::string script_for(std::string script, const std::string& base) {
  for (std::size_t at = 0; (at = script.find(" SHOP.fil ", at)) != std::string::npos;) {
    script.replace(at + 1, 4, base);
    at += base.size();
  }
  return script;
}

// The Linux build on the example, with SHOP as the base name.
Outcome linux_run_on_the_example() {
  TempDir dir;
  dir.write("SHOP.clw", example_source());
  RunOptions options;
  options.args = {"shop"};
  options.stderr_apart = true;
  return outcome_of(dir.path(), run_linux(dir.path(), options));
}

TEST(Drives, TheCurrentDriveNamed) {
  const Outcome linux = linux_run_on_the_example();
  TempDir dir;
  dir.write("SHOP.clw", example_source());
  RunOptions options;
  options.args = {"z:shop"};
  options.stderr_apart = true;
  Outcome windows = outcome_of(dir.path(), run_windows(dir.path(), options));
  Outcome expected = linux;
  expected.files["update_.bat"] = script_for(linux.files.at("update_.bat"), "Z:SHOP");
  EXPECT_EQ(windows, expected);
}

TEST(Drives, ADriveThatIsNotThereIsError68) {
  std::string letter;
  for (char c : std::string("QRSTUVWX")) {
    if (!fs::exists(fs::symlink_status(wine_prefix() + "/dosdevices/" +
                                       static_cast<char>(c - 'A' + 'a') + ":"))) {
      letter = std::string(1, c);
      break;
    }
  }
  ASSERT_FALSE(letter.empty()) << "every drive from Q: to X: is there";
  TempDir windows_dir;
  TempDir linux_dir;
  windows_dir.write("SHOP.clw", example_source());
  linux_dir.write("SHOP.clw", example_source());
  RunOptions options;
  options.args = {letter + ":shop"};
  options.stderr_apart = true;
  Outcome windows = outcome_of(windows_dir.path(), run_windows(windows_dir.path(), options));
  Outcome linux = outcome_of(linux_dir.path(), run_linux(linux_dir.path(), options));
  EXPECT_EQ(windows, linux);
  EXPECT_EQ(windows.status, 255);
  EXPECT_NE(windows.out.find("\r\nDevice unavailable in module REFRAME"), std::string::npos)
      << windows.out;
}

// cmd.exe keeps a current directory for each drive: `cd /d` on Y: and back to Z: leaves Y:'s.
// A name on Y: without a directory lies in Y:'s current directory; update_.bat in the current
// one of the current drive, Z:.
TEST(Drives, ASecondDriveWithItsOwnCurrentDirectory) {
  const Outcome linux = linux_run_on_the_example();
  TempDir dir;
  dir.write("second/work/SHOP.clw", example_source());
  dir.write("first/.keep", "");
  WineDrive drive('Y', dir.file("second"));
  write_batch(dir.file("first"), "run.bat",
              {"@echo off", "cd /d Y:\\work", "cd /d " + windows_name(dir.file("first")),
               reframe_command(" y:shop"), "exit %errorlevel%"});
  RunResult result = run_batch(dir.file("first"), "run.bat");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out, linux.out);
  EXPECT_EQ(dir.read("second/work/SHOP.fil"), linux.files.at("SHOP.fil"));
  EXPECT_EQ(dir.read("first/update_.bat"), script_for(linux.files.at("update_.bat"), "Y:SHOP"));
  EXPECT_FALSE(dir.read("second/SHOP.fil"));
  EXPECT_FALSE(dir.read("first/SHOP.fil"));
}

}  // namespace
}  // namespace reframe::testing
