// A block scan over raw bytes, for the reader of files and the writer of standard output: both
// pass long runs of ordinary bytes and stop only at a few below 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

}  // namespace reframe
