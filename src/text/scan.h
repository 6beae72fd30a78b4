// A block scan over raw bytes, for the reader of files and the writer of standard output: both
// pass long runs of ordinary bytes and stop only at a few below 32.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reframe {

/// How many of the `n` bytes at `p` come before the first byte below 32. Sixteen bytes are tested
/// at a time where the processor has the vector registers for it (a byte is 32 or more exactly
/// when it is its own maximum with 32), then eight: for a word w, (w - 0x2020...20) & ~w &
/// 0x8080...80 is non-zero exactly when one of its bytes is below 32.
inline std::size_t run_from_32(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i thirty_two = _mm_set1_epi8(32);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto at_least_32 =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, thirty_two), v)));
    if (at_least_32 != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~at_least_32));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if (((w - 0x20 * ones) & ~w & 0x80 * ones) != 0) break;
  }
  while (i < n && p[i] >= 32)
    ++i;
  return i;
}

/// How many of the `n` bytes at `p` are left once the blanks (0x20) at their end are taken off.
/// Sixteen at a time where there are vector registers, then eight: a label field ends in a long
/// run of blanks.
inline std::size_t without_trailing_blanks(const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  while (n >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    // Bit i stands for byte n - 16 + i: the blanks at the end are the ones at the top.
    auto blanks = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, blank)));
    if (blanks != 0xFFFF) return n - static_cast<std::size_t>(std::countl_one(blanks));
    n -= 16;
  }
#endif
  constexpr std::uint64_t eight_blanks = 0x2020202020202020u;
  std::uint64_t w;
  while (n >= 8 && (std::memcpy(&w, p + n - 8, 8), w == eight_blanks))
    n -= 8;
  while (n > 0 && p[n - 1] == ' ')
    --n;
  return n;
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

/// run_from_32, noting in `colons` whether a colon may be among the bytes it passes: it is told
/// for the blocks of sixteen, and taken for granted in the few bytes after them.
inline std::size_t run_from_32_seeing_colons(const unsigned char* p, std::size_t n, bool& colons) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i thirty_two = _mm_set1_epi8(32);
  const __m128i colon = _mm_set1_epi8(':');
  unsigned seen = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto at_least_32 =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, thirty_two), v)));
    auto here = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, colon)));
    if (at_least_32 != 0xFFFF) {
      unsigned stop = static_cast<unsigned>(__builtin_ctz(~at_least_32));
      seen |= here & ((1u << stop) - 1);
      colons = colons || seen != 0;
      return i + stop;
    }
    seen |= here;
  }
  colons = colons || seen != 0;
#endif
  std::size_t from = i;
  i += run_from_32(p + i, n - i);
  if (i != from) colons = true;
  return i;
}

/// Copies `n` bytes from `from` to `to`, which may overlap. The short copies that every line
/// makes are done in place, without a call: every byte is read before any is written.
[[gnu::always_inline]] inline void copy_bytes(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
#if defined(__SSE2__)
  if (n >= 16 && n <= 64) {
    if (n <= 32) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), b);
      return;
    }
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 32));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), e);
    return;
  }
#endif
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
    return;
  }
  if (n != 0) std::memmove(d, s, n);
}

}  // namespace reframe
