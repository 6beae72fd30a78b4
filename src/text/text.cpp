#include "text/text.h"

#include <cstring>

#include "text/scan.h"
#include "text/store.h"

namespace reframe {

namespace {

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

}  // namespace

// Both non-empty, together at most the longest text. `b` is joined onto `a` inside a's store
// when nothing else can see the bytes after a's end: either a ends where its store ends, or a is
// the store's only view. Otherwise the two are copied into a new store.
Text TextAccess::join(const Text& a, const Text& b) {
  TextStore* store = a.span_.store;
  int end = a.span_.offset + a.span_.length;
  auto may = static_cast<std::uint8_t>(a.span_.may | b.span_.may);
  auto sure = static_cast<std::uint8_t>(a.span_.sure | b.span_.sure);
  if (end != store->size && store->refs != 1) return joined_copy(a.view(), b.view(), may, sure);
  int size = end + b.span_.length;
  if (size > store->capacity) {
    // The store moves: a part of this very store is copied out of its new place.
    if (!reserve_text_store(store, size, end)) raise_error(err::out_of_string_space);
  }
  std::memmove(store->bytes + end, b.span_.store->bytes + b.span_.offset,
               static_cast<std::size_t>(b.span_.length));
  store->size = size;
  ++store->refs;
  return held(store, a.span_.offset, a.span_.length + b.span_.length, may, sure);
}

Text TextAccess::join_checked(const Text& a, const Text& b) {
  if (a.size() + b.size() > max_text_length) raise_error(err::illegal_function_call);
  return join(a, b);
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

}  // namespace reframe
