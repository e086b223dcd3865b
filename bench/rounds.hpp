// What the whole-process benchmarks share: numbers and lists they take from the environment, and
// the median of the figures of their rounds. Plain functions, any thread.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace bench_rounds {

inline long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// Whether `part` is one of the comma-separated names in the environment variable `name`, or the
// variable is unset or empty (then every part runs).
inline bool env_lists(const char* name, std::string_view part) {
  const char* v = std::getenv(name);
  if (!v || !*v) return true;
  const std::string list = "," + std::string(v) + ",";
  return list.find("," + std::string(part) + ",") != std::string::npos;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace bench_rounds
