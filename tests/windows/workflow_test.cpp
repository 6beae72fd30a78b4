// The workflow's last step on Windows: update_.bat as reframe.exe writes it, run by cmd.exe with
// a stand-in for cfil beside it, calls cfil once for each converted file, on the branch that
// fits: the data file there, or not yet there (I=).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"
#include "windows/support/wine.h"

namespace reframe::testing {
namespace {

namespace fs = std::filesystem;

TEST(Workflow, UpdateScriptCallsCfilForEachFile) {
  struct Case {
    const char* what;
    std::string source;  // where the example lies
    std::vector<std::string> args;
    std::string input;
    std::string fil;  // the name of NAME.fil in the script
  };
  const Case cases[] = {
      {"a name on the command line", "SHOP.clw", {"shop"}, "", "SHOP.fil"},
      {"a reply at the prompt", "shop.clw", {}, "shop\r", "shop.fil"},
      {"a name with a directory", "work/SHOP.clw", {"work/shop"}, "", "WORK\\SHOP.fil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write(c.source, example_source());
    dir.write("Customer.dat", "");  // the only data file there already
    RunOptions options;
    options.args = c.args;
    options.stdin_bytes = c.input;
    RunResult converted = run_windows(dir.path(), options);
    ASSERT_EQ(converted.status, 0) << converted.out;
    fs::copy_file(std::string(REFRAME_WINDOWS_HELPERS) + "/cfil.exe", dir.file("cfil.exe"));
    RunResult script = run_batch(dir.path(), "update_.bat");
    EXPECT_EQ(script.status, 0) << script.out;
    EXPECT_EQ(script.out, crlf_lines({"Processing file Customer  Please wait...",
                                      "Processing file Supplier  Please wait...",
                                      "Processing file Orders  Please wait..."}));
    EXPECT_EQ(dir.read("cfil.log"), "[" + c.fil + "][Customer][/v]\n" +          //
                                        "[" + c.fil + "][Supplier][I=][/v]\n" +  //
                                        "[" + c.fil + "][Orders][I=][/v]\n");
  }
}

}  // namespace
}  // namespace reframe::testing
