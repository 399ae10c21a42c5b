#pragma once
// The CrowdStrike Falcon sensor's agent identifier.

#include <string>

#include <nlohmann/json.hpp>

namespace korvel::assessment::host {

struct CrowdstrikeFalconAssessment {
  // Lowercase hex, two digits per byte.
  std::string agent_id;
  friend bool operator==(const CrowdstrikeFalconAssessment&, const CrowdstrikeFalconAssessment&) = default;
};

nlohmann::ordered_json to_json(const CrowdstrikeFalconAssessment& assessment);
std::string debug_string(const CrowdstrikeFalconAssessment& assessment);

}  // namespace korvel::assessment::host
