#pragma once
// The Kerberos attested document as the agent assessment carries it (the exchange that fetches it lives
// with the Kerberos step).

#include <string>

#include <nlohmann/json.hpp>

namespace korvel::assessment {

struct KerberosAssessment {
  std::string document;   // Base64 of the controller's JSON document
  std::string signature;  // carried unchanged
  friend bool operator==(const KerberosAssessment&, const KerberosAssessment&) = default;
};

// {"document":…,"signature":…}
nlohmann::ordered_json to_json(const KerberosAssessment& assessment);
std::string debug_string(const KerberosAssessment& assessment);

}  // namespace korvel::assessment
