/*
 * Renders a process record as JSON for output and as a compact one-line debug string. The JSON
 * form can fail, the debug form returns a plain string.
 */
#include "assessment/host/process.hpp"

#include "support/debug/debug.hpp"
#include "support/text/utf8.hpp"

namespace korvel::assessment::host {

Result<nlohmann::ordered_json> to_json(const ProcessAssessment& process) {
  const std::string& path = process.exe_path.native();
  // A path on Linux is arbitrary bytes, while nlohmann's dump() throws on invalid UTF-8 by
  // default, so the path is checked before it enters the object.
  if (!text::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["exePath"] = path;
  j["userName"] = process.user_name;
  j["pid"] = process.pid;
  j["name"] = process.name;
  j["commandLine"] = process.command_line;
  // The key is left out when there is no digest, not set to null.
  if (process.exe_hash) j["exeHash"] = *process.exe_hash;
  return j;
}

std::string debug_string(const ProcessAssessment& process) {
  return debug::Node::record("ProcessAssessment", {{"exe_path", debug::str(process.exe_path.native())},
                                                   {"user_name", debug::str(process.user_name)},
                                                   {"pid", debug::Node::raw(std::to_string(process.pid))},
                                                   {"name", debug::str(process.name)},
                                                   {"command_line", debug::str(process.command_line)},
                                                   {"exe_hash", debug::optional_str(process.exe_hash)}})
      .compact();
}

}  // namespace korvel::assessment::host
