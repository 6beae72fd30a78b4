/*
 * Formats measurements and keeps the list of figures that the summary repeats. Each call of
 * figure() appends to one list shared by the whole program and prints the row at once, so
 * print_summary has to come after the last of them. The statistics and number helpers keep no
 * state.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace reframe::bench {
namespace {

std::vector<Figure> figures;

void print(const Figure& f) {
  std::printf("  %-56s %-16s %-16s %s\n", f.name.c_str(), f.measured.c_str(), f.target.c_str(),
              f.pass ? "PASS" : "MISS");
}

}  // namespace

void figure(const std::string& name, const std::string& measured, const std::string& target,
            bool pass) {
  figures.push_back({name, measured, target, pass});
  print(figures.back());
  std::fflush(stdout);
}

void print_summary() {
  int missed = 0;
  std::printf("\nsummary\n  %-56s %-16s %-16s\n", "figure", "measured", "target");
  for (const Figure& f : figures) {
    print(f);
    missed += f.pass ? 0 : 1;
  }
  std::printf("%d of %zu figures reach their targets\n", static_cast<int>(figures.size()) - missed,
              figures.size());
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 1234567 before
    // the 2 (six left) and the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

Spread spread_of(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}

double median_of(const std::vector<double>& values) {
  return spread_of(values).median;
}

}  // namespace reframe::bench
