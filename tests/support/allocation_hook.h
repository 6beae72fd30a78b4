// The global allocation functions of the one test program whose file includes this: every
// allocation is counted, and every one fails while `fail_allocations` is set. Include it in a
// single file of a program, since it defines them.
#pragma once

#include <cstdlib>
#include <new>

namespace reframe::testing {
inline long allocations = 0;
inline bool fail_allocations = false;
}  // namespace reframe::testing

void* operator new(std::size_t size) {
  ++reframe::testing::allocations;
  if (reframe::testing::fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
