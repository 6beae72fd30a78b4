// Text values and the operations the conversion edits lines with.
//
// A Text is a view of 0 to 32,767 bytes into a shared, append-only store. Slices and trims are new
// views of the same store, so an operation whose result equals an operand, or is a part of it,
// copies nothing; joining onto a text that ends where its store ends appends in place. Bytes in
// the store below a view's end never change, so no view sees another's edits.
//
// Every operation that the conversion calls takes the caller's source location, so that a failure
// deep inside it is reported at the conversion's own call.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace reframe {

using Int16 = std::int16_t;

/// The longest text there is.
inline constexpr int max_text_length = 32767;

class Text {
 public:
  /// The empty text, which every variable holds until it is assigned.
  Text() = default;
  /// A text holding a copy of these bytes: error 5 past 32,767 bytes, 14 without storage.
  explicit Text(std::string_view bytes);
  /// A text that takes over these bytes without copying them; the same limits.
  static Text adopt(std::string&& bytes);

  std::string_view view() const {
    return store_ ? std::string_view(store_->data() + offset_, length_) : std::string_view();
  }
  int size() const { return length_; }
  bool empty() const { return length_ == 0; }
  /// True when both views lie in one store: the result of an operation was not copied.
  bool shares_storage_with(const Text& other) const {
    return store_ != nullptr && store_ == other.store_;
  }

 private:
  friend struct TextAccess;
  std::shared_ptr<std::string> store_;
  int offset_ = 0;
  int length_ = 0;
};

/// Where a reader builds a stream of texts one after another, such as the lines of a file. Each
/// text is built in a store that no text sees any more when there is one, so that a steady stream
/// needs no new storage; what it hands out are ordinary texts.
class TextBuilder {
 public:
  /// Starts the next text, empty, and gives the bytes to gather it in; error 14 without storage.
  std::string& start();
  /// The bytes gathered since `start`, as a text; error 5 past 32,767 bytes.
  Text finish();

 private:
  // A reader's caller may keep parts of a few texts a while: the conversion keeps the line under
  // work, the label part just cut from it and the file label from the block's head line.
  static constexpr int store_count = 4;
  std::shared_ptr<std::string> stores_[store_count];
  int current_ = 0;
};

using Where = std::source_location;

/// `s` without its trailing blanks (0x20 only).
Text trim_right(const Text& s, const Where& where = Where::current());
/// `s` without its leading blanks (0x20 only).
Text trim_left(const Text& s, const Where& where = Where::current());
/// Byte-exact equality.
bool text_equal(const Text& a, const Text& b, const Where& where = Where::current());
/// 1-based position of the first `p` in `s`; 0 when absent or when `s` is empty; 1 for empty `p`.
Int16 find_text(const Text& s, const Text& p, const Where& where = Where::current());
/// The first `n` bytes of `s`; error 5 when `n` < 0.
Text left_text(const Text& s, Int16 n, const Where& where = Where::current());
/// The last `n` bytes of `s`; error 5 when `n` < 0.
Text right_text(const Text& s, Int16 n, const Where& where = Where::current());
/// Up to `count` bytes of `s` from 1-based `start`; error 5 when `start` < 1 or `count` < 0.
Text mid_text(const Text& s, Int16 start, Int16 count, const Where& where = Where::current());
Int16 text_length(const Text& s, const Where& where = Where::current());
/// The value of the first byte, 0 to 255; error 5 for the empty text.
Int16 first_code(const Text& s, const Where& where = Where::current());
/// A sign position (blank or "-") followed by the decimal digits: " 0", "-32768".
Text int_to_text(Int16 n, const Where& where = Where::current());
/// `n` blanks; error 5 when `n` < 0.
Text spaces(Int16 n, const Where& where = Where::current());
/// `a` followed by `b`; error 5 when both are non-empty and the sum passes 32,767 bytes.
Text concat_text(const Text& a, const Text& b, const Where& where = Where::current());
/// `v` now holds `s`.
void assign_text(Text& v, const Text& s, const Where& where = Where::current());

}  // namespace reframe
