#include "text/text.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "text/scan.h"

namespace reframe {

namespace {

// The stores kept for reuse. Plain data, so that texts released while the program's statics
// go away still find it in place.
struct SpareStores {
  TextStore* first = nullptr;
  int count = 0;
};
constinit SpareStores spares;

// Enough for the few texts a line's edits keep at once; what is beyond goes back to the system.
constexpr int max_spares = 8;
// A fresh store holds at least this much, so that short texts joined onto it seldom move it.
constexpr int least_capacity = 64;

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

// Room for at least `capacity` bytes, keeping the first `keep` of them; the store is unchanged
// when there is none to be had.
bool reserve(TextStore* store, int capacity, int keep) noexcept {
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

// The first store kept for reuse, out of the list, held once and empty.
TextStore* take_spare() {
  TextStore* store = spares.first;
  spares.first = store->next_spare;
  --spares.count;
  store->next_spare = nullptr;
  store->refs = 1;
  store->size = 0;
  return store;
}

TextStore* take_store_elsewhere(int capacity);

// A store with room for `capacity` bytes, held once and empty: a kept one when there is one,
// else a new one; error 14 without storage. A kept one large enough is the common case.
[[gnu::always_inline]] inline TextStore* take_store(int capacity) {
  capacity = std::max(capacity, least_capacity);
  if (spares.first != nullptr && capacity <= spares.first->capacity) return take_spare();
  return take_store_elsewhere(capacity);
}

TextStore* take_store_elsewhere(int capacity) {
  if (spares.first != nullptr) {
    if (!reserve(spares.first, capacity, 0)) raise_error(err::out_of_string_space);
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

// A new text of `a` and `b` joined, in a store of its own.
Text joined_copy(std::string_view a, std::string_view b, std::uint8_t may, std::uint8_t sure) {
  int length = static_cast<int>(a.size() + b.size());
  TextStore* store = take_store(length);
  // Either may be empty, and an empty view may point nowhere.
  if (!a.empty()) std::memcpy(store->bytes, a.data(), a.size());
  if (!b.empty()) std::memcpy(store->bytes + a.size(), b.data(), b.size());
  store->size = length;
  return TextAccess::held(store, 0, length, may, sure);
}

// One store of blanks serves every spaces() result; it is never written to, because it is held
// for good, so no view of it is its only view, and only a view of all of it ends where it ends.
// It is made at the first use, where storage can run short as for any other new text.
TextStore* blanks = nullptr;

TextStore* blank_store() {
  if (blanks == nullptr) {
    TextStore* s = take_store(max_text_length);
    std::memset(s->bytes, ' ', max_text_length);
    s->size = max_text_length;
    blanks = s;
  }
  return blanks;
}

// The store of the last number made: the conversion makes one for every relabelled line and
// drops it a moment later, so it is written again in place once no text sees it. Held once
// here while kept.
TextStore* numbers = nullptr;

// A store for the digits of a number, held once for the caller; error 14 without storage.
TextStore* number_store() {
  if (numbers != nullptr && numbers->refs == 1) {
    numbers->refs = 2;
    return numbers;
  }
  TextStore* store = take_store(least_capacity);
  if (numbers != nullptr) --numbers->refs;  // still seen by a text, which gives it back
  ++store->refs;
  numbers = store;
  return store;
}

}  // namespace

void release_text_store(TextStore* store) noexcept {
  if (spares.count < max_spares) {
    store->next_spare = spares.first;
    spares.first = store;
    ++spares.count;
    return;
  }
  free_store(store);
}

void release_spare_text_stores() noexcept {
  if (TextStore* store = numbers) {
    numbers = nullptr;
    if (--store->refs == 0) release_text_store(store);
  }
  while (TextStore* store = spares.first) {
    spares.first = store->next_spare;
    free_store(store);
  }
  spares.count = 0;
}

// Both non-empty, together at most the longest text. `b` is joined onto `a` inside a's store
// when nothing else can see the bytes after a's end: either a ends where its store ends, or a is
// the store's only view. Otherwise the two are copied into a new store.
Text TextAccess::join(const Text& a, const Text& b) {
  TextStore* store = a.store_;
  int end = a.offset_ + a.length_;
  auto may = static_cast<std::uint8_t>(a.may_ | b.may_);
  auto sure = static_cast<std::uint8_t>(a.sure_ | b.sure_);
  if (end != store->size && store->refs != 1) return joined_copy(a.view(), b.view(), may, sure);
  int size = end + b.length_;
  if (size > store->capacity) {
    // The store moves: a part of this very store is copied out of its new place.
    if (!reserve(store, size, end)) raise_error(err::out_of_string_space);
  }
  std::memmove(store->bytes + end, b.store_->bytes + b.offset_,
               static_cast<std::size_t>(b.length_));
  store->size = size;
  ++store->refs;
  return held(store, a.offset_, a.length_ + b.length_, may, sure);
}

Text::Text(std::string_view bytes) : Text() {
  if (bytes.size() > static_cast<std::size_t>(max_text_length)) {
    raise_error(err::illegal_function_call);
  }
  if (bytes.empty()) return;
  std::uint8_t kinds = kinds_of(bytes);
  *this = joined_copy(bytes, std::string_view(), kinds, kinds);
}

Text Text::adopt(std::string&& bytes) {
  Text t(bytes);
  bytes = std::string();
  return t;
}

TextBuilder::~TextBuilder() {
  for (TextStore* store : stores_) {
    if (store != nullptr && --store->refs == 0) release_text_store(store);
  }
  for (TextStore* store : blocks_) {
    if (store != nullptr && --store->refs == 0) release_text_store(store);
  }
}

namespace {

// A block of `size` bytes and the slack after them, held once; std::bad_alloc without storage.
// It counts as full, so that no view of it ends where it ends: while the builder holds it, no
// join writes into it.
TextStore* new_block(int size) {
  int capacity = size + TextBuilder::block_slack;
  auto* bytes = static_cast<char*>(::operator new(static_cast<std::size_t>(capacity)));
  try {
    return new TextStore{1, capacity, capacity, bytes, nullptr};
  } catch (...) {
    ::operator delete(bytes);
    throw;
  }
}

}  // namespace

void TextBuilder::make_blocks(int size) {
  block_size_ = size;
  for (TextStore*& block : blocks_) {
    if (block == nullptr) block = new_block(size);
  }
  block_at_ = 0;
  block_ = blocks_[0];
}

unsigned char* TextBuilder::next_block() {
  if (block_->refs != 1) {
    int slot = -1;
    for (int turn = 1; turn < block_count && slot < 0; ++turn) {
      int next = (block_at_ + turn) & (block_count - 1);
      if (blocks_[next]->refs == 1) slot = next;
    }
    if (slot < 0) {
      // All are still seen: the next makes way for a new one and lives on with its texts.
      slot = (block_at_ + 1) & (block_count - 1);
      TextStore* fresh = nullptr;
      try {
        fresh = new_block(block_size_);
      } catch (const std::bad_alloc&) {
        raise_error(err::out_of_string_space);
      }
      if (TextStore* old = blocks_[slot]; --old->refs == 0) release_text_store(old);
      blocks_[slot] = fresh;
    }
    block_at_ = slot;
    block_ = blocks_[slot];
  }
  return reinterpret_cast<unsigned char*>(block_->bytes);
}

void TextBuilder::start_elsewhere() {
  // Only the builder holds a store that no text sees: its bytes may go.
  for (int turn = 3; turn <= store_count; ++turn) {
    int slot = (current_ + turn) & (store_count - 1);
    if (stores_[slot] != nullptr && stores_[slot]->refs == 1) {
      current_ = slot;
      stores_[slot]->size = 0;
      return;
    }
  }
  // All are still seen: the next makes way for a new store and lives on with its texts.
  int slot = (current_ + 1) & (store_count - 1);
  TextStore* fresh = take_store(least_capacity);
  if (TextStore* old = stores_[slot]; old != nullptr && --old->refs == 0) {
    release_text_store(old);
  }
  stores_[slot] = fresh;
  current_ = slot;
}

void TextBuilder::grow(int n) {
  TextStore* store = stores_[current_];
  if (!reserve(store, store->size + n, store->size)) raise_error(err::out_of_string_space);
}

Text int_to_text(Int16 n, Where where) {
  ServiceCall::enter_leaf(where);
  TextStore* store = number_store();
  // Widened first: the magnitude of -32768 does not fit in 16 bits.
  int value = n;
  char digits[8];
  int at = sizeof digits;
  unsigned magnitude = value < 0 ? static_cast<unsigned>(-value) : static_cast<unsigned>(value);
  do {
    digits[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  digits[--at] = value < 0 ? '-' : ' ';
  int length = static_cast<int>(sizeof digits) - at;
  std::memcpy(store->bytes, digits + at, static_cast<std::size_t>(length));
  store->size = length;
  return TextAccess::held(store, 0, length, 0, 0);
}

Text spaces(Int16 n, Where where) {
  ServiceCall::enter_leaf(where);
  if (n < 0) raise_error(err::illegal_function_call);
  return TextAccess::view(blank_store(), 0, n, 0, 0);
}

namespace {

// A store kept for reuse with room for `length` > 0 bytes, taken as take_spare takes it; null
// when the first one kept has not the room, so that nothing is allocated.
TextStore* take_kept_store(int length) noexcept {
  TextStore* store = spares.first;
  if (length <= 0 || store == nullptr || store->capacity < length) return nullptr;
  return take_spare();
}

}  // namespace

Text replace_front_without_storage(const Text& s, std::string_view front,
                                   std::uint8_t front_kinds) noexcept {
  int length = s.size();
  if (front.size() > static_cast<std::size_t>(length)) return Text();
  TextStore* store = take_kept_store(length);
  if (store == nullptr) return Text();
  std::string_view bytes = s.view();
  std::memcpy(store->bytes, bytes.data(), bytes.size());
  if (!front.empty()) std::memcpy(store->bytes, front.data(), front.size());
  store->size = length;
  // Made of parts: it surely holds nothing, as a part does.
  return TextAccess::held(store, 0, length, static_cast<std::uint8_t>(s.may_hold() | front_kinds),
                          0);
}

Text cut_without_storage(const Text& s, int from, int count) noexcept {
  if (from <= 0 || count <= 0 || from + count >= s.size()) return Text();
  int length = s.size() - count;
  TextStore* store = take_kept_store(length);
  if (store == nullptr) return Text();
  std::string_view bytes = s.view();
  auto kept = static_cast<std::size_t>(from);
  std::memcpy(store->bytes, bytes.data(), kept);
  std::memcpy(store->bytes + kept, bytes.data() + kept + count, bytes.size() - kept - count);
  store->size = length;
  return TextAccess::held(store, 0, length, s.may_hold(), 0);
}

Text TextAccess::join_checked(const Text& a, const Text& b) {
  if (a.size() + b.size() > max_text_length) raise_error(err::illegal_function_call);
  return join(a, b);
}

}  // namespace reframe
