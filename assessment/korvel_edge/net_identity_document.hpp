#pragma once
// The network attestor's signed identity document as the agent assessment carries it (the request that
// fetches it lives with the network attestation step).

#include <string>

#include <nlohmann/json.hpp>

namespace korvel::assessment {

struct AttestedNetIdentityDocument {
  std::string document;  // Base64 of a JSON document holding "expiresAt"
  std::string signature;
  std::string signature_alg;
  std::string cert_serial;
  friend bool operator==(const AttestedNetIdentityDocument&, const AttestedNetIdentityDocument&) = default;
};

// {"document":…,"signature":…,"signatureAlg":…,"certSerial":…}
nlohmann::ordered_json to_json(const AttestedNetIdentityDocument& document);
std::string debug_string(const AttestedNetIdentityDocument& document);

}  // namespace korvel::assessment
