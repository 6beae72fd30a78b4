#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "errors/raise.h"
#include "support/allocation_hook.h"
#include "text/builder.h"
#include "text/store.h"

// The tests of the store pool (store.h) and of the builder (builder.h) are here too: the allocation
// hook that starves them can be in one file of the program only.
//
// While testing::fail_allocations is set, every allocation fails: the operations that must build
// storage meet error 14, and the ones that copy nothing go on working.
namespace reframe {
namespace {

using namespace std::string_literals;

Text t(const std::string& bytes) {
  return Text(bytes);
}
std::string bytes(const Text& text) {
  return std::string(text.view());
}
std::string num(int n) {
  return std::to_string(n);
}
std::string truth(bool b) {
  return b ? "true" : "false";
}

// The operation's result as bytes or a number, or "error N" when it raised one.
std::string outcome(const std::function<std::string()>& op, bool starved = false) {
  reset_run_state();
  // The stores kept for reuse would spare a starved operation its allocation.
  if (starved) release_spare_text_stores();
  testing::fail_allocations = starved;
  std::string result;
  try {
    result = op();
    testing::fail_allocations = false;
  } catch (const ProgramEnd& end) {
    testing::fail_allocations = false;
    EXPECT_EQ(end.kind, EndKind::error);
    EXPECT_EQ(pending_error().cls, ErrorClass::ordinary);
    result = "error " + num(pending_error().number);
  }
  reset_run_state();
  return result;
}

struct Case {
  const char* what;
  std::function<std::string()> op;
  std::string expected;
};

const std::string a16384(16384, 'a');
const std::string b16383(16383, 'b');
const std::string c32767(32767, 'c');

const Case cases[] = {
    {"trim_right two trailing blanks", [] { return bytes(trim_right(t("ab  "))); }, "ab"},
    {"trim_right blanks only", [] { return bytes(trim_right(t("   "))); }, ""},
    {"trim_right a label field's run of blanks",
     [] { return bytes(trim_right(t("Label" + std::string(19, ' ')))); }, "Label"},
    {"trim_right eight blanks after a word",
     [] { return bytes(trim_right(t("ab" + std::string(8, ' ')))); }, "ab"},
    {"trim_right sixteen blanks only", [] { return bytes(trim_right(t(std::string(16, ' ')))); },
     ""},
    {"trim_right a word's last bytes blank",
     [] { return bytes(trim_right(t("x  y    z       "))); }, "x  y    z"},
    {"trim_right blanks past two blocks of sixteen",
     [] { return bytes(trim_right(t("a b" + std::string(33, ' ')))); }, "a b"},
    {"trim_right a word ending where a block of sixteen starts",
     [] { return bytes(trim_right(t(std::string(15, 'w') + "  " + std::string(16, ' ')))); },
     std::string(15, 'w')},
    {"trim_right empty", [] { return bytes(trim_right(Text())); }, ""},
    {"trim_right keeps a tab", [] { return bytes(trim_right(t("ab\t"))); }, "ab\t"},
    {"trim_right keeps NUL and leading blanks", [] { return bytes(trim_right(t(" a\0 "s))); },
     " a\0"s},
    {"trim_right 0xFF before a blank", [] { return bytes(trim_right(t("\xFF "))); }, "\xFF"},
    {"trim_left only the leading", [] { return bytes(trim_left(t("  a b  "))); }, "a b  "},
    {"trim_left blanks only", [] { return bytes(trim_left(t("    "))); }, ""},
    {"trim_left keeps a tab", [] { return bytes(trim_left(t("\t a"))); }, "\t a"},

    {"equal empties", [] { return truth(text_equal(Text(), t(""))); }, "true"},
    {"equal trailing blank", [] { return truth(text_equal(t("N"), t("N "))); }, "false"},
    {"equal case", [] { return truth(text_equal(t("n"), t("N"))); }, "false"},
    {"equal prefix", [] { return truth(text_equal(t("ab"), t("abc"))); }, "false"},
    {"equal NUL against empty", [] { return truth(text_equal(t("\0"s), Text())); }, "false"},
    {"equal high bytes", [] { return truth(text_equal(t("\xFF\x80"), t("\xFF\x80"))); }, "true"},

    {"find both empty", [] { return num(find_text(Text(), Text())); }, "0"},
    {"find in empty", [] { return num(find_text(Text(), t("a"))); }, "0"},
    {"find empty pattern", [] { return num(find_text(t("abc"), Text())); }, "1"},
    {"find longer pattern", [] { return num(find_text(t("ab"), t("abc"))); }, "0"},
    {"find leftmost", [] { return num(find_text(t("xABAB"), t("AB"))); }, "2"},
    {"find overlapping", [] { return num(find_text(t("aaa"), t("aa"))); }, "1"},
    {"find no case folding", [] { return num(find_text(t("abc"), t("B"))); }, "0"},
    {"find high byte", [] { return num(find_text(t("\x7F\xFE\xFF"), t("\xFF"))); }, "3"},
    {"find after NUL", [] { return num(find_text(t("a\0b"s), t("\0b"s))); }, "2"},
    {"find a colon pair in a part",
     [] { return num(find_text(left_text(t("a::b,"), 4), t("::"))); }, "2"},
    {"find a comma after a join",
     [] { return num(find_text(concat_text(int_to_text(5), t("x,y")), t(","))); }, "4"},
    {"find no colon in digits", [] { return num(find_text(int_to_text(-12), t(":"))); }, "0"},
    {"find last of 32767", [] { return num(find_text(t(std::string(32766, ' ') + "x"), t("x"))); },
     "32767"},

    {"left 0", [] { return bytes(left_text(t("abc"), 0)); }, ""},
    {"left beyond", [] { return bytes(left_text(t("abc"), 32767)); }, "abc"},
    {"left part", [] { return bytes(left_text(t("abc"), 2)); }, "ab"},
    {"left negative", [] { return bytes(left_text(t("abc"), -1)); }, "error 5"},
    {"left negative on empty", [] { return bytes(left_text(Text(), -1)); }, "error 5"},
    {"left -32768", [] { return bytes(left_text(t("abc"), -32768)); }, "error 5"},
    {"right 2 of 3", [] { return bytes(right_text(t("abc"), 2)); }, "bc"},
    {"right beyond", [] { return bytes(right_text(t("abc"), 32767)); }, "abc"},
    {"right 0", [] { return bytes(right_text(t("abc"), 0)); }, ""},
    {"right of empty", [] { return bytes(right_text(Text(), 3)); }, ""},
    {"right negative", [] { return bytes(right_text(t("abc"), -1)); }, "error 5"},
    {"right -32768", [] { return bytes(right_text(t("abc"), -32768)); }, "error 5"},
    {"mid rest", [] { return bytes(mid_text(t("abcdef"), 3, 32767)); }, "cdef"},
    {"mid inner", [] { return bytes(mid_text(t("abcdef"), 2, 3)); }, "bcd"},
    {"mid one past the end", [] { return bytes(mid_text(t("abcdef"), 7, 1)); }, ""},
    {"mid last, count 0", [] { return bytes(mid_text(t("abcdef"), 6, 0)); }, ""},
    {"mid far start", [] { return bytes(mid_text(t("abc"), 32767, 32767)); }, ""},
    {"mid start 0", [] { return bytes(mid_text(t("abcdef"), 0, 1)); }, "error 5"},
    {"mid start -32768", [] { return bytes(mid_text(t("abcdef"), -32768, 1)); }, "error 5"},
    {"mid negative count", [] { return bytes(mid_text(t("abcdef"), 1, -1)); }, "error 5"},
    {"mid negative count on empty", [] { return bytes(mid_text(Text(), 1, -1)); }, "error 5"},
    {"mid start past end, negative count", [] { return bytes(mid_text(t("ab"), 9, -1)); },
     "error 5"},
    {"mid 13 of a short line, then first_code",
     [] { return num(first_code(mid_text(t("  LABEL"), 13, 32767))); }, "error 5"},

    {"length of unassigned", [] { return num(text_length(Text())); }, "0"},
    {"length 32767", [] { return num(text_length(t(c32767))); }, "32767"},
    {"first_code blank", [] { return num(first_code(t(" "))); }, "32"},
    {"first_code 0xFF",
     [] {
       return num(
           first_code(t("\xFF"
                        "a")));
     },
     "255"},
    {"first_code NUL", [] { return num(first_code(t("\0"s))); }, "0"},
    {"first_code empty", [] { return num(first_code(Text())); }, "error 5"},

    {"int 0", [] { return bytes(int_to_text(0)); }, " 0"},
    {"int 1", [] { return bytes(int_to_text(1)); }, " 1"},
    {"int 32767", [] { return bytes(int_to_text(32767)); }, " 32767"},
    {"int -1", [] { return bytes(int_to_text(-1)); }, "-1"},
    {"int -32768", [] { return bytes(int_to_text(-32768)); }, "-32768"},
    {"int wrapped past 32767",
     [] { return bytes(int_to_text(static_cast<Int16>(Int16{32767} + 1))); }, "-32768"},
    {"trim_left of int 5", [] { return bytes(trim_left(int_to_text(5))); }, "5"},

    {"spaces 0", [] { return bytes(spaces(0)); }, ""},
    {"spaces 24", [] { return bytes(spaces(24)); }, std::string(24, ' ')},
    {"spaces 32767", [] { return bytes(spaces(32767)); }, std::string(32767, ' ')},
    {"spaces -1", [] { return bytes(spaces(-1)); }, "error 5"},
    {"spaces -32768", [] { return bytes(spaces(-32768)); }, "error 5"},

    {"concat", [] { return bytes(concat_text(t("ab"), t("cd"))); }, "abcd"},
    {"concat high bytes and NUL", [] { return bytes(concat_text(t("\xFF"), t("\0"s))); },
     "\xFF\0"s},
    {"concat 16384 + 16384", [] { return bytes(concat_text(t(a16384), t(a16384))); }, "error 5"},
    {"concat 16384 + 16383", [] { return num(concat_text(t(a16384), t(b16383)).size()); }, "32767"},
    {"concat 32767 + 1", [] { return bytes(concat_text(t(c32767), t("x"))); }, "error 5"},
    {"concat empty + 32767", [] { return num(concat_text(Text(), t(c32767)).size()); }, "32767"},
    {"concat 32767 + empty", [] { return num(concat_text(t(c32767), Text()).size()); }, "32767"},

    {"assign",
     [] {
       Text v = t("old");
       assign_text(v, t("new"));
       return bytes(v);
     },
     "new"},
    {"assign own text",
     [] {
       Text v = t("same");
       assign_text(v, v);
       return bytes(v);
     },
     "same"},
    {"text of 32768 bytes", [] { return bytes(Text(std::string(32768, 'x'))); }, "error 5"},
};

TEST(TextOperations, Cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.op), c.expected);
  }
}

