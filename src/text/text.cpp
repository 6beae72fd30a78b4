#include "text/text.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "errors/raise.h"

namespace reframe {

struct TextAccess {
  static Text view(const std::shared_ptr<std::string>& store, int offset, int length) {
    Text t;
    if (length > 0) {
      t.store_ = store;
      t.offset_ = offset;
      t.length_ = length;
    }
    return t;
  }
  static Text part(const Text& s, int offset, int length) {
    if (offset == 0 && length == s.length_) return s;
    return view(s.store_, s.offset_ + offset, length);
  }
  static std::shared_ptr<std::string> new_store(std::string&& bytes) {
    try {
      return std::make_shared<std::string>(std::move(bytes));
    } catch (const std::bad_alloc&) {
      raise_error(err::out_of_string_space);
    }
  }
  // Joins `b` onto `a` inside a's store when nothing else can see the bytes after a's end:
  // either a ends where its store ends, or a is the store's only view.
  static bool extend_in_place(const Text& a, const Text& b, Text& result) {
    std::string& store = *a.store_;
    auto end = static_cast<std::size_t>(a.offset_ + a.length_);
    if (end != store.size()) {
      if (a.store_.use_count() != 1) return false;
      store.resize(end);
    }
    try {
      if (b.store_ == a.store_) {
        std::string copy(b.view());
        store.append(copy);
      } else {
        store.append(b.view());
      }
    } catch (const std::bad_alloc&) {
      raise_error(err::out_of_string_space);
    }
    result = view(a.store_, a.offset_, a.length_ + b.length_);
    return true;
  }
};

namespace {

// One store of blanks serves every spaces() result; it is never written to, because no view of
// it can be its only view and only a view of all of it ends where it ends. It is made at the
// first use, where storage can run short as for any other new text.
const std::shared_ptr<std::string>& blank_store() {
  static const auto store = [] {
    try {
      return std::make_shared<std::string>(max_text_length, ' ');
    } catch (const std::bad_alloc&) {
      raise_error(err::out_of_string_space);
    }
  }();
  return store;
}

// The shared slicing rule: zero-based first offset k, count c.
Text slice(const Text& s, int k, int c) {
  if (c < 0) raise_error(err::illegal_function_call);
  if (k >= s.size()) return Text();
  return TextAccess::part(s, k, std::min(c, s.size() - k));
}

}  // namespace

Text::Text(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(max_text_length)) {
    raise_error(err::illegal_function_call);
  }
  if (bytes.empty()) return;
  try {
    *this = adopt(std::string(bytes));
  } catch (const std::bad_alloc&) {
    raise_error(err::out_of_string_space);
  }
}

Text Text::adopt(std::string&& bytes) {
  if (bytes.size() > static_cast<std::size_t>(max_text_length)) {
    raise_error(err::illegal_function_call);
  }
  int length = static_cast<int>(bytes.size());
  return TextAccess::view(TextAccess::new_store(std::move(bytes)), 0, length);
}

std::string& TextBuilder::start() {
  // Only the builder holds a store that no text sees: its bytes may go. The search starts after
  // the store of the last text, which is the one most likely still seen.
  for (int turn = 1; turn <= store_count; ++turn) {
    int slot = (current_ + turn) % store_count;
    if (stores_[slot] && stores_[slot].use_count() == 1) {
      current_ = slot;
      stores_[slot]->clear();
      return *stores_[slot];
    }
  }
  // All are still seen: the next makes way for a new store and lives on with its texts.
  current_ = (current_ + 1) % store_count;
  stores_[current_] = TextAccess::new_store(std::string());
  return *stores_[current_];
}

Text TextBuilder::finish() {
  const std::shared_ptr<std::string>& store = stores_[current_];
  if (store->size() > static_cast<std::size_t>(max_text_length)) {
    raise_error(err::illegal_function_call);
  }
  return TextAccess::view(store, 0, static_cast<int>(store->size()));
}

Text trim_right(const Text& s, const Where& where) {
  ServiceCall call(where);
  std::string_view v = s.view();
  auto last = v.find_last_not_of(' ');
  return TextAccess::part(s, 0, last == std::string_view::npos ? 0 : static_cast<int>(last) + 1);
}

Text trim_left(const Text& s, const Where& where) {
  ServiceCall call(where);
  std::string_view v = s.view();
  auto first = v.find_first_not_of(' ');
  if (first == std::string_view::npos) return Text();
  return TextAccess::part(s, static_cast<int>(first), s.size() - static_cast<int>(first));
}

bool text_equal(const Text& a, const Text& b, const Where& where) {
  ServiceCall call(where);
  return a.view() == b.view();
}

Int16 find_text(const Text& s, const Text& p, const Where& where) {
  ServiceCall call(where);
  if (s.empty()) return 0;
  if (p.empty()) return 1;
  auto at = s.view().find(p.view());
  return at == std::string_view::npos ? Int16{0} : static_cast<Int16>(at + 1);
}

Text left_text(const Text& s, Int16 n, const Where& where) {
  ServiceCall call(where);
  return slice(s, 0, n);
}

Text right_text(const Text& s, Int16 n, const Where& where) {
  ServiceCall call(where);
  int k = n > s.size() ? 0 : s.size() - n;
  return slice(s, k, n);
}

Text mid_text(const Text& s, Int16 start, Int16 count, const Where& where) {
  ServiceCall call(where);
  if (start < 1) raise_error(err::illegal_function_call);
  return slice(s, start - 1, count);
}

Int16 text_length(const Text& s, const Where& where) {
  ServiceCall call(where);
  return static_cast<Int16>(s.size());
}

Int16 first_code(const Text& s, const Where& where) {
  ServiceCall call(where);
  if (s.empty()) raise_error(err::illegal_function_call);
  return static_cast<Int16>(static_cast<unsigned char>(s.view()[0]));
}

Text int_to_text(Int16 n, const Where& where) {
  ServiceCall call(where);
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
  return Text(std::string_view(digits + at, sizeof digits - at));
}

Text spaces(Int16 n, const Where& where) {
  ServiceCall call(where);
  if (n < 0) raise_error(err::illegal_function_call);
  return TextAccess::view(blank_store(), 0, n);
}

Text concat_text(const Text& a, const Text& b, const Where& where) {
  ServiceCall call(where);
  if (b.empty()) return a;
  if (a.empty()) return b;
  if (a.size() + b.size() > max_text_length) raise_error(err::illegal_function_call);
  Text result;
  if (TextAccess::extend_in_place(a, b, result)) return result;
  std::string joined;
  try {
    joined.reserve(static_cast<std::size_t>(a.size() + b.size()));
    joined.append(a.view());
    joined.append(b.view());
  } catch (const std::bad_alloc&) {
    raise_error(err::out_of_string_space);
  }
  return Text::adopt(std::move(joined));
}

void assign_text(Text& v, const Text& s, const Where& where) {
  ServiceCall call(where);
  v = s;
}

}  // namespace reframe
