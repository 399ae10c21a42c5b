#include "assessment/host/sensors/crowdstrike.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment::host {

nlohmann::ordered_json to_json(const CrowdstrikeFalconAssessment& assessment) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["agentId"] = assessment.agent_id;
  return j;
}

std::string debug_string(const CrowdstrikeFalconAssessment& assessment) {
  return detail::record_debug("CrowdstrikeFalconAssessment", {{"agent_id", detail::debug_quote(assessment.agent_id)}});
}

}  // namespace korvel::assessment::host