// Without storage, an operation that must build a text raises 14; one that only takes a part of
// its operand needs no storage at all.
TEST(TextOperations, NoStorage) {
  release_spare_text_stores();  // every store below is made for its text alone
  Text abc = t("abc"), ab = left_text(abc, 2), cd = t("cd"), line = t(std::string(100, 'x'));
  Text blanks = spaces(1);  // the blank store exists from now on
  const Case starved[] = {
      {"concat of two stores", [&] { return bytes(concat_text(ab, cd)); }, "error 14"},
      {"concat growing a store", [&] { return bytes(concat_text(line, ab)); }, "error 14"},
      {"int_to_text", [] { return bytes(int_to_text(5)); }, "error 14"},
      {"a new text", [] { return bytes(Text("abc")); }, "error 14"},
      {"trim", [&] { return bytes(trim_right(ab)); }, "ab"},
      {"slices", [&] { return bytes(mid_text(left_text(line, 3), 2, 1)); }, "x"},
      {"spaces", [] { return bytes(spaces(3)); }, "   "},
      {"assign",
       [&] {
         Text v;
         assign_text(v, cd);
         return bytes(v);
       },
       "cd"},
  };
  for (const Case& c : starved) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.op, true), c.expected);
  }
  EXPECT_EQ(bytes(line), std::string(100, 'x'));
}

