// Text values and the operations the conversion edits lines with.
//
// A Text is a view of 0 to 32,767 bytes into a shared, append-only store. Slices and trims are new
// views of the same store, so an operation whose result equals an operand, or is a part of it,
// copies nothing; joining onto a text that ends where its store ends appends in place. Bytes in
// the store below a view's end never change, so no view sees another's edits.
//
// A store that no text sees any more is kept for the next text that needs one, up to a few of
// them, so a steady stream of lines and edits needs no new storage.
//
// Every operation that the conversion calls takes the caller's source location, so that a failure
// deep inside it is reported at the conversion's own call; the ones that cannot fail only take
// it. No operation calls another service, so each names its place as a leaf. The operations that
// only look at or slice their operands are inline: they run a few times for every line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/raise.h"
#include "text/scan.h"

namespace reframe {

using Int16 = std::int16_t;

/// The longest text there is.
inline constexpr int max_text_length = 32767;

/// The bytes that texts are views of; counted, never shared between threads.
struct TextStore {
  int refs = 1;      // texts and builders that hold it
  int size = 0;      // bytes in use
  int capacity = 0;  // bytes allocated
  char* bytes = nullptr;
  TextStore* next_spare = nullptr;  // while it is kept for reuse
};

/// What every empty text points at: no bytes, and never held or given back. A text is tested for
/// it when copied or dropped, so that a text known to be empty, such as one just moved from,
/// costs nothing to drop.
inline constinit char no_bytes[1] = {};
inline constinit TextStore no_store{1, 0, 0, no_bytes, nullptr};

/// Hands a store that nothing holds any more back, to be kept or freed.
void release_text_store(TextStore* store) noexcept;
/// Frees the stores kept for reuse, so that the next texts allocate anew.
void release_spare_text_stores() noexcept;

class Text {
 public:
  /// The empty text, which every variable holds until it is assigned.
  Text() noexcept {}
  /// A text holding a copy of these bytes: error 5 past 32,767 bytes, 14 without storage.
  explicit Text(std::string_view bytes);
  /// A text of the bytes of a string that is given up; the same limits.
  static Text adopt(std::string&& bytes);

  Text(const Text& other) noexcept
      : store_(other.store_),
        offset_(other.offset_),
        length_(other.length_),
        may_(other.may_),
        sure_(other.sure_) {
    hold();
  }
  Text(Text&& other) noexcept
      : store_(other.store_),
        offset_(other.offset_),
        length_(other.length_),
        may_(other.may_),
        sure_(other.sure_) {
    other.store_ = &no_store;
    other.offset_ = 0;
    other.length_ = 0;
    other.may_ = other.sure_ = 0;
  }
  Text& operator=(const Text& other) noexcept {
    other.hold();
    drop();
    store_ = other.store_;
    offset_ = other.offset_;
    length_ = other.length_;
    may_ = other.may_;
    sure_ = other.sure_;
    return *this;
  }
  [[gnu::always_inline]] Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      drop();
      store_ = other.store_;
      offset_ = other.offset_;
      length_ = other.length_;
      may_ = other.may_;
      sure_ = other.sure_;
      other.store_ = &no_store;
      other.offset_ = 0;
      other.length_ = 0;
      other.may_ = other.sure_ = 0;
    }
    return *this;
  }
  ~Text() { drop(); }

  std::string_view view() const {
    return std::string_view(store_->bytes + offset_, static_cast<std::size_t>(length_));
  }
  int size() const { return length_; }
  bool empty() const { return length_ == 0; }
  /// True when no byte of the text is below 32: it shows as it is, one column a byte.
  bool plain() const { return (may_ & byte_kind::control) == 0; }
  /// The kinds of bytes (byte_kind) that the text may hold, and those that it surely holds.
  std::uint8_t may_hold() const { return may_; }
  std::uint8_t surely_holds() const { return sure_; }
  /// True when both views lie in one store: the result of an operation was not copied.
  bool shares_storage_with(const Text& other) const {
    return store_ != &no_store && store_ == other.store_;
  }

 private:
  friend struct TextAccess;
  void hold() const noexcept {
    if (store_ != &no_store) ++store_->refs;
  }
  void drop() noexcept {
    if (store_ != &no_store && --store_->refs == 0) release_text_store(store_);
  }
  // An empty text holds no store of its own.
  TextStore* store_ = &no_store;
  int offset_ = 0;
  int length_ = 0;
  // A part of a text may hold what the whole holds, and surely holds only what it was made with.
  std::uint8_t may_ = 0;
  std::uint8_t sure_ = 0;
};

using Where = std::source_location;

/// The views and counts that the inline operations below build on.
struct TextAccess {
  static Text view(TextStore* store, int offset, int length, std::uint8_t may, std::uint8_t sure) {
    if (length <= 0) return Text();
    ++store->refs;
    return held(store, offset, length, may, sure);
  }
  static Text part(const Text& s, int offset, int length) {
    if (offset == 0 && length == s.length_) return s;
    return view(s.store_, s.offset_ + offset, length, s.may_, 0);
  }
  /// A text that takes over one hold on `store`, which has `length` > 0 bytes from `offset`.
  static Text held(TextStore* store, int offset, int length, std::uint8_t may, std::uint8_t sure) {
    Text t;
    t.store_ = store;
    t.offset_ = offset;
    t.length_ = length;
    t.may_ = may;
    t.sure_ = sure;
    return t;
  }
  static Text join(const Text& a, const Text& b);
  /// join, with error 5 when the two together pass the longest text.
  static Text join_checked(const Text& a, const Text& b);
  /// True when `p` is a view of the first bytes of `s`: `s` then starts with it, unlooked at.
  static bool leads(const Text& p, const Text& s) {
    return p.store_ == s.store_ && p.offset_ == s.offset_ && p.length_ <= s.length_;
  }
};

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

