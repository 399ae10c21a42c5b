#pragma once
// The JSON files test peers share with their tests: routes they re-read, requests they log.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel::testing {

// Writes `value` to `path` whole: a peer reading it meanwhile sees the old text or the new one.
void write_json(const std::string& path, const nlohmann::json& value);
// The value of each line of `path`, oldest first (none while the file does not exist).
std::vector<nlohmann::json> read_json_lines(const std::string& path);

}  // namespace korvel::testing
