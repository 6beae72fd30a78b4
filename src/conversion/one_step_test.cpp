// The label part's width, and the generated label counted on in place as a number written afresh
// would read.
#include "conversion/one_step.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/text_testing.h"

namespace reframe {
namespace {

std::string blanks(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

TEST(OneStep, LabelPartEndsAtTheLastNonBlankWithin24Columns) {
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {blanks(30) + "X", 0},
      {"CustomerNumberKey" + blanks(8) + "KEY", 17},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 24},
      {"A\t" + blanks(20), 2},  // a tab is no blank
      {blanks(23) + "B", 24},
  };
  for (const auto& [line, width] : cases)
    EXPECT_EQ(label_part_width(Text(line)), width) << line;
}

// Every number in turn, once round the 16 bits and on: each carry, each digit gained or lost, the
// wrap to -32768 and the way through 0 give the label a number written afresh gives it, and the
// body line the same bytes whether it is made in one copy or in new storage.
TEST(OneStep, RelabelsEveryNumberInTurn) {
  ConversionRun run;
  Telling quiet;
  // Kept stores, for the line and for its relabelled form, given back in turn.
  testing::keep_spare_stores(2);
  for (int n = 0; n <= 65536 + 12; ++n) {
    auto counter = static_cast<Int16>(1 + n);
    ASSERT_EQ(run.field_counter.next, counter);
    std::string label = "NewField_" + std::to_string(counter);
    label += blanks(24 - static_cast<int>(label.size()));
    // Now and then with no store kept, so that the line is made in new storage.
    if (n % 997 == 0) release_spare_text_stores();
    run.current_line = Text("ABCDEFGHIJKLMNOPQRSTUVWX L");
    relabel_field(run, quiet);
    ASSERT_EQ(run.current_line.view(), label + " L");
  }
  // Any number set from outside is written afresh.
  run.field_counter.next = 99;
  EXPECT_EQ(next_label(run.field_counter), "NewField_99" + blanks(13));
  run.field_counter.next = 41;
  EXPECT_EQ(next_label(run.field_counter), "NewField_41" + blanks(13));
  run.field_counter.next = 42;
  EXPECT_EQ(next_label(run.field_counter), "NewField_42" + blanks(13));
}

}  // namespace
}  // namespace reframe
