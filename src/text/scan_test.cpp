#include "text/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace reframe {
namespace {

std::size_t byte_by_byte(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 32)
    ++i;
  return i;
}

std::size_t scanned(const std::string& s) {
  return run_from_32(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Every place in and around a word, every byte below 32, and fillers that a word-wise test could
// take for one (32 itself, 127, the high bytes).
TEST(Scan, StopsAtTheFirstByteBelow32AndNowhereElse) {
  for (unsigned char filler : {32, 33, 127, 0x80, 0x9F, 0xA0, 0xE0, 0xFF}) {
    for (std::size_t length = 0; length <= 40; ++length) {
      std::string plain(length, static_cast<char>(filler));
      ASSERT_EQ(scanned(plain), length) << "filler " << int{filler};
      for (std::size_t at = 0; at < length; ++at) {
        for (int low = 0; low < 32; ++low) {
          std::string s = plain;
          s[at] = static_cast<char>(low);
          if (at + 3 < length) s[at + 3] = 1;  // a second one later changes nothing
          ASSERT_EQ(scanned(s), byte_by_byte(s))
              << "filler " << int{filler} << " length " << length << " at " << at;
        }
      }
    }
  }
}

// A colon among the bytes passed is always seen, wherever it stands; one after the stop or none
// at all may be seen or not, but a run of sixteen and more without one is told as such.
TEST(Scan, SeesEveryColonItPasses) {
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t stop = 0; stop <= length; ++stop) {
      std::string s(length, 'x');
      if (stop < length) s[stop] = '\r';
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      bool colons = false;
      ASSERT_EQ(run_from_32_seeing_colons(p, s.size(), colons), stop);
      if (stop < length - length % 16) {
        EXPECT_FALSE(colons) << length << " " << stop;
      }
      for (std::size_t at = 0; at < stop; ++at) {
        std::string c = s;
        c[at] = ':';
        colons = false;
        ASSERT_EQ(run_from_32_seeing_colons(reinterpret_cast<const unsigned char*>(c.data()),
                                            c.size(), colons),
                  stop);
        EXPECT_TRUE(colons) << length << " " << stop << " " << at;
      }
    }
  }
}

// Every length around the sizes copied in place, to a place of its own and onto an overlapping
// one either way, against a byte-by-byte copy made first.
TEST(Scan, CopiesBytesOfEveryLengthEvenOntoThemselves) {
  for (std::size_t n = 0; n <= 130; ++n) {
    std::string source(200, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
      source[i] = static_cast<char>('A' + i % 53);
    std::string apart(200, '.');
    copy_bytes(apart.data() + 3, source.data() + 5, n);
    EXPECT_EQ(apart.substr(3, n), source.substr(5, n)) << n;
    EXPECT_EQ(apart.substr(0, 3), "...") << n;
    EXPECT_EQ(apart.substr(3 + n), std::string(200 - 3 - n, '.')) << n;
    for (std::size_t shift : {1, 7, 16, 31}) {
      std::string up = source, down = source;
      copy_bytes(up.data() + 10 + shift, up.data() + 10, n);
      copy_bytes(down.data() + 10, down.data() + 10 + shift, n);
      EXPECT_EQ(up.substr(10 + shift, n), source.substr(10, n)) << n << " up " << shift;
      EXPECT_EQ(down.substr(10, n), source.substr(10 + shift, n)) << n << " down " << shift;
    }
  }
}

}  // namespace
}  // namespace reframe
