/*
 * Renders the sensor findings as JSON and as a compact debug text, leaving the agent's own part to
 * its to_json and debug_string.
 */
#include "assessment/host/sensors.hpp"

#include "support/debug/debug.hpp"

namespace korvel::assessment::host {

nlohmann::ordered_json to_json(const SensorAssessments& sensors) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The key is written even without an agent, with null as its value.
  j["crowdStrike"] = sensors.crowdstrike ? to_json(*sensors.crowdstrike) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string debug_string(const SensorAssessments& sensors) {
  return debug::Node::record("SensorAssessments",
                             {{"crowdstrike", debug::optional_of(sensors.crowdstrike, [](const CrowdstrikeFalconAssessment& c) {
                                 return debug::Node::raw(debug_string(c));
                               })}})
      .compact();
}

}  // namespace korvel::assessment::host
