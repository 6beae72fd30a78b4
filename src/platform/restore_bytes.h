// The bytes that put the screen back, as the handlers of faults, stops and console events send
// them by themselves. They are double-buffered: the program fills the buffer not in use, then
// makes it the one in use, so a handler always finds whole bytes; no allocation, no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <string_view>

namespace reframe::platform {

struct RestoreBytes {
  static constexpr unsigned long capacity = 96;
  std::array<std::array<char, capacity>, 2> bytes{};
  std::array<unsigned long, 2> length{};
  std::atomic<int> in_use{0};

  /// Puts `count` bytes (at most `capacity`) in place of those in use.
  void set(const char* from, unsigned long count) {
    const int next = 1 - in_use.load();
    if (count > capacity) count = capacity;
    std::memcpy(bytes[static_cast<unsigned>(next)].data(), from, count);
    length[static_cast<unsigned>(next)] = count;
    in_use.store(next);
  }
  /// The bytes in use.
  std::string_view current() const {
    const auto i = static_cast<unsigned>(in_use.load());
    return {bytes[i].data(), length[i]};
  }
};
// A handler reads it between any two steps of the program.
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace reframe::platform
