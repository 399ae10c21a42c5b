#include "assessment/host/process.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment::host {

Result<nlohmann::ordered_json> to_json(const ProcessAssessment& process) {
  const std::string& path = process.exe_path.native();
  if (!detail::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["exePath"] = path;
  j["userName"] = process.user_name;
  j["pid"] = process.pid;
  j["name"] = process.name;
  j["commandLine"] = process.command_line;
  if (process.exe_hash) j["exeHash"] = *process.exe_hash;
  return j;
}

std::string debug_string(const ProcessAssessment& process) {
  using namespace detail;
  return record_debug("ProcessAssessment",
                      {{"exe_path", debug_quote(process.exe_path.native())},
                       {"user_name", debug_quote(process.user_name)},
                       {"pid", std::to_string(process.pid)},
                       {"name", debug_quote(process.name)},
                       {"command_line", debug_quote(process.command_line)},
                       {"exe_hash", optional_debug(process.exe_hash, [](const std::string& s) { return debug_quote(s); })}});
}

}  // namespace korvel::assessment::host