// A number's store is written again only once no text sees it: not while the number itself, a
// part of it or a text joined onto it in place is alive.
TEST(TextStorage, NumbersKeepTheirDigits) {
  Text five = int_to_text(5);
  Text seven = int_to_text(7);
  Text digit = trim_left(int_to_text(8));
  Text joined = concat_text(int_to_text(-12), t("x"));
  Text then = int_to_text(32767);
  EXPECT_EQ(bytes(five), " 5");
  EXPECT_EQ(bytes(seven), " 7");
  EXPECT_EQ(bytes(digit), "8");
  EXPECT_EQ(bytes(joined), "-12x");
  EXPECT_EQ(bytes(then), " 32767");
  then = Text();
  EXPECT_EQ(bytes(int_to_text(3)), " 3");
  EXPECT_EQ(bytes(concat_text(int_to_text(4), t("yz"))), " 4yz");
  EXPECT_EQ(bytes(int_to_text(-6)), "-6");
}

TEST(TextStorage, ResultEqualToAnOperandIsTheOperand) {
  const Text s = t("abc");
  const std::function<Text()> ops[] = {
      [&] { return trim_right(s); },
      [&] { return trim_left(s); },
      [&] { return left_text(s, 3); },
      [&] { return left_text(s, 32767); },
      [&] { return right_text(s, 100); },
      [&] { return mid_text(s, 1, 32767); },
      [&] { return concat_text(s, Text()); },
      [&] { return concat_text(Text(), s); },
      [&] {
        Text v;
        assign_text(v, s);
        return v;
      },
  };
  for (const auto& op : ops) {
    Text r = op();
    EXPECT_TRUE(r.shares_storage_with(s));
    EXPECT_EQ(bytes(r), "abc");
  }
}

