// Helpers for tests that depend on the stores the text pool keeps for reuse.
#pragma once

#include <string>
#include <vector>

#include "text/store.h"
#include "text/text.h"

namespace reframe::testing {

/// Leaves `count` more stores kept for reuse, each of the least capacity a store has: texts that
/// need fresh stores, made together so that none reuses another's, and dropped at once.
inline void keep_spare_stores(int count) {
  std::vector<Text> held;
  held.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    held.emplace_back(std::string(static_cast<std::size_t>(least_store_capacity), 'x'));
}

/// Leaves one more store kept for reuse, of the least capacity a store has.
inline void keep_spare_store() {
  keep_spare_stores(1);
}

}  // namespace reframe::testing
