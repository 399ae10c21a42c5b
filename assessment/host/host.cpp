#include "assessment/host/host.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment::host {

Result<nlohmann::ordered_json> to_json(const HostAssessment& host) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hostname"] = host.hostname;
  j["machineId"] = host.machine_id;
  if (host.process) {
    auto process = to_json(*host.process);
    if (!process) return fail(std::move(process).error());
    j["process"] = std::move(*process);
  }
  if (host.system_serial_number) j["systemSerialNumber"] = *host.system_serial_number;
  if (host.sensors) j["sensors"] = to_json(*host.sensors);
  if (host.network_interfaces) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& i : *host.network_interfaces) list.push_back(to_json(i));
    j["networkInterfaces"] = std::move(list);
  }
  return j;
}

Result<std::string> to_json_text(const HostAssessment& host) {
  auto j = to_json(host);
  if (!j) return fail(std::move(j).error());
  return j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string debug_string(const HostAssessment& host) {
  using namespace detail;
  auto text = [](const std::string& s) { return debug_quote(s); };
  return record_debug(
      "HostAssessment",
      {{"hostname", debug_quote(host.hostname)},
       {"machine_id", debug_quote(host.machine_id)},
       {"process", optional_debug(host.process, [](const ProcessAssessment& p) { return debug_string(p); })},
       {"system_serial_number", optional_debug(host.system_serial_number, text)},
       {"sensors", optional_debug(host.sensors, [](const SensorAssessments& s) { return debug_string(s); })},
       {"network_interfaces", optional_debug(host.network_interfaces, [](const std::vector<NetworkInterface>& l) {
          return list_debug(l, [](const NetworkInterface& i) { return debug_string(i); });
        })}});
}

}  // namespace korvel::assessment::host
