#pragma once
// The status history lives for the whole process, so a test counts only the lines
// logged after it took its mark.

#include <algorithm>
#include <string>
#include <vector>

#include "diagnostics/log.h"

namespace tovtest {

class LogLines {
 public:
  LogLines() : start_(GetStatusHistory().size()) {}

  std::vector<std::wstring> Lines() const {
    const std::vector<StatusHistoryEntry> all = GetStatusHistory();
    std::vector<std::wstring> lines;
    for (size_t i = start_; i < all.size(); ++i) lines.push_back(all[i].message);
    return lines;
  }

  // How many lines since the mark are exactly this text (debug lines carry
  // "DEBUG: " in front).
  int Count(const std::wstring& line) const {
    const std::vector<std::wstring> lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  size_t start_;
};

}  // namespace tovtest
