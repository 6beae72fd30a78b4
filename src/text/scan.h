// The byte routines that every line passes through: the scan for the first byte below 32 (and
// any colon before it), the trailing-blank search and the search for a pattern. Copies are the
// library's: a short std::memcpy costs about as much as one written out here.
//
// Each has one portable form, in plain C++, and at most one vector form. Every build compiles
// the portable forms and its tests run them; the vector forms are compiled where the compiler
// says the processor has them (__SSE2__), except in the portable build (REFRAME_PORTABLE), which
// is built as for a processor without vector registers. The names outside the two namespaces
// choose the vector form where it is compiled (REFRAME_SCAN_SSE2) and the portable one
// elsewhere. No form depends on the order of the bytes in a word: the portable ones test whole
// words only for "some byte is ..." and then look at the bytes one by one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__) && !defined(REFRAME_PORTABLE)
#define REFRAME_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace reframe {

namespace portable {

inline constexpr std::uint64_t ones = 0x0101010101010101u;

/// True when one of the bytes of `w` is below 32: (w - 0x2020...20) & ~w & 0x8080...80 has a
/// bit set exactly then, wherever the bytes stand in the word.
inline bool some_byte_below_32(std::uint64_t w) {
  return ((w - 0x20 * ones) & ~w & 0x80 * ones) != 0;
}

/// True when one of the bytes of `w` is zero.
inline bool some_byte_zero(std::uint64_t w) {
  return ((w - ones) & ~w & 0x80 * ones) != 0;
}

inline std::size_t run_from_32_seeing_colons(const unsigned char* p, std::size_t n, bool& colons) {
  std::size_t i = 0;
  bool seen = false;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (some_byte_below_32(w)) break;
    seen = seen || some_byte_zero(w ^ (':' * ones));
  }
  for (; i < n && p[i] >= 32; ++i)
    seen = seen || p[i] == ':';
  colons = colons || seen;
  return i;
}

inline std::size_t without_trailing_blanks(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t eight_blanks = ' ' * ones;
  std::uint64_t w;
  while (n >= 8 && (std::memcpy(&w, p + n - 8, 8), w == eight_blanks))
    n -= 8;
  while (n > 0 && p[n - 1] == ' ')
    --n;
  return n;
}

inline std::size_t find(std::string_view s, std::string_view pattern) {
  if (pattern.empty() || pattern.size() > s.size()) return std::string_view::npos;
  const char* first = s.data();
  const char* last = first + (s.size() - pattern.size()) + 1;  // past the last place it can start
  std::size_t rest = pattern.size() - 1;
  for (const char* at = first; at < last; ++at) {
    at = static_cast<const char*>(std::memchr(at, pattern[0], static_cast<std::size_t>(last - at)));
    if (at == nullptr) break;
    // The patterns of every line are short: their few bytes are compared without a call.
    if (rest <= 2 ? (rest == 0 || (at[1] == pattern[1] && (rest == 1 || at[2] == pattern[2])))
                  : std::memcmp(at + 1, pattern.data() + 1, rest) == 0) {
      return static_cast<std::size_t>(at - first);
    }
  }
  return std::string_view::npos;
}

}  // namespace portable

#if defined(REFRAME_SCAN_SSE2)
namespace sse2 {

inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

/// Bit i set when byte i of `v` is 32 or more: 96 added with saturation sets the top bit of every
/// such byte, and of no other.
inline unsigned at_least_32(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_adds_epu8(v, _mm_set1_epi8(96))));
}

inline unsigned equal_to(__m128i v, char b) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(b))));
}

/// The last few bytes, as the portable form takes them: rare enough to be left out of line.
[[gnu::noinline]] inline std::size_t run_rest(const unsigned char* p, std::size_t n, bool& colons) {
  return portable::run_from_32_seeing_colons(p, n, colons);
}

/// Sixteen at a time; fewer than sixteen left go as the portable form takes them.
inline std::size_t run_from_32_seeing_colons(const unsigned char* p, std::size_t n, bool& colons) {
  const __m128i colon = _mm_set1_epi8(':');
  __m128i seen = _mm_setzero_si128();  // the colons of the blocks passed
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = load(p + i);
    __m128i here = _mm_cmpeq_epi8(v, colon);
    unsigned passed = at_least_32(v);
    if (passed != 0xFFFF) {
      // One more sets the bit of the first stop and clears those of the bytes before it.
      unsigned first_stop = passed + 1;
      unsigned upto_stop = passed ^ first_stop;
      if ((static_cast<unsigned>(_mm_movemask_epi8(seen)) |
           (static_cast<unsigned>(_mm_movemask_epi8(here)) & upto_stop)) != 0) {
        colons = true;
      }
      return i + static_cast<std::size_t>(__builtin_ctz(first_stop));
    }
    seen = _mm_or_si128(seen, here);
  }
  if (_mm_movemask_epi8(seen) != 0) colons = true;
  return i + run_rest(p + i, n - i, colons);
}

