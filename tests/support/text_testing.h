// Helpers for tests that depend on the stores the text pool keeps for reuse.
#pragma once

#include <string>

#include "text/store.h"
#include "text/text.h"

namespace reframe::testing {

/// Leaves one more store kept for reuse, of the least capacity a store has: a text that needs
/// a fresh store, made and dropped at once.
inline void keep_spare_store() {
  Text(std::string(static_cast<std::size_t>(least_store_capacity), 'x'));
}

}  // namespace reframe::testing
