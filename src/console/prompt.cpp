#include "console/prompt.h"

namespace reframe {
namespace {

constexpr std::string_view blanks = " \t\n";

}  // namespace

std::optional<std::string> reply_item(std::string_view line) {
  std::size_t start = line.find_first_not_of(blanks);
  if (start == std::string_view::npos) return std::string();
  line.remove_prefix(start);
  if (line.front() == '"') {
    // Blanks inside the quotes are kept; an unclosed quote runs to the end of the line.
    std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return std::string(line.substr(1));
    std::string item(line.substr(1, close - 1));
    if (line.find_first_not_of(blanks, close + 1) != std::string_view::npos) return std::nullopt;
    return item;
  }
  if (line.find(',') != std::string_view::npos) return std::nullopt;
  std::size_t last = line.find_last_not_of(' ');
  return std::string(line.substr(0, last + 1));
}

}  // namespace reframe
