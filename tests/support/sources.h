// Building the lines of a source, and of the script entries it comes to, as the tests that
// convert one write them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace reframe::testing {

inline std::string blanks(std::size_t n) {
  return std::string(n, ' ');
}

/// The label, then blanks up to the column `column` counts from 1 (at least one), then `rest`.
inline std::string in_column(const std::string& label, std::size_t column,
                             const std::string& rest) {
  return label + blanks(label.size() + 1 < column ? column - 1 - label.size() : 1) + rest;
}

// The columns of a tidy source: FILE at 22, KEY and RECORD at 26, field types at 29.
inline std::string head(const std::string& label, const std::string& rest) {
  return in_column(label, 22, rest);
}
inline std::string key(const std::string& label, const std::string& rest) {
  return in_column(label, 26, rest);
}
inline std::string field(const std::string& label, const std::string& rest) {
  return in_column(label, 29, rest);
}
inline std::string record_line() {
  return key("Record", "RECORD,PRE()");
}
inline std::string end_record_line() {
  return blanks(25) + "END";
}
inline std::string end_file_line() {
  return blanks(21) + "END";
}

/// The three lines of update_.bat for the structure `label` of BASE.fil, without line ends.
inline std::vector<std::string> script_entry(const std::string& label, const std::string& base) {
  return {"echo Processing file " + label + "  Please wait...",
          "if exist " + label + ".dat cfil " + base + ".fil " + label + " /v",
          "if not exist " + label + ".dat cfil " + base + ".fil " + label + " I= /v"};
}

}  // namespace reframe::testing
