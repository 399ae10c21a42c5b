#pragma once
// The host facts record: what the workload assessment reports about the machine.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assessment/host/network_interfaces.hpp"
#include "assessment/host/process.hpp"
#include "assessment/host/sensors.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::host {

struct HostAssessment {
  std::string hostname;    // empty when reading it failed
  std::string machine_id;  // empty when reading it failed
  std::optional<ProcessAssessment> process;
  std::optional<std::string> system_serial_number;
  std::optional<SensorAssessments> sensors;
  // Non-loopback interfaces in adapter-list order; absent only when reading the list failed.
  std::optional<std::vector<NetworkInterface>> network_interfaces;
  friend bool operator==(const HostAssessment&, const HostAssessment&) = default;
};

// Fails only when the process path is not valid UTF-8.
[[nodiscard]] Result<nlohmann::ordered_json> to_json(const HostAssessment& host);
// The compact JSON text.
[[nodiscard]] Result<std::string> to_json_text(const HostAssessment& host);
std::string debug_string(const HostAssessment& host);

}  // namespace korvel::assessment::host
