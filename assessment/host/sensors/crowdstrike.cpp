/*
 * Renders the sensor's agent identifier as a JSON object under the key agentId, and as a compact
 * debug record under the field name agent_id.
 */
#include "assessment/host/sensors/crowdstrike.hpp"

#include "support/debug/debug.hpp"

namespace korvel::assessment::host {

nlohmann::ordered_json to_json(const CrowdstrikeFalconAssessment& assessment) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["agentId"] = assessment.agent_id;
  return j;
}

std::string debug_string(const CrowdstrikeFalconAssessment& assessment) {
  return debug::Node::record("CrowdstrikeFalconAssessment", {{"agent_id", debug::str(assessment.agent_id)}}).compact();
}

}  // namespace korvel::assessment::host
