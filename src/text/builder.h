// The builder that a reader makes its stream of texts with, such as the lines of a file.
#pragma once

#include <cstdint>
#include <cstring>

#include "errors/raise.h"
#include "text/store.h"
#include "text/text.h"

namespace reframe {

/// Where a reader builds a stream of texts one after another, such as the lines of a file. Each
/// text is built in a store that no text sees any more when there is one, so that a steady stream
/// needs no new storage; what it hands out are ordinary texts.
///
/// A reader may also read its bytes into blocks of the builder's: a text of bytes that lie whole
/// in a block is then a view of them, made without a copy.
class TextBuilder {
 public:
  TextBuilder() = default;
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;
  ~TextBuilder();

  /// Starts the next text, empty; error 14 without storage.
  void start() {
    may_ = 0;
    // The stores after the last text's are the ones least likely still seen.
    for (int turn = 1; turn <= 2; ++turn) {
      int next = (current_ + turn) & (store_count - 1);
      if (TextStore* s = stores_[next]; s != nullptr && s->refs == 1) {
        current_ = next;
        s->size = 0;
        return;
      }
    }
    start_elsewhere();
  }
  /// Adds `n` bytes to the text being built, which may be of the kinds in `may` (byte_kind) and
  /// of no other. Error 14 when the store cannot grow.
  void append(const char* bytes, int n, std::uint8_t may) {
    TextStore* s = stores_[current_];
    if (s->size + n > s->capacity) grow(n);
    std::memcpy(s->bytes + s->size, bytes, static_cast<std::size_t>(n));
    s->size += n;
    may_ |= may;
  }
  /// The number of bytes gathered since `start`.
  int size() const { return stores_[current_]->size; }
  /// The bytes gathered since `start`, as a text; error 5 past 32,767 bytes.
  Text finish() {
    TextStore* s = stores_[current_];
    if (s->size > max_text_length) raise_error(err::illegal_function_call);
    return TextAccess::view(s, 0, s->size, may_, 0);
  }
  /// A text of `n` bytes, built as `start`, `append` and `finish` build it.
  Text build(const char* bytes, int n, std::uint8_t may) {
    start();
    append(bytes, n, may);
    return finish();
  }

  /// What may be read past the `size` bytes of a block: a scan that looks at sixteen bytes at a
  /// time may start at any byte up to the one after them.
  static constexpr int block_slack = 16;
  /// Makes the blocks, of `size` bytes each, and starts with the first. They are made at once,
  /// so that reading a stream of any length needs no new storage while its texts see no more than
  /// a few blocks; std::bad_alloc without storage.
  void make_blocks(int size);
  /// The bytes of the block to read into next, which no text sees: the current one while none
  /// does, else another. Error 14 when every block is still seen and a new one cannot be had; the
  /// texts keep the ones they see, whose bytes never change.
  unsigned char* next_block();
  /// A text of the `n` bytes from `offset` of the current block, which may be of the kinds in
  /// `may` (byte_kind) and of no other.
  Text block_text(int offset, int n, std::uint8_t may) const {
    return TextAccess::view(block_, offset, n, may, 0);
  }

 private:
  void start_elsewhere();
  void grow(int n);
  // A reader's caller may keep parts of a few texts a while: the conversion keeps the line under
  // work, the label part just cut from it and the file label from the block's head line.
  static constexpr int store_count = 4;  // a power of two
  static_assert((store_count & (store_count - 1)) == 0);
  TextStore* stores_[store_count] = {};
  int current_ = 0;
  std::uint8_t may_ = 0;
  // One block more than the texts that the conversion keeps a while (see store_count), so that
  // one is free at every read. The builder holds each once; the current one is also in block_.
  static constexpr int block_count = 4;  // a power of two
  static_assert((block_count & (block_count - 1)) == 0);
  TextStore* blocks_[block_count] = {};
  TextStore* block_ = nullptr;
  int block_at_ = 0;
  int block_size_ = 0;
};

}  // namespace reframe