TEST(TextStorage, JoiningOntoAnIntermediateResultExtendsIt) {
  // The way a label is built: blanks, then a name, then a number.
  Text first = concat_text(spaces(4), t("NewField_"));
  Text second = concat_text(first, t("12"));
  EXPECT_TRUE(second.shares_storage_with(first));
  EXPECT_EQ(bytes(second), "    NewField_12");
  EXPECT_EQ(bytes(first), "    NewField_");

  Text start = concat_text(t("a"), t("b"));
  Text line = start;
  for (int i = 0; i < 1000; ++i)
    line = concat_text(line, t("c"));
  EXPECT_EQ(line.size(), 1002);
  EXPECT_TRUE(line.shares_storage_with(start));
  EXPECT_EQ(bytes(start), "ab");

  // Up to the limit in place, then error 5 with nothing changed.
  Text near = concat_text(t(std::string(32766, 'n')), t("x"));
  EXPECT_EQ(near.size(), 32767);
  EXPECT_EQ(outcome([&] { return bytes(concat_text(near, t("y"))); }), "error 5");
  EXPECT_EQ(bytes(right_text(near, 2)), "nx");
}

TEST(TextStorage, AViewNeverSeesLaterAppendsToItsStore) {
  Text a = t("abc");
  Text x = concat_text(a, t("def"));
  Text y = concat_text(a, t("XYZ"));
  EXPECT_EQ(bytes(a), "abc");
  EXPECT_EQ(bytes(x), "abcdef");
  EXPECT_EQ(bytes(y), "abcXYZ");

  // The only view left of a store may reuse the bytes after its end.
  Text s = t("abcdef");
  Text head = left_text(s, 3);
  s = Text();
  Text joined = concat_text(head, t("X"));
  EXPECT_EQ(bytes(joined), "abcX");
  EXPECT_EQ(bytes(head), "abc");

  // Both operands from one store, the first ending where the store ends.
  Text whole = t("abcdef");
  EXPECT_EQ(bytes(concat_text(right_text(whole, 3), left_text(whole, 2))), "defab");
  EXPECT_EQ(bytes(concat_text(whole, whole)), "abcdefabcdef");
  EXPECT_EQ(bytes(whole), "abcdef");

  // The same with a store that is full, so that it moves: the first starts inside it, and what
  // lies before that start moves along.
  release_spare_text_stores();  // the store is made for its text alone, and so is full
  std::string letters;
  for (int i = 0; i < 100; ++i)
    letters += static_cast<char>('A' + i % 26);
  Text full = t(letters);
  auto before = reinterpret_cast<std::uintptr_t>(full.view().data());
  Text moved = concat_text(right_text(full, 60), left_text(full, 70));
  EXPECT_TRUE(moved.shares_storage_with(full));
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(full.view().data()), before);
  EXPECT_EQ(bytes(moved), letters.substr(40) + letters.substr(0, 70));
  EXPECT_EQ(bytes(full), letters);

  // The blank store serves every spaces() result and is never written.
  Text padded = concat_text(spaces(3), t("x"));
  EXPECT_EQ(bytes(padded), "   x");
  EXPECT_EQ(bytes(spaces(5)), "     ");
}

