/*
 * Turns a HostAssessment into JSON, JSON text and a debug string. to_json_text builds on to_json
 * and passes on its error, while debug_string works on its own and also shows absent members,
 * which the JSON leaves out.
 */
#include "assessment/host/host.hpp"

#include "support/debug/debug.hpp"

namespace korvel::assessment::host {

Result<nlohmann::ordered_json> to_json(const HostAssessment& host) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hostname"] = host.hostname;
  j["machineId"] = host.machine_id;
  if (host.process) {
    auto process = to_json(*host.process);
    // An error in the process part ends the whole conversion, and the partly filled object is
    // dropped.
    if (!process) return fail(std::move(process).error());
    j["process"] = std::move(*process);
  }
  if (host.system_serial_number) j["systemSerialNumber"] = *host.system_serial_number;
  if (host.sensors) j["sensors"] = to_json(*host.sensors);
  // Absent interfaces give no member, but a list that is present and empty gives an empty array.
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
  // Indent -1 puts the text on one line, and non-ASCII characters stay as UTF-8. With replace, an
  // invalid byte such as ff in a hostname becomes U+FFFD; the default handler would throw.
  return j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string debug_string(const HostAssessment& host) {
  // Generic, so that the same lambda picks the debug_string overload for the process, the sensors
  // and each interface.
  auto show = [](const auto& v) { return debug::Node::raw(debug_string(v)); };
  return debug::Node::record("HostAssessment",
                             {{"hostname", debug::str(host.hostname)},
                              {"machine_id", debug::str(host.machine_id)},
                              {"process", debug::optional_of(host.process, show)},
                              {"system_serial_number", debug::optional_str(host.system_serial_number)},
                              {"sensors", debug::optional_of(host.sensors, show)},
                              {"network_interfaces",
                               debug::optional_of(host.network_interfaces, [&](const std::vector<NetworkInterface>& l) {
                                 return debug::list_of(l, show);
                               })}})
      .compact();
}

}  // namespace korvel::assessment::host
