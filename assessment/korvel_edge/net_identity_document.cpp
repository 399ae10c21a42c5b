#include "assessment/korvel_edge/net_identity_document.hpp"

#include "assessment/detail/debug_text.hpp"

namespace korvel::assessment {

nlohmann::ordered_json to_json(const AttestedNetIdentityDocument& document) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["document"] = document.document;
  j["signature"] = document.signature;
  j["signatureAlg"] = document.signature_alg;
  j["certSerial"] = document.cert_serial;
  return j;
}

std::string debug_string(const AttestedNetIdentityDocument& document) {
  using detail::debug_quote;
  return detail::record_debug("AttestedNetIdentityDocument", {{"document", debug_quote(document.document)},
                                                              {"signature", debug_quote(document.signature)},
                                                              {"signature_alg", debug_quote(document.signature_alg)},
                                                              {"cert_serial", debug_quote(document.cert_serial)}});
}

}  // namespace korvel::assessment
