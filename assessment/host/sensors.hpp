#pragma once
// The security-sensor agents found on the host.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "assessment/host/sensors/crowdstrike.hpp"

namespace korvel::assessment::host {

struct SensorAssessments {
  std::optional<CrowdstrikeFalconAssessment> crowdstrike;
  friend bool operator==(const SensorAssessments&, const SensorAssessments&) = default;
};

// {"crowdStrike": null or the agent object}
nlohmann::ordered_json to_json(const SensorAssessments& sensors);
std::string debug_string(const SensorAssessments& sensors);

}  // namespace korvel::assessment::host