// A reader builds every line in a store no text sees any more, and never in one still seen.
TEST(TextStorage, ABuilderReusesOnlyStoresNoTextSees) {
  TextBuilder builder;
  auto build = [&](const std::string& line) {
    builder.start();
    builder.append(line.data(), static_cast<int>(line.size()), byte_kind::all);
    return builder.finish();
  };
  Text first = build("first line");
  Text part = left_text(build("second line"), 6);
  Text third = build("third line");
  Text fourth = build("fourth line");
  EXPECT_EQ(bytes(first), "first line");
  EXPECT_EQ(bytes(part), "second");
  EXPECT_EQ(bytes(third), "third line");
  EXPECT_EQ(bytes(fourth), "fourth line");
  EXPECT_TRUE(build("").empty());

  // Lines that are dropped as the next one comes need no new storage.
  first = part = third = fourth = Text();
  EXPECT_EQ(bytes(build("warm")), "warm");
  Text line;
  EXPECT_EQ(outcome(
                [&] {
                  std::string seen;
                  for (const char* l : {"one", "two", "three", "four"}) {
                    line = build(l);
                    seen += bytes(line);
                  }
                  return seen;
                },
                true),
            "onetwothreefour");

  EXPECT_EQ(outcome([&] { return num(build(std::string(32768, 'x')).size()); }), "error 5");
}

// A reader's blocks: a text of a block's bytes is a view of them that a join onto it leaves as it
// is, and the block to read into next is never one that a text still sees.
TEST(TextStorage, ABlockIsReadIntoOnlyWhenNoTextSeesIt) {
  TextBuilder builder;
  builder.make_blocks(8);
  unsigned char* first = builder.next_block();
  std::memcpy(first, "abcdefgh", 8);
  Text line = builder.block_text(0, 3, 0);
  EXPECT_EQ(bytes(concat_text(line, t("XY"))), "abcXY");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), 8), "abcdefgh");
  EXPECT_TRUE(builder.block_text(3, 0, 0).empty());

  // Each block seen: the next is another, the fifth a new one; the texts keep their bytes.
  std::vector<Text> seen{line};
  std::vector<unsigned char*> blocks{first};
  for (char c : "12345"s) {
    unsigned char* next = builder.next_block();
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), next), 0);
    blocks.push_back(next);
    std::memset(next, c, 8);
    seen.push_back(builder.block_text(2, 4, 0));
  }
  EXPECT_EQ(bytes(seen[0]), "abc");
  EXPECT_EQ(bytes(seen[3]), "3333");
  EXPECT_EQ(bytes(seen[5]), "5555");
  // None seen: the last is read into again, with no storage needed.
  seen.clear();
  line = Text();
  EXPECT_EQ(outcome([&] { return truth(builder.next_block() == blocks.back()); }, true), "true");
  // All seen and no storage: error 14.
  for (int i = 0; i < 4; ++i) {
    builder.next_block();
    seen.push_back(builder.block_text(0, 1, 0));
  }
  EXPECT_EQ(outcome([&] { return truth(builder.next_block() != nullptr); }, true), "error 14");
}

}  // namespace
}  // namespace reframe

