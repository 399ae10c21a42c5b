/*
 * Writes the attested identity document out as JSON for the assessment and as a compact debug
 * record, with its four strings passed through undecoded and the signature not checked.
 */
#include "assessment/korvel_edge/net_identity_document.hpp"

#include "support/debug/debug.hpp"

namespace korvel::assessment {

nlohmann::ordered_json to_json(const AttestedNetIdentityDocument& document) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["document"] = document.document;
  j["signature"] = document.signature;
  // The JSON names are camel case while debug_string keeps the C++ field names, so signature_alg
  // becomes signatureAlg here.
  j["signatureAlg"] = document.signature_alg;
  j["certSerial"] = document.cert_serial;
  return j;
}

std::string debug_string(const AttestedNetIdentityDocument& document) {
  return debug::Node::record("AttestedNetIdentityDocument", {{"document", debug::str(document.document)},
                                                             {"signature", debug::str(document.signature)},
                                                             {"signature_alg", debug::str(document.signature_alg)},
                                                             {"cert_serial", debug::str(document.cert_serial)}})
      .compact();
}

}  // namespace korvel::assessment
