#include "assessment/host/sensors.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment::host {

nlohmann::ordered_json to_json(const SensorAssessments& sensors) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["crowdStrike"] = sensors.crowdstrike ? to_json(*sensors.crowdstrike) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string debug_string(const SensorAssessments& sensors) {
  return detail::record_debug(
      "SensorAssessments",
      {{"crowdstrike", detail::optional_debug(sensors.crowdstrike, [](const CrowdstrikeFalconAssessment& c) {
          return debug_string(c);
        })}});
}

}  // namespace korvel::assessment::host
