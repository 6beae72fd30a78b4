/*
 * Table-driven checks of two text rules: how a prompt reply is reduced to its one item, and how a
 * raw command tail is normalised. Each row pairs an input with the exact result.
 */
#include "console/prompt.h"

#include <gtest/gtest.h>

#include "console/tail.h"

namespace reframe {
namespace {

struct ItemCase {
  std::string_view line;
  std::optional<std::string> item;  // nullopt: "Redo from start"
};

TEST(ReplyItem, Rules) {
  const ItemCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"  x  ", "x"},
      {"\t\n x", "x"},
      {"x\t", "x\t"},  // only spaces are trimmed from the end
      {"a b", "a b"},
      {"a,b", std::nullopt},
      {",", std::nullopt},
      {"\"a,b\"", "a,b"},
      {"\" a b \"", " a b "},
      {"\"\"", ""},
      {"\"abc", "abc"},
      {"\"ab,c  ", "ab,c  "},
      {"a\"b", "a\"b"},
      {"\"a\"  \t", "a"},
      {"\"a\"b", std::nullopt},
      {"\"a\",", std::nullopt},
      {"\"a\" \"b\"", std::nullopt},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    // An empty item and nullopt are different results: a blank line is a valid empty reply, while
    // a lone comma is refused.
    EXPECT_EQ(reply_item(c.line), c.item);
  }
}

TEST(CommandTail, Normalised) {
  // The row with a zero byte gives its length, 5, because a view built from the bare literal would
  // stop at "ab".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"    ", ""},
      {"  abc def  ", "ABC DEF  "},
      {"\tshop", "\tSHOP"},
      {"  \t", "\t"},
      {"ab\rcd", "AB"},
      {std::string_view("ab\0cd", 5), "AB"},
      {"  \r x", ""},
      {"d:\\src\\Shop.1\xe4z", "D:\\SRC\\SHOP.1\xe4Z"},
  };
  for (auto [raw, tail] : cases) {
    SCOPED_TRACE(std::string(raw));
    EXPECT_EQ(normalised_tail(raw), tail);
  }
}

}  // namespace
}  // namespace reframe