namespace reframe {
namespace {

// Every place a pattern can stand in lines of every length up to a few blocks of sixteen, and
// near misses of it (its last or its second byte changed), against the plain search: the search
// that goes sixteen at a time must find the first place and nothing else.
TEST(FindText, AgreesWithThePlainSearchAtEveryPlace) {
  const std::string patterns[] = {",", "::", ",T", ",THREAD", ",DRIVER('Clarion')", "INCLUDE('"};
  for (const std::string& p : patterns) {
    for (std::size_t length = 0; length <= 70; ++length) {
      for (std::size_t place = 0; place + p.size() <= length; ++place) {
        for (int variant = 0; variant < 3; ++variant) {
          std::string q = p;
          if (variant == 1) q.back() = '#';
          if (variant == 2 && q.size() > 1) q[1] = '#';
          // A filler that holds the pattern's first byte now and then, so that a place found by
          // its first byte alone is tried and given up.
          std::string line(length, 'x');
          for (std::size_t i = 3; i < length; i += 7)
            line[i] = p[0];
          line.replace(place, q.size(), q);
          std::size_t expected = std::string_view(line).find(p);
          Int16 found = find_text(t(line), t(p));
          ASSERT_EQ(found, expected == std::string::npos ? 0 : static_cast<int>(expected) + 1)
              << "'" << line << "' for '" << p << "'";
        }
      }
    }
  }
}

// Empty texts, made, copied, moved from and dropped, never touch the empty texts' store: it is
// neither held nor handed back for reuse.
TEST(TextStorage, TheEmptyStoreIsNeverHeldOrGivenBack) {
  const int before = no_store.refs;
  {
    Text a = t("abc"), empty, also_empty = Text("");
    Text moved = std::move(a);
    empty = std::move(moved);
    Text parts[] = {left_text(empty, 0), trim_right(t("   ")), trim_left(Text()),
                    concat_text(Text(), Text())};
    assign_text(also_empty, parts[0]);
    Text copy = parts[1];
    copy = parts[2];
  }
  EXPECT_EQ(no_store.refs, before);
  EXPECT_EQ(no_store.bytes, no_bytes);
  EXPECT_EQ(no_store.capacity, 0);
  Text fresh = concat_text(t("ab"), Text());
  EXPECT_EQ(fresh.view(), "ab");
  EXPECT_FALSE(Text().shares_storage_with(Text()));
}

// A text marked as holding fewer kinds of bytes than it does, or as surely holding one that it
// does not, stops the test build at the first search that relies on the marks, before it can
// answer wrongly.
TEST(TextKinds, AWrongMarkStopsTheSearchThatReliesOnIt) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out of this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TextBuilder builder;
  Text colon_unmarked = builder.build("A::B", 4, byte_kind::comma);
  EXPECT_DEATH(find_text(colon_unmarked, t("::")), "kinds_are_true");
  Text tab_unmarked = builder.build("A\tB", 3, 0);
  EXPECT_DEATH((void)tab_unmarked.plain(), "kinds_are_true");
  TextStore* store = take_store(2);
  std::memcpy(store->bytes, "AB", 2);
  store->size = 2;
  Text comma_claimed = TextAccess::held(store, 0, 2, byte_kind::all, byte_kind::comma);
  EXPECT_DEATH(find_text(t("A,B"), comma_claimed), "kinds_are_true");
  // Marks that only say more than the bytes hold are true, and the search looks.
  Text all_marked = builder.build("A::B", 4, byte_kind::all);
  EXPECT_EQ(find_text(all_marked, t("::")), 2);
#endif
}

}  // namespace
}  // namespace reframe
