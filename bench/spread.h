// The figures of repeated runs: their median, and "min/median/max".
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace wlctrace::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// With `decimals` places each.
inline std::string spread(std::vector<double> v, int decimals) {
  std::sort(v.begin(), v.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.*f/%.*f/%.*f", decimals, v.front(), decimals, v[v.size() / 2],
                decimals, v.back());
  return text;
}

}  // namespace wlctrace::bench
