/*
 * Reads the CrowdStrike agent identifier from the registry and wraps it as the host's sensor
 * findings. Errors travel up as results through the gathering interface and end in
 * get_sensor_assessments, which logs them and returns nothing.
 */
#include "assessment/host/sensors_gathering.hpp"

#include "assessment/host/registry_values.hpp"
#include "support/log/log.hpp"
#include "support/text/hex.hpp"

namespace korvel::assessment::host {
namespace {

constexpr std::string_view kTarget = "korvel_assessment::host::sensors";

}  // namespace

Result<std::string> read_crowdstrike_agent_id_value(const os::Registry& registry) {
  auto value = read_registry_value(registry, kCrowdstrikeKey, kCrowdstrikeValue);
  if (!value) return fail(std::move(value).error());
  // Bytes of another type would also convert to hex and pass for an identifier, so the type is
  // checked first. Bytes 0x0A 0xFF give "0aff".
  if (value->type != os::kRegBinary) return fail("couldn't parse the CrowdStrike Falcon agent ID in the registry");
  return text::hex_lower(value->data);
}

Result<std::string> CrowdstrikeGatherer::get() const { return read_crowdstrike_agent_id_value(*registry_); }

std::optional<SensorAssessments> get_sensor_assessments(const CrowdstrikeGathering& crowdstrike) {
  log::info(kTarget, "Attempting to retrieve CrowdStrike Falcon agent information.");
  auto agent_id = crowdstrike.get();
  if (!agent_id) {
    log::warn(kTarget, "Unable to retrieve CrowdStrike Falcon agent information: {}", agent_id.error().message());
    return std::nullopt;
  }
  log::info(kTarget, "Retrieved CrowdStrike Falcon agent information.");
  return SensorAssessments{CrowdstrikeFalconAssessment{std::move(*agent_id)}};
}

}  // namespace korvel::assessment::host
