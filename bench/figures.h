// The benchmark's figures: each printed with its target and whether it reaches it, and kept for
// the summary at the end.
#pragma once

#include <string>
#include <vector>

namespace reframe::bench {

struct Figure {
  std::string name;
  std::string measured;
  std::string target;
  bool pass = false;
};

/// Prints one figure and keeps it for the summary.
void figure(const std::string& name, const std::string& measured, const std::string& target,
            bool pass);
/// Prints every figure again, and how many reach their targets.
void print_summary();

/// `value` by a printf pattern.
std::string format(const char* pattern, double value);
/// 1234567 as 1,234,567.
std::string grouped(long long n);

struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread_of(std::vector<double> values);
double median_of(const std::vector<double>& values);

}  // namespace reframe::bench
