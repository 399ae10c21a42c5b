#pragma once
// The one User-Agent header value of the process: "Korvel/1.31.4670" until start-up stores the
// program's own name.

#include <string>
#include <string_view>

namespace korvel::types {

inline constexpr std::string_view kProgramVersion = "1.31.4670";

struct UserAgentValue {
  std::string value;
  bool sensitive = false;

  friend bool operator==(const UserAgentValue&, const UserAgentValue&) = default;
};

// Stores "<name>/<version>". A text that is no valid header value (a control byte other than tab)
// is a programming error: the process ends as an internal failure.
void set_shared_user_agent(std::string_view name, std::string_view version);
// A copy of the stored value.
UserAgentValue get_shared_user_agent();
inline UserAgentValue shared_user_agent_value() { return get_shared_user_agent(); }

}  // namespace korvel::types
