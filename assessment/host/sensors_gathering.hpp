#pragma once
// The security-sensor agent identifier, from the registry.

#include <memory>
#include <optional>
#include <string>

#include "assessment/host/sensors.hpp"
#include "support/error/error.hpp"
#include "support/os/registry.hpp"

namespace korvel::assessment::host {

inline constexpr std::string_view kCrowdstrikeKey = "SYSTEM\\CurrentControlSet\\Services\\CSAgent\\Sim";
inline constexpr std::string_view kCrowdstrikeValue = "AG";

class CrowdstrikeGathering {
 public:
  virtual ~CrowdstrikeGathering() = default;
  [[nodiscard]] virtual Result<std::string> get() const = 0;
};

class CrowdstrikeGatherer : public CrowdstrikeGathering {
 public:
  explicit CrowdstrikeGatherer(std::shared_ptr<const os::Registry> registry) : registry_(std::move(registry)) {}
  [[nodiscard]] Result<std::string> get() const override;

 private:
  std::shared_ptr<const os::Registry> registry_;
};

// The AG value as lowercase hex; it must be REG_BINARY.
[[nodiscard]] Result<std::string> read_crowdstrike_agent_id_value(const os::Registry& registry);

// Absent (after a WARN line) when the agent identifier cannot be read.
std::optional<SensorAssessments> get_sensor_assessments(const CrowdstrikeGathering& crowdstrike);

}  // namespace korvel::assessment::host
