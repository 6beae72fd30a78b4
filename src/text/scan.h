// A block scan over raw bytes, for the reader of files and the writer of standard output: both
// pass long runs of ordinary bytes and stop only at a few below 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reframe {

/// How many of the `n` bytes at `p` come before the first byte below 32. Eight bytes are tested
/// at a time: for a word w, (w - 0x2020...20) & ~w & 0x8080...80 is non-zero exactly when one of
/// its bytes is below 32.
inline std::size_t run_from_32(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  std::size_t i = 0;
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