inline std::size_t without_trailing_blanks(const unsigned char* p, std::size_t n) {
  while (n >= 16) {
    // Bit i stands for byte n - 16 + i: the blanks at the end are the ones at the top.
    auto blanks = static_cast<std::uint16_t>(equal_to(load(p + n - 16), ' '));
    if (blanks != 0xFFFF) return n - static_cast<std::size_t>(std::countl_one(blanks));
    n -= 16;
  }
  return portable::without_trailing_blanks(p, n);
}

/// For a pattern of three bytes or more in at least seventeen, the places where its first two
/// bytes stand are found sixteen at a time, so a head line's commas are not tried one by one. The
/// last window may overlap the one before it; places already looked at are left out.
inline std::size_t find(std::string_view s, std::string_view pattern) {
  if (pattern.size() < 3 || s.size() < 17 || pattern.size() > s.size()) {
    return portable::find(s, pattern);
  }
  const auto* first = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t last = s.size() - pattern.size();  // the last place it can start
  const __m128i lead = _mm_set1_epi8(pattern[0]);
  const __m128i next = _mm_set1_epi8(pattern[1]);
  for (std::size_t done = 0; done <= last; done += 16) {
    std::size_t at = std::min(done, s.size() - 17);  // both loads stay inside s
    auto places = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(load(first + at), lead), _mm_cmpeq_epi8(load(first + at + 1), next))));
    places &= ~0u << (done - at);
    for (; places != 0; places &= places - 1) {
      std::size_t k = at + static_cast<std::size_t>(std::countr_zero(places));
      if (k > last) return std::string_view::npos;
      if (std::memcmp(first + k + 2, pattern.data() + 2, pattern.size() - 2) == 0) return k;
    }
    done = at;
  }
  return std::string_view::npos;
}

}  // namespace sse2
#endif

#if defined(REFRAME_SCAN_SSE2)
namespace chosen = sse2;
#else
namespace chosen = portable;
#endif

/// How many of the `n` bytes at `p` come before the first byte below 32; `colons` is set when a
/// colon is among them, and left as it was otherwise.
[[gnu::always_inline]] inline std::size_t run_from_32_seeing_colons(const unsigned char* p,
                                                                    std::size_t n, bool& colons) {
  return chosen::run_from_32_seeing_colons(p, n, colons);
}

/// How many of the `n` bytes at `p` come before the first byte below 32.
inline std::size_t run_from_32(const unsigned char* p, std::size_t n) {
  bool colons = false;
  return chosen::run_from_32_seeing_colons(p, n, colons);
}

/// How many of the `n` bytes at `p` are left once the blanks (0x20) at their end are taken off:
/// a label field ends in a long run of blanks.
inline std::size_t without_trailing_blanks(const unsigned char* p, std::size_t n) {
  return chosen::without_trailing_blanks(p, n);
}

/// The offset of the first `pattern` in `s`, npos when there is none or the pattern is empty.
inline std::size_t find_bytes(std::string_view s, std::string_view pattern) {
  return chosen::find(s, pattern);
}

/// Kinds of bytes that a text may hold or surely holds, so that a search can tell at once that a
/// text without any byte of a kind cannot hold a pattern with one: the block rules look for "::"
/// in nearly every line, and few lines hold a colon.
namespace byte_kind {
inline constexpr std::uint8_t control = 1;  // a byte below 32
inline constexpr std::uint8_t colon = 2;
inline constexpr std::uint8_t comma = 4;
inline constexpr std::uint8_t all = 7;
}  // namespace byte_kind

inline std::uint8_t kind_of(unsigned char b) {
  return b < 32     ? byte_kind::control
         : b == ':' ? byte_kind::colon
         : b == ',' ? byte_kind::comma
                    : 0;
}

/// True for the two bytes that end a word: a blank and a tab.
inline bool is_blank_or_tab(char b) {
  return b == ' ' || b == '\t';
}

/// The kinds of the bytes, exactly.
inline std::uint8_t kinds_of(std::string_view bytes) {
  std::uint8_t kinds = 0;
  for (char b : bytes)
    kinds |= kind_of(static_cast<unsigned char>(b));
  return kinds;
}

}  // namespace reframe
