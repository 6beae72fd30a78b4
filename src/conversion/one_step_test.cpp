// The one steps decline where a kept store lacks the room or the edits copy nothing anyway, and
// count the kept label on as a number written afresh would read.
#include "conversion/one_step.h"

#include <gtest/gtest.h>

#include <string>

namespace reframe {
namespace {

std::string blanks(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

TEST(OneStep, RelabelsOnlyWhereAKeptStoreHasRoom) {
  ConversionRun run;
  const std::string line = "ShippingAddressLine1" + blanks(8) + "STRING(40)" + std::string(60, 'Z');
  run.current_line = Text(line);
  release_spare_text_stores();
  EXPECT_FALSE(relabel_in_one_step(run));
  Text(std::string(64, 'x'));  // kept, but too small for the line
  EXPECT_FALSE(relabel_in_one_step(run));
  EXPECT_EQ(run.current_line.view(), line);
  EXPECT_EQ(run.field_counter, 1);
  Text(std::string(line.size(), 'x'));
  EXPECT_TRUE(relabel_in_one_step(run));
  EXPECT_EQ(run.current_line.view(), "NewField_1" + blanks(18) + line.substr(28));
  EXPECT_EQ(run.field_counter, 2);
}

// Every number in turn, once round the 16 bits and on: each carry, each digit gained or lost, the
// wrap to -32768 and the way through 0 give the label a number written afresh gives it.
TEST(OneStep, RelabelsEveryNumberInTurn) {
  ConversionRun run;
  {
    // Kept stores, for the line and for its relabelled form, given back in turn.
    Text kept[] = {Text(std::string(64, 'x')), Text(std::string(64, 'y'))};
  }
  for (int n = 0; n <= 65536 + 12; ++n) {
    auto counter = static_cast<Int16>(1 + n);
    run.current_line = Text("ABCDEFGHIJKLMNOPQRSTUVWX L");
    ASSERT_EQ(run.field_counter, counter);
    ASSERT_TRUE(relabel_in_one_step(run));
    std::string label = "NewField_" + std::to_string(counter);
    ASSERT_EQ(run.current_line.view(), label + blanks(24 - static_cast<int>(label.size())) + " L");
  }
}

TEST(OneStep, CutsOnlyInsideTheLineAndWhereAKeptStoreHasRoom) {
  ConversionRun run;
  run.current_line = Text("Customer             FILE,DRIVER('Clarion'),PRE(CUS),THREAD");
  run.remove_pattern = Text(",PRE(CUS)");
  run.match_position = 44;
  release_spare_text_stores();
  EXPECT_FALSE(cut_in_one_step(run));
  Text(std::string(64, 'x'));
  EXPECT_TRUE(cut_in_one_step(run));
  EXPECT_TRUE(run.pattern_found);
  EXPECT_EQ(run.current_line.view(), "Customer             FILE,DRIVER('Clarion'),THREAD");
  // At either end the edits take a part of the line, which needs no copy.
  run.remove_pattern = Text(",THREAD");
  run.match_position = 44;
  Text(std::string(64, 'x'));
  EXPECT_FALSE(cut_in_one_step(run));
  run.remove_pattern = Text("Customer");
  run.match_position = 1;
  EXPECT_FALSE(cut_in_one_step(run));
}

}  // namespace
}  // namespace reframe
