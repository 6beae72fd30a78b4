#include "console/tail.h"

namespace reframe {

std::string normalised_tail(std::string_view raw) {
  std::size_t start = raw.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  std::string tail;
  for (char c : raw.substr(start)) {
    if (c == '\r' || c == '\0') break;
    tail += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // A tail of blanks before a CR is as empty as one of blanks alone.
  if (tail.find_first_not_of(' ') == std::string::npos) tail.clear();
  return tail;
}

}  // namespace reframe
