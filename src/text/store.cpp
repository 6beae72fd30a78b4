#include "text/store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "errors/raise.h"

namespace reframe {

namespace {

// The pool: the stores kept for reuse, and its own two. Plain data, so that texts released while
// the program's statics go away still find it in place.
struct StorePool {
  TextStore* first_spare = nullptr;
  int spares = 0;
  // One store of blanks serves every spaces() result; it is never written to, because it is
  // held for good, so no view of it is its only view, and only a view of all of it ends where it
  // ends.
  TextStore* blanks = nullptr;
  // The store of the last number made: the conversion makes one for every relabelled line and
  // drops it a moment later, so it is written again in place once no text sees it. Held once
  // here while kept.
  TextStore* numbers = nullptr;
};
constinit StorePool pool;

// Enough for the few texts a line's edits keep at once; what is beyond goes back to the system.
constexpr int max_spares = 8;

// Through the plain allocation function, which a starved test can make fail.
char* allocate_bytes(int capacity) noexcept {
  try {
    return static_cast<char*>(::operator new(static_cast<std::size_t>(capacity)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void free_store(TextStore* store) noexcept {
  ::operator delete(store->bytes);
  delete store;
}

// The first store kept for reuse, out of the list, held once and empty.
TextStore* take_spare() {
  TextStore* store = pool.first_spare;
  pool.first_spare = store->next_spare;
  --pool.spares;
  store->next_spare = nullptr;
  store->refs = 1;
  store->size = 0;
  return store;
}

TextStore* take_store_elsewhere(int capacity) {
  if (pool.first_spare != nullptr) {
    if (!reserve_text_store(pool.first_spare, capacity, 0)) raise_error(err::out_of_string_space);
    return take_spare();
  }
  TextStore* store = nullptr;
  try {
    store = new TextStore;
  } catch (const std::bad_alloc&) {
    raise_error(err::out_of_string_space);
  }
  store->bytes = allocate_bytes(capacity);
  if (store->bytes == nullptr) {
    delete store;
    raise_error(err::out_of_string_space);
  }
  store->capacity = capacity;
  return store;
}

}  // namespace

// A kept one large enough is the common case.
TextStore* take_store(int capacity) {
  capacity = std::max(capacity, least_store_capacity);
  if (pool.first_spare != nullptr && capacity <= pool.first_spare->capacity) return take_spare();
  return take_store_elsewhere(capacity);
}

TextStore* take_kept_store(int length) noexcept {
  TextStore* store = pool.first_spare;
  if (length <= 0 || store == nullptr || store->capacity < length) return nullptr;
  return take_spare();
}

bool reserve_text_store(TextStore* store, int capacity, int keep) noexcept {
  if (capacity <= store->capacity) return true;
  int grown = std::max(capacity, std::min(2 * store->capacity, max_text_length));
  char* bytes = allocate_bytes(grown);
  if (bytes == nullptr) return false;
  if (keep > 0) std::memcpy(bytes, store->bytes, static_cast<std::size_t>(keep));
  ::operator delete(store->bytes);
  store->bytes = bytes;
  store->capacity = grown;
  return true;
}

void release_text_store(TextStore* store) noexcept {
  if (pool.spares < max_spares) {
    store->next_spare = pool.first_spare;
    pool.first_spare = store;
    ++pool.spares;
    return;
  }
  free_store(store);
}

void release_spare_text_stores() noexcept {
  if (TextStore* store = pool.numbers) {
    pool.numbers = nullptr;
    if (--store->refs == 0) release_text_store(store);
  }
  while (TextStore* store = pool.first_spare) {
    pool.first_spare = store->next_spare;
    free_store(store);
  }
  pool.spares = 0;
}

// Made at the first use, where storage can run short as for any other new text.
TextStore* blank_store() {
  if (pool.blanks == nullptr) {
    TextStore* s = take_store(max_text_length);
    std::memset(s->bytes, ' ', max_text_length);
    s->size = max_text_length;
    pool.blanks = s;
  }
  return pool.blanks;
}

TextStore* number_store() {
  if (pool.numbers != nullptr && pool.numbers->refs == 1) {
    pool.numbers->refs = 2;
    return pool.numbers;
  }
  TextStore* store = take_store(least_store_capacity);
  if (pool.numbers != nullptr) --pool.numbers->refs;  // still seen by a text, which gives it back
  ++store->refs;
  pool.numbers = store;
  return store;
}

}  // namespace reframe
