// The channel's line rules, written from the rules alone, for the fuzz targets to hold the
// program to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "files/channel.h"

namespace reframe::fuzzing {

struct Split {
  LineEnds ends = LineEnds::crlf;
  std::vector<std::string> lines;
  bool too_long = false;  // the line after the last one here is longer than a text may hold
};

/// The first `judged` bytes choose the line ends: with an LF and no CR among them, a bare LF
/// ends a line, and is left out of it, wherever it stands. Otherwise a line ends at the first CR
/// that does not come right after an LF of the same line. Either way an LF right after that CR
/// goes with it. A Ctrl-Z ends the input; NUL bytes are left out.
inline Split split_lines(std::string_view bytes, std::size_t judged = 512) {
  constexpr char cr = '\r';
  constexpr char lf = '\n';
  constexpr std::size_t longest_line = 32766;
  Split split;
  std::string_view first = bytes.substr(0, judged);
  if (first.find(lf) != std::string_view::npos && first.find(cr) == std::string_view::npos) {
    split.ends = LineEnds::lf;
  }
  const bool lf_ends = split.ends == LineEnds::lf;
  std::size_t end = bytes.find('\x1A');
  if (end == std::string_view::npos) end = bytes.size();
  for (std::size_t i = 0; i < end;) {
    std::size_t k = i;
    while (k < end && !(bytes[k] == cr && (k == i || bytes[k - 1] != lf)) &&
           !(lf_ends && bytes[k] == lf))
      ++k;
    std::string line;
    for (std::size_t j = i; j < k; ++j) {
      if (bytes[j] != '\0') line.push_back(bytes[j]);
    }
    if (line.size() > longest_line) {
      split.too_long = true;
      return split;
    }
    split.lines.push_back(std::move(line));
    if (k == end) break;
    i = k + 1;
    if (bytes[k] == cr && i < end && bytes[i] == lf) ++i;
  }
  return split;
}

}  // namespace reframe::fuzzing
