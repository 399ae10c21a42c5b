/*
 * Looks up variables in a stored snapshot or in the live process and passes a value it finds
 * through classify_environment_value, so both sources report the same three outcomes.
 */
#include "assessment/helper/environment.hpp"

#include <cstdlib>
#include <cstring>

#include "support/text/utf8.hpp"

extern char** environ;

namespace korvel::assessment::helper {

EnvironmentValue classify_environment_value(std::string raw) {
  if (!text::is_valid_utf8(raw)) return {EnvironmentValue::State::kNotUnicode, std::move(raw)};
  return {EnvironmentValue::State::kText, std::move(raw)};
}

EnvironmentValue SnapshotEnvironment::lookup(std::string_view name) const { return lookup_in(snapshot_, name); }

EnvironmentValue SnapshotEnvironment::lookup_in(const EnvironmentSnapshot& snapshot, std::string_view name) {
  auto it = snapshot.find(std::string(name));
  // The default value has state kAbsent; a variable set to nothing is found and becomes kText with
  // empty text.
  if (it == snapshot.end()) return {};
  return classify_environment_value(it->second);
}

EnvironmentValue LiveEnvironment::lookup(std::string_view name) const {
  const std::string key(name);
  // A name holding '=' or NUL cannot be in the environment.
  if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) return {};
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return {};
  return classify_environment_value(value);
}

EnvironmentSnapshot snapshot_process_environment() {
  EnvironmentSnapshot out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    // Splits at the first '=', so "A=b=c" gives the name A and the value b=c. emplace keeps the
    // first entry when a name occurs twice.
    out.emplace(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
  }
  return out;
}

}  // namespace korvel::assessment::helper
