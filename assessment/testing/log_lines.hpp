#pragma once
// Test helper: captured records as "LEVEL target message".

#include <string>
#include <vector>

#include "support/log/log.hpp"

namespace korvel::assessment::testing {

inline std::vector<std::string> log_lines(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const log::Record& r : sink.records()) {
    out.push_back(std::string(log::level_name(r.level)) + " " + r.target + " " + r.message);
  }
  return out;
}

}  // namespace korvel::assessment::testing
