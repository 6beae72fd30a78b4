#include "text/builder.h"

#include <new>

namespace reframe {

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

TextBuilder::~TextBuilder() {
  for (TextStore* store : stores_) {
    if (store != nullptr && --store->refs == 0) release_text_store(store);
  }
  for (TextStore* store : blocks_) {
    if (store != nullptr && --store->refs == 0) release_text_store(store);
  }
}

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
  TextStore* fresh = take_store(0);
  if (TextStore* old = stores_[slot]; old != nullptr && --old->refs == 0) {
    release_text_store(old);
  }
  stores_[slot] = fresh;
  current_ = slot;
}

void TextBuilder::grow(int n) {
  TextStore* store = stores_[current_];
  if (!reserve_text_store(store, store->size + n, store->size)) {
    raise_error(err::out_of_string_space);
  }
}

}  // namespace reframe
