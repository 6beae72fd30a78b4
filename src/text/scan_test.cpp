#include "text/scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace reframe {
namespace {

// Each routine's forms, by name: the portable one in every build, the vector one where the
// build has it. The oracles take one byte at a time.
struct Scanner {
  const char* name;
  std::size_t (*run)(const unsigned char*, std::size_t, bool&);
};
struct Trimmer {
  const char* name;
  std::size_t (*trim)(const unsigned char*, std::size_t);
};
struct Finder {
  const char* name;
  std::size_t (*find)(std::string_view, std::string_view);
};
const Scanner scanners[] = {
    {"portable", portable::run_from_32_seeing_colons},
#if defined(REFRAME_SCAN_SSE2)
    {"sse2", sse2::run_from_32_seeing_colons},
#endif
};
const Trimmer trimmers[] = {
    {"portable", portable::without_trailing_blanks},
#if defined(REFRAME_SCAN_SSE2)
    {"sse2", sse2::without_trailing_blanks},
#endif
};
const Finder finders[] = {
    {"portable", portable::find},
#if defined(REFRAME_SCAN_SSE2)
    {"sse2", sse2::find},
#endif
};
constexpr std::size_t longest = 300;
constexpr std::size_t alignments = 16;

// A buffer whose bytes from `align` on are the ones under test, with other bytes around them
// that a routine reading past its end would see.
struct Placed {
  std::vector<unsigned char> buffer;
  unsigned char* at;
  Placed(std::size_t length, std::size_t align, unsigned char filler, unsigned char around)
      : buffer(align + length + 32, around), at(buffer.data() + align) {
    std::memset(at, filler, length);
  }
};

std::size_t run_one_by_one(const unsigned char* p, std::size_t n, bool& colons) {
  std::size_t i = 0;
  for (; i < n && p[i] >= 32; ++i)
    colons = colons || p[i] == ':';
  return i;
}

// The places worth a look in `length` bytes: every one near either end and near a multiple of
// sixteen, a few others between.
bool worth_a_look(std::size_t at, std::size_t length) {
  return at < 20 || length - at < 20 || (at + 2) % 16 < 4 || at % 7 == 0;
}

// Every length and alignment, a stop at every place (or none), and a colon just before the stop,
// at the start, or nowhere; fillers that a word-wise test could take for a stop (32, 127, the
// high bytes), and stops of every kind below 32.
TEST(Scan, FindsTheFirstByteBelow32AndEveryColonBeforeIt) {
  const unsigned char fillers[] = {32, 'x', 127, 0x80, 0x9F, 0xBA, 0xE0, 0xFF};
  for (const Scanner& form : scanners) {
    for (std::size_t length = 0; length <= longest; ++length) {
      for (std::size_t align = 0; align < alignments; ++align) {
        unsigned char filler = fillers[(length + align) % std::size(fillers)];
        Placed s(length, align, filler, 1);
        for (std::size_t stop = 0; stop <= length; ++stop) {
          if (!worth_a_look(stop, length)) continue;
          for (int colon = 0; colon < 3; ++colon) {
            std::memset(s.at, filler, length);
            if (stop < length) s.at[stop] = static_cast<unsigned char>((stop + align) % 32);
            if (colon == 1 && stop > 0) s.at[stop - 1] = ':';
            if (colon == 2 && length > 0) s.at[0] = ':';
            if (stop + 1 < length) s.at[stop + 1] = ':';  // after the stop: not among the bytes run
            bool expected_colons = false;
            std::size_t expected = run_one_by_one(s.at, length, expected_colons);
            bool colons = false;
            ASSERT_EQ(form.run(s.at, length, colons), expected)
                << form.name << " length " << length << " align " << align << " stop " << stop;
            ASSERT_EQ(colons, expected_colons)
                << form.name << " length " << length << " align " << align << " stop " << stop;
            colons = true;  // a colon seen before stays seen
            form.run(s.at, length, colons);
            ASSERT_TRUE(colons) << form.name;
          }
        }
      }
    }
  }
}

TEST(Scan, TakesOffTheTrailingBlanksAndNothingElse) {
  // Bytes near a blank (a tab, 0x20 with its top bit, 0x21) that a word-wise comparison could
  // take for one.
  const unsigned char near[] = {'\t', 0xA0, '!', 'S', ' '};
  for (const Trimmer& form : trimmers) {
    for (std::size_t length = 0; length <= longest; ++length) {
      for (std::size_t align = 0; align < alignments; ++align) {
        Placed s(length, align, ' ', ' ');
        for (std::size_t kept = 0; kept <= length; ++kept) {
          if (!worth_a_look(kept, length)) continue;
          std::memset(s.at, ' ', length);
          for (std::size_t i = 0; i + 1 < kept; ++i)
            s.at[i] = near[(i + align) % std::size(near)];
          if (kept > 0) s.at[kept - 1] = near[kept % 4];  // never a blank: the last byte kept
          ASSERT_EQ(form.trim(s.at, length), kept)
              << form.name << " length " << length << " align " << align << " kept " << kept;
        }
      }
    }
  }
}

// Every place a pattern can stand, and near misses of it (its last or its second byte changed),
// in fillers that hold its first bytes now and then, against the library's search. One test for
// each form and pattern, so that they run side by side.
class FindPattern : public ::testing::TestWithParam<std::tuple<Finder, std::string>> {};

TEST_P(FindPattern, AtItsFirstPlaceOnly) {
  const Finder& form = std::get<0>(GetParam());
  const std::string& p = std::get<1>(GetParam());
  for (std::size_t length = 0; length <= longest; ++length) {
    for (std::size_t align = 0; align < alignments; ++align) {
      Placed s(length, align, 'x', static_cast<unsigned char>(p[0]));
      auto fill = [&] {
        std::memset(s.at, 'x', length);
        for (std::size_t i = 3; i < length; i += 7)
          s.at[i] = static_cast<unsigned char>(p[0]);
        for (std::size_t i = 5; i + 1 < length && p.size() > 1; i += 11)
          std::memcpy(s.at + i, p.data(), 2);
      };
      std::string_view in(reinterpret_cast<const char*>(s.at), length);
      for (std::size_t place = 0; place + p.size() <= length + 1; ++place) {
        if (!worth_a_look(place, length + 1)) continue;
        for (int variant = 0; variant < 3; ++variant) {
          fill();
          if (place + p.size() <= length) {
            std::memcpy(s.at + place, p.data(), p.size());
            if (variant == 1) s.at[place + p.size() - 1] = '#';
            if (variant == 2 && p.size() > 1) s.at[place + 1] = '#';
          }
          ASSERT_EQ(form.find(in, p), in.find(p))
              << form.name << " '" << in << "' for '" << p << "' align " << align;
        }
      }
    }
  }
  ASSERT_EQ(form.find("abc", ""), std::string_view::npos) << form.name;
}

INSTANTIATE_TEST_SUITE_P(EveryForm, FindPattern,
                         ::testing::Combine(::testing::ValuesIn(finders),
                                            ::testing::Values(",", "::", ",TH", ",THREAD",
                                                              ",DRIVER('Clarion')",
                                                              std::string(20, 'a'))),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(info.index);
                         });

}  // namespace
}  // namespace reframe
