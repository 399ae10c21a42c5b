#pragma once
// Gathering the host facts: the gatherer interface, its implementation over the OS layer, the
// assembly of the record, and the choice of whether to describe the client process.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assessment/file_hashing.hpp"
#include "assessment/host/host.hpp"
#include "assessment/host/hostname_gathering.hpp"
#include "assessment/host/network_interfaces_gathering.hpp"
#include "assessment/host/process_cache.hpp"
#include "assessment/host/process_reading.hpp"
#include "assessment/host/sensors_gathering.hpp"
#include "assessment/host/serial_number_gathering.hpp"
#include "directive/directive.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment::host {

class HostAssessmentGathering {
 public:
  virtual ~HostAssessmentGathering() = default;
  [[nodiscard]] virtual Result<std::string> get_hostname() const = 0;
  [[nodiscard]] virtual Result<std::string> get_machine_id() const = 0;
  [[nodiscard]] virtual Result<std::string> get_system_serial_number() const = 0;
  // Never fails: absent when the agent identifier cannot be read.
  virtual std::optional<SensorAssessments> get_sensor_assessments() const = 0;
  [[nodiscard]] virtual Result<std::vector<NetworkInterface>> get_network_interfaces() const = 0;
  // Absent when the process cannot be read; failures are logged, never returned.
  virtual std::optional<ProcessAssessment> get_process_assessments(const TimestampedPid& pid,
                                                                   bool include_exe_hash) const = 0;
};

struct HostFactSources {
  std::shared_ptr<const HostnameGathering> hostname;
  std::shared_ptr<const SerialNumberGathering> serial_number;
  std::shared_ptr<const NetworkInterfacesGathering> network_interfaces;
  std::shared_ptr<const CrowdstrikeGathering> crowdstrike;
  std::shared_ptr<const os::Registry> registry;  // the machine identifier
};

struct ProcessFacilities {
  HostGathererCaches caches;
  std::shared_ptr<const ProcessReading> reader;
  std::shared_ptr<const FileHashing> hasher;
  std::shared_ptr<const runtime::Clock> clock;  // when a digest was stored
};

class HostAssessmentGatherer : public HostAssessmentGathering {
 public:
  HostAssessmentGatherer(HostFactSources sources, ProcessFacilities process)
      : sources_(std::move(sources)), process_(std::move(process)) {}

  [[nodiscard]] Result<std::string> get_hostname() const override;
  [[nodiscard]] Result<std::string> get_machine_id() const override;
  [[nodiscard]] Result<std::string> get_system_serial_number() const override;
  std::optional<SensorAssessments> get_sensor_assessments() const override;
  [[nodiscard]] Result<std::vector<NetworkInterface>> get_network_interfaces() const override;
  std::optional<ProcessAssessment> get_process_assessments(const TimestampedPid& pid,
                                                           bool include_exe_hash) const override;

 private:
  HostFactSources sources_;
  ProcessFacilities process_;
};

// The sources of this machine (registry, WMI, adapters and /proc of the OS layer) over `caches`.
std::shared_ptr<HostAssessmentGatherer> host_assessment_gatherer(HostGathererCaches caches,
                                                                 std::shared_ptr<const runtime::Clock> clock);

// The five facts one after another, each failure logged or dropped and left empty; no process member.
HostAssessment gather_host_assessment(const HostAssessmentGathering& gatherer);

// Whether the list holds the request to hash the client executable (its algorithm is not looked at).
bool asks_for_exe_hash(const std::vector<directive::CollectRequest>& requests);

// The process member: described (with its hash when the requests ask for it) when a process is
// given; absent otherwise, with a WARN line when the hash was asked for.
std::optional<ProcessAssessment> select_process_assessment(const HostAssessmentGathering& gatherer,
                                                           const std::optional<TimestampedPid>& process,
                                                           const std::optional<std::vector<directive::CollectRequest>>& requests);

}  // namespace korvel::assessment::host