namespace text_detail {
// The shared slicing rule: zero-based first offset k, count c.
inline Text slice(const Text& s, int k, int c) {
  if (c < 0) raise_error(err::illegal_function_call);
  if (k >= s.size()) return Text();
  return TextAccess::part(s, k, c < s.size() - k ? c : s.size() - k);
}
}  // namespace text_detail

/// `s` without its trailing blanks (0x20 only).
inline Text trim_right(const Text& s, Where = Where::current()) {
  std::string_view v = s.view();
  if (v.empty() || v.back() != ' ') return s;
  std::size_t end =
      without_trailing_blanks(reinterpret_cast<const unsigned char*>(v.data()), v.size());
  return TextAccess::part(s, 0, static_cast<int>(end));
}

/// `s` without its leading blanks (0x20 only).
inline Text trim_left(const Text& s, Where = Where::current()) {
  std::string_view v = s.view();
  std::size_t first = 0;
  while (first < v.size() && v[first] == ' ')
    ++first;
  return TextAccess::part(s, static_cast<int>(first), s.size() - static_cast<int>(first));
}

/// Byte-exact equality.
inline bool text_equal(const Text& a, const Text& b, Where = Where::current()) {
  return a.size() == b.size() && (a.empty() || a.view() == b.view());
}

/// 1-based position of the first `p` in `s`; 0 when absent or when `s` is empty; 1 for empty `p`.
inline Int16 find_text(const Text& s, const Text& p, Where = Where::current()) {
  if (s.empty()) return 0;
  if (p.empty() || TextAccess::leads(p, s)) return 1;
  if ((p.surely_holds() & ~s.may_hold()) != 0) return 0;
  std::size_t at = find_bytes(s.view(), p.view());
  return at == std::string_view::npos ? 0 : static_cast<Int16>(at + 1);
}

/// The first `n` bytes of `s`, all of them when it is shorter, for `n` >= 0: a part, which cannot
/// fail and so names no place.
inline Text first_bytes(const Text& s, int n) {
  return TextAccess::part(s, 0, n < s.size() ? n : s.size());
}

/// `s` with its first `front.size()` bytes (no more than `s` has) replaced by `front`, whose bytes
/// are of the kinds in `front_kinds` (byte_kind) and no other. It is built in a store kept for
/// reuse, so it asks for no storage and cannot fail; the empty text when no kept store has the
/// room, or when `s` is empty.
Text replace_front_without_storage(const Text& s, std::string_view front,
                                   std::uint8_t front_kinds) noexcept;

/// `s` without the `count` bytes from offset `from`, which lie inside it with bytes on both sides.
/// It is built in a store kept for reuse, so it asks for no storage and cannot fail; the empty
/// text when no kept store has the room.
Text cut_without_storage(const Text& s, int from, int count) noexcept;

/// The first `n` bytes of `s`; error 5 when `n` < 0.
inline Text left_text(const Text& s, Int16 n, Where where = Where::current()) {
  ServiceCall::enter_leaf(where);
  return text_detail::slice(s, 0, n);
}

/// The last `n` bytes of `s`; error 5 when `n` < 0.
inline Text right_text(const Text& s, Int16 n, Where where = Where::current()) {
  ServiceCall::enter_leaf(where);
  int k = n > s.size() ? 0 : s.size() - n;
  return text_detail::slice(s, k, n);
}

/// Up to `count` bytes of `s` from 1-based `start`; error 5 when `start` < 1 or `count` < 0.
inline Text mid_text(const Text& s, Int16 start, Int16 count, Where where = Where::current()) {
  ServiceCall::enter_leaf(where);
  if (start < 1) raise_error(err::illegal_function_call);
  return text_detail::slice(s, start - 1, count);
}

inline Int16 text_length(const Text& s, Where = Where::current()) {
  return static_cast<Int16>(s.size());
}

/// The value of the first byte, 0 to 255; error 5 for the empty text.
inline Int16 first_code(const Text& s, Where where = Where::current()) {
  ServiceCall::enter_leaf(where);
  if (s.empty()) raise_error(err::illegal_function_call);
  return static_cast<Int16>(static_cast<unsigned char>(s.view()[0]));
}

/// A sign position (blank or "-") followed by the decimal digits: " 0", "-32768".
Text int_to_text(Int16 n, Where where = Where::current());
/// `n` blanks; error 5 when `n` < 0.
Text spaces(Int16 n, Where where = Where::current());
/// `a` followed by `b`; error 5 when both are non-empty and the sum passes 32,767 bytes.
inline Text concat_text(const Text& a, const Text& b, Where where = Where::current()) {
  ServiceCall::enter_leaf(where);
  if (b.empty()) return a;
  if (a.empty()) return b;
  return TextAccess::join_checked(a, b);
}

/// `v` now holds `s`.
inline void assign_text(Text& v, const Text& s, Where = Where::current()) {
  v = s;
}

}  // namespace reframe
