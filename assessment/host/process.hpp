#pragma once
// The client process as the host facts report it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error/error.hpp"

namespace korvel::assessment::host {

struct ProcessAssessment {
  std::filesystem::path exe_path;
  std::string user_name;
  std::uint32_t pid = 0;
  std::string name;
  std::string command_line;
  // SHA-256 of the executable, 64 lowercase hex digits.
  std::optional<std::string> exe_hash;
  friend bool operator==(const ProcessAssessment&, const ProcessAssessment&) = default;
};

// Fails only for an executable path that is not valid UTF-8: "path contains invalid UTF-8 characters".
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const ProcessAssessment& process);
std::string debug_string(const ProcessAssessment& process);

}  // namespace korvel::assessment::host
