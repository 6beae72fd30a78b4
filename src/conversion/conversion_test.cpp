// The two pure text edits of a block, on a run record of their own, made in one copy into a
// store kept for reuse and, where none has room, in new storage.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "conversion/conversion.h"
#include "conversion/one_step.h"
#include "support/text_testing.h"

namespace reframe {
namespace {

std::string blanks(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

struct RelabelCase {
  std::string line;
  Int16 counter;
  std::string expected;
};

TEST(RelabelField, ReplacesTheLabelPartByANumberedLabelOfTheSameWidth) {
  const RelabelCase cases[] = {
      // The label part ends at the last non-blank within 24 columns; the rest keeps its column.
      {"CustomerNumberKey" + blanks(8) + "KEY(CUS:Number),NOCASE,OPT", 1,
       "NewField_1" + blanks(15) + "KEY(CUS:Number),NOCASE,OPT"},
      {"ShippingAddressLine1" + blanks(8) + "STRING(40)", 2,
       "NewField_2" + blanks(18) + "STRING(40)"},
      // A label reaching past column 24 keeps what lies beyond.
      {"ShippingAddressLine1Extra" + blanks(3) + "STRING(40)", 5,
       "NewField_5" + blanks(14) + "a" + blanks(3) + "STRING(40)"},
      // A statement starting within 24 columns loses its start.
      {"CustomerNumberKey KEY(CUS:Number)", 1, "NewField_1" + blanks(14) + "S:Number)"},
      // Exactly 13 characters: the new label alone, its padding kept.
      {blanks(10) + "END", 1, "NewField_1" + blanks(3)},
      // A number too long for the width is cut.
      {"ABCDEFGHIJKLM" + blanks(12) + "NEXT", 10000, "NewField_1000" + blanks(12) + "NEXT"},
      {"ABCDEFGHIJKLM" + blanks(12) + "NEXT", 1000, "NewField_1000" + blanks(12) + "NEXT"},
      // Whatever non-blank lies within 24 columns belongs to the label part.
      {"ABCDEFGHIJKLM NEXT", 10000, "NewField_10000" + blanks(4)},
      {"ABCDEFGHIJKLMNOPQRSTUVWX L", 32767, "NewField_32767" + blanks(10) + " L"},
      // Negative numbers keep their sign.
      {"ABCDEFGHIJKLMNOPQRSTUVWX LONG", -32768, "NewField_-32768" + blanks(9) + " LONG"},
      // A tab is no blank: it belongs to the label part.
      {"A\tBCDEFGHIJKL\t" + blanks(12) + "X", 3, "NewField_3" + blanks(4) + blanks(12) + "X"},
  };
  // In new storage when no store is kept for reuse, in one copy where one has room: the same
  // run after.
  for (bool kept_store : {false, true}) {
    for (const auto& c : cases) {
      ConversionRun run;
      Telling quiet;
      run.current_line = Text(c.line);
      run.field_counter.next = c.counter;
      release_spare_text_stores();
      if (kept_store) testing::keep_spare_store();
      relabel_field(run, quiet);
      EXPECT_EQ(run.current_line.view(), c.expected) << c.line;
      EXPECT_EQ(run.field_counter.next, static_cast<Int16>(c.counter + 1)) << c.line;
    }
  }
}

TEST(RelabelField, CounterRunsOnAndWrapsAt16Bits) {
  ConversionRun run;
  Telling quiet;
  run.field_counter.next = 32767;
  run.current_line = Text("ABCDEFGHIJKLMNOPQRSTUVWX L");
  relabel_field(run, quiet);
  EXPECT_EQ(run.current_line.view(), "NewField_32767" + blanks(10) + " L");
  EXPECT_EQ(run.field_counter.next, -32768);
  run.current_line = Text("ABCDEFGHIJKLMNOPQRSTUVWX L");
  relabel_field(run, quiet);
  EXPECT_EQ(run.current_line.view(), "NewField_-32768" + blanks(9) + " L");
  EXPECT_EQ(run.field_counter.next, -32767);
}

struct RemoveCase {
  std::string line;
  std::string pattern;
  bool found;
  std::string expected;
};

TEST(WithoutFirst, CutsOnlyTheFirstOccurrence) {
  const RemoveCase cases[] = {
      {"Customer             FILE,DRIVER('Clarion'),PRE(CUS)", ",DRIVER('Clarion')", true,
       "Customer             FILE,PRE(CUS)"},
      {"X FILE,THREAD,PRE(X),THREAD", ",THREAD", true, "X FILE,PRE(X),THREAD"},
      {"X FILE,DRIVER('CLARION')", ",DRIVER('Clarion')", false, "X FILE,DRIVER('CLARION')"},
      {"", ",THREAD", false, ""},
      {",THREAD", ",THREAD", true, ""},
      {"ab,THREAD", ",THREAD", true, "ab"},
      {"abc", "", true, "abc"},
      {"Customer             FILE,DRIVER('Clarion'),PRE(CUS),THREAD", ",PRE(CUS)", true,
       "Customer             FILE,DRIVER('Clarion'),THREAD"},
  };
  // In new storage when no store is kept for reuse, in one copy where one has room.
  for (bool kept_store : {false, true}) {
    for (const auto& c : cases) {
      Text line(c.line);
      release_spare_text_stores();
      if (kept_store) testing::keep_spare_store();
      std::optional<Text> cut = without_first(line, Text(c.pattern));
      ASSERT_EQ(cut.has_value(), c.found) << c.line;
      EXPECT_EQ(cut.value_or(line).view(), c.expected) << c.line;
      EXPECT_EQ(line.view(), c.line);
    }
  }
}

// What an onlooker is told of a head the run does not convert: the name of its structure and the
// driver it declares, as the line writes them.
TEST(FactsOfHead, NameTheStructureAndItsDriver) {
  struct Case {
    std::string line;
    HeadKind kind;
    std::string label;
    std::string driver;
  };
  const Case cases[] = {
      {"Orders FILE,DRIVER('TopSpeed'),PRE(ORD)", HeadKind::other_driver, "Orders",
       "DRIVER('TopSpeed')"},
      {"  Orders\tFILE,DRIVER('clarion'),PRE(ORD)", HeadKind::clarion_in_any_case, "Orders",
       "DRIVER('clarion')"},
      {"FILE,DRIVER('Clarion')", HeadKind::clarion_in_any_case, "", "DRIVER('Clarion')"},
      {"Orders FILE,DRIVER('TopSpeed'", HeadKind::other_driver, "Orders", "DRIVER('TopSpeed'"},
      {"Orders GROUP,PRE(ORD)", HeadKind::no_driver, "Orders", ""},
      {"", HeadKind::no_driver, "", ""},
  };
  for (const auto& c : cases) {
    HeadFacts facts = facts_of_head(c.line);
    EXPECT_EQ(facts.kind, c.kind) << c.line;
    EXPECT_EQ(facts.label, c.label) << c.line;
    EXPECT_EQ(facts.driver, c.driver) << c.line;
  }
}

// The entry's checks in their order: the first that fails is the one told.
TEST(RefusalOfEntry, TellsTheFirstCheckThatFails) {
  EXPECT_EQ(refusal_of_entry("", "SHOP").kind, RefusalKind::no_label);
  Refusal byte = refusal_of_entry("Or|d", "SHOP");
  EXPECT_EQ(byte.kind, RefusalKind::label_byte);
  EXPECT_EQ(byte.at, 2u);
  Refusal device = refusal_of_entry("a:nul.x", "SHOP");
  EXPECT_EQ(device.kind, RefusalKind::device);
  EXPECT_EQ(device.device, "NUL");
  EXPECT_EQ(refusal_of_entry("Orders", "SH&P").kind, RefusalKind::base_name_byte);
  Refusal longest = refusal_of_entry(std::string(4100, 'L'), "SHOP");
  EXPECT_EQ(longest.kind, RefusalKind::line_too_long);
  EXPECT_EQ(longest.longest_line, longest_entry_line(4100, 4));
  EXPECT_EQ(refusal_of_entry("Orders", "SHOP").kind, RefusalKind::none);
}

}  // namespace
}  // namespace reframe
