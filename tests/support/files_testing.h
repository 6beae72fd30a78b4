// Helpers shared by the tests of files/: a fresh current directory, and the error a call raised.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "errors/raise.h"
#include "files/channel.h"
#include "support/error_of.h"
#include "support/run.h"

namespace reframe::testing {

/// Every test starts in an empty temporary directory with no channel open, and leaves the
/// channels and the run's state as a fresh run finds them.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[PATH_MAX];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    previous_ = buffer;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    cwd = buffer;
  }
  void TearDown() override {
    reset_channels();
    reset_run_state();
    EXPECT_EQ(chdir(previous_.c_str()), 0);
  }

  TempDir dir;
  std::string cwd;  // as the platform names it

 private:
  std::string previous_;
};

}  // namespace reframe::testing
