/*
 * Assembles the record of host facts and describes a single process, reading both through the
 * interfaces held in HostFactSources and ProcessFacilities. gather_host_assessment asks a gatherer
 * for five facts in turn and leaves a member empty when its read fails. It does not fill the
 * process member: select_process_assessment decides on that separately and returns it to its
 * caller. Process records and file digests live in caches handed in from outside.
 */
#include "assessment/host/host_gathering.hpp"

#include "assessment/host/file_hashes.hpp"
#include "support/debug/debug.hpp"
#include "support/log/log.hpp"
#include "support/text/utf8.hpp"

namespace korvel::assessment::host {
namespace {

constexpr std::string_view kTarget = "korvel_assessment::host";

// Quotes and escapes the message, so job "failed" is logged as "job \"failed\"".
std::string debug_text(const Error& error) { return debug::quote(error.message()); }

}  // namespace

Result<std::string> HostAssessmentGatherer::get_hostname() const { return sources_.hostname->get(); }

Result<std::string> HostAssessmentGatherer::get_machine_id() const { return read_machine_guid(*sources_.registry); }

Result<std::string> HostAssessmentGatherer::get_system_serial_number() const { return sources_.serial_number->get(); }

std::optional<SensorAssessments> HostAssessmentGatherer::get_sensor_assessments() const {
  // Without the host:: qualifier the name would find this member, which hides the free function,
  // and the call would not compile.
  return host::get_sensor_assessments(*sources_.crowdstrike);
}

Result<std::vector<NetworkInterface>> HostAssessmentGatherer::get_network_interfaces() const {
  return sources_.network_interfaces->get();
}

std::optional<ProcessAssessment> HostAssessmentGatherer::get_process_assessments(const TimestampedPid& pid,
                                                                                 bool include_exe_hash) const {
  std::optional<ProcessAssessment> cached;
  {
    std::lock_guard lock(process_.caches.processes->mutex);
    // Copied while the mutex is held, because the pointer must not be used once another thread can
    // change the map.
    if (const ProcessAssessment* hit = process_.caches.processes->map.get(pid)) cached = *hit;
  }
  ProcessAssessment record;
  if (cached) {
    log::debug(kTarget, "Re-using cached process assessment; PID: {}; With exe_hash: {}", pid.pid,
               cached->exe_hash.has_value());
    record = std::move(*cached);
  } else {
    log::debug(kTarget, "Collecting fresh process metadata; PID: {}", pid.pid);
    auto fresh = read_process_assessment(*process_.reader, pid.pid);
    if (!fresh) {
      log::warn(kTarget, "{}", fresh.error().message());
      return std::nullopt;
    }
    record = std::move(*fresh);
  }
  // A cached record without a digest goes on to hashing when one is wanted. A fresh record that
  // needs no digest returns here and is not stored.
  if (!include_exe_hash || record.exe_hash.has_value()) return record;

  // Hashing runs outside the processes lock, so a slow file does not block other lookups, though
  // two threads may hash for the same process. On failure the record is stored without a digest,
  // and a later request for the hash tries again.
  auto hash = get_file_hash(*process_.caches.file_hashes, *process_.hasher, *process_.clock, record.exe_path);
  if (hash) {
    record.exe_hash = std::move(*hash);
  } else {
    log::warn(kTarget, "Error getting process assessment: {}", hash.error().message());
  }
  // The path may hold bytes that are not UTF-8, so the log text is converted while the record
  // keeps the original.
  log::debug(kTarget, "Caching process assessment; PID: {}; exe_path: {}. With exe_hash: {}", pid.pid,
             text::utf8_lossy_per_byte(record.exe_path.native()), record.exe_hash.has_value());
  {
    std::lock_guard lock(process_.caches.processes->mutex);
    process_.caches.processes->map.put(pid, record);
  }
  return record;
}

std::shared_ptr<HostAssessmentGatherer> host_assessment_gatherer(HostGathererCaches caches,
                                                                 std::shared_ptr<const runtime::Clock> clock) {
  auto registry = os::linux_registry();
  // The initialisers follow the member order of HostFactSources. One registry object serves the
  // hostname, the sensor and the machine identifier.
  HostFactSources sources{
      std::make_shared<HostnameGatherer>(registry),
      std::make_shared<SerialNumberGatherer>(os::linux_wmi(), os::no_com_runtime()),
      std::make_shared<NetworkInterfacesGatherer>(os::linux_adapter_list()),
      std::make_shared<CrowdstrikeGatherer>(registry),
      registry,
  };
  ProcessFacilities process{std::move(caches), std::make_shared<ProcfsProcessReader>(),
                            std::make_shared<Sha256FileHasher>(), std::move(clock)};
  return std::make_shared<HostAssessmentGatherer>(std::move(sources), std::move(process));
}

HostAssessment gather_host_assessment(const HostAssessmentGathering& gatherer) {
  HostAssessment host;
  if (auto name = gatherer.get_hostname()) {
    host.hostname = std::move(*name);
  } else {
    log::warn(kTarget, "failed to read hostname, {}", debug_text(name.error()));
  }
  if (auto id = gatherer.get_machine_id()) {
    host.machine_id = std::move(*id);
  } else {
    log::warn(kTarget, "failed to read machine-id, {}", debug_text(id.error()));
  }
  // A failed serial number read is dropped without a log line.
  if (auto serial = gatherer.get_system_serial_number()) host.system_serial_number = std::move(*serial);
  host.sensors = gatherer.get_sensor_assessments();
  if (auto interfaces = gatherer.get_network_interfaces()) {
    host.network_interfaces = std::move(*interfaces);
  } else {
    log::warn(kTarget, "Failed to read network interfaces, {}", debug_text(interfaces.error()));
  }
  return host;
}

bool asks_for_exe_hash(const std::vector<directive::CollectRequest>& requests) {
  for (const auto& r : requests) {
    if (r.kind() == directive::CollectRequest::Kind::Hash) return true;
  }
  return false;
}

std::optional<ProcessAssessment> select_process_assessment(
    const HostAssessmentGathering& gatherer, const std::optional<TimestampedPid>& process,
    const std::optional<std::vector<directive::CollectRequest>>& requests) {
  bool hash_requested = requests.has_value() && asks_for_exe_hash(*requests);
  // Tested before the plain missing-process case, which would otherwise return without the
  // warning. An absent request list counts as no hash wanted.
  if (hash_requested && !process) {
    log::warn(kTarget,
              "Process assessment gathering is disabled, but directive specifies collection of the client process "
              "hash. Unable to collect client process hash. Suggest enabling process-assessment gathering or "
              "updating your access policy.");
    return std::nullopt;
  }
  if (!process) return std::nullopt;
  return gatherer.get_process_assessments(*process, hash_requested);
}

}  // namespace korvel::assessment::host
