// Text values and the operations the conversion edits lines with.
//
// A Text is a view of 0 to 32,767 bytes into a shared, append-only store (store.h). Slices and
// trims are new views of the same store, so an operation whose result equals an operand, or is a
// part of it, copies nothing; joining onto a text that ends where its store ends appends in place.
// Bytes in the store below a view's end never change, so no view sees another's edits.
//
// A text is marked with the kinds of bytes it may hold and those it surely holds (byte_kind), so
// that a search can tell without a look that a text cannot hold a pattern. The marks must be
// true of the bytes: the may-marks cover every kind the bytes hold, the sure-marks none they do
// not. The test build asserts it wherever a search relies on it.
//
// Every operation that the conversion calls takes the caller's source location, so that a failure
// deep inside it is reported at the conversion's own call; the ones that cannot fail only take
// it. No operation calls another service, so each names its place as a leaf. The operations that
// only look at or slice their operands are inline: they run a few times for every line.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "errors/assert.h"
#include "errors/raise.h"
#include "text/scan.h"
#include "text/store.h"

namespace reframe {

using Int16 = std::int16_t;

class Text {
 public:
  /// The empty text, which every variable holds until it is assigned.
  Text() noexcept {}
  /// A text holding a copy of these bytes: error 5 past 32,767 bytes, 14 without storage.
  explicit Text(std::string_view bytes);
  /// A text of the bytes of a string that is given up; the same limits.
  static Text adopt(std::string&& bytes);

  // A text moved from is left empty. Copied, then reset, in two plain steps: the same through
  // std::exchange costs the line path some fifteen instructions a line.
  Text(const Text& other) noexcept : span_(other.span_) { hold(); }
  Text(Text&& other) noexcept : span_(other.span_) { other.span_ = Span{}; }
  Text& operator=(const Text& other) noexcept {
    other.hold();
    drop();
    span_ = other.span_;
    return *this;
  }
  [[gnu::always_inline]] Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      drop();
      span_ = other.span_;
      other.span_ = Span{};
    }
    return *this;
  }
  ~Text() { drop(); }

  std::string_view view() const {
    return std::string_view(span_.store->bytes + span_.offset,
                            static_cast<std::size_t>(span_.length));
  }
  int size() const { return span_.length; }
  bool empty() const { return span_.length == 0; }
  /// True when no byte of the text is below 32: it shows as it is, one column a byte.
  bool plain() const {
    REFRAME_ASSERT(kinds_are_true());
    return (span_.may & byte_kind::control) == 0;
  }
  /// The kinds of bytes (byte_kind) that the text may hold, and those that it surely holds.
  std::uint8_t may_hold() const { return span_.may; }
  std::uint8_t surely_holds() const { return span_.sure; }
  /// True when the marks are true of the bytes: the text may hold every kind that it holds, and
  /// surely holds only kinds that it holds. It looks at every byte, so only assertions ask.
  bool kinds_are_true() const {
    std::uint8_t kinds = kinds_of(view());
    return (kinds & ~span_.may) == 0 && (span_.sure & ~kinds) == 0;
  }
  /// True when both views lie in one store: the result of an operation was not copied.
  bool shares_storage_with(const Text& other) const {
    return span_.store != &no_store && span_.store == other.span_.store;
  }

 private:
  friend struct TextAccess;
  void hold() const noexcept {
    if (span_.store != &no_store) ++span_.store->refs;
  }
  void drop() noexcept {
    if (span_.store != &no_store && --span_.store->refs == 0) release_text_store(span_.store);
  }
  // The whole of a text's value, so that a copy or a reset is one assignment.
  struct Span {
    TextStore* store = &no_store;  // an empty text holds no store of its own
    int offset = 0;
    int length = 0;
    // A part of a text may hold what the whole holds, and surely holds only what it was made with.
    std::uint8_t may = 0;
    std::uint8_t sure = 0;
  };
  Span span_;
  // A text of these fields, which takes over a hold on the store that the caller has.
  explicit Text(const Span& span) noexcept : span_(span) {}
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
    if (offset == 0 && length == s.span_.length) return s;
    return view(s.span_.store, s.span_.offset + offset, length, s.span_.may, 0);
  }
  /// A text that takes over one hold on `store`, which has `length` > 0 bytes from `offset`.
  static Text held(TextStore* store, int offset, int length, std::uint8_t may, std::uint8_t sure) {
    // Made whole, not assigned into an empty text: that costs the line path an instruction a line.
    return Text(Text::Span{store, offset, length, may, sure});
  }
  static Text join(const Text& a, const Text& b);
  /// join, with error 5 when the two together pass the longest text.
  static Text join_checked(const Text& a, const Text& b);
  /// True when `p` is a view of the first bytes of `s`: `s` then starts with it, unlooked at.
  static bool leads(const Text& p, const Text& s) {
    return p.span_.store == s.span_.store && p.span_.offset == s.span_.offset &&
           p.span_.length <= s.span_.length;
  }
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
  REFRAME_ASSERT(s.kinds_are_true() && p.kinds_are_true());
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
