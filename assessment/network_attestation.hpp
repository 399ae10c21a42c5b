#pragma once
// The network attested document: a request carrying the system serial number to the configured
// network attestor, and its reply.

#include <chrono>
#include <memory>
#include <string_view>

#include "assessment/host/serial_number_gathering.hpp"
#include "assessment/korvel_edge/net_identity_document.hpp"
#include "support/error/error.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment {

// The reply's JSON form: "document", "signature", "signatureAlg", "certSerial", all strings and
// required; other members ignored; nothing but white space after the object.
[[nodiscard]] Result<AttestedNetIdentityDocument> read_attested_net_identity_document(std::string_view text);

class NetworkAttestationGatherer {
 public:
  NetworkAttestationGatherer(url::Url network_attestor_url,
                             std::shared_ptr<const host::SerialNumberGathering> serial_number_gathering)
      : network_attestor_url_(std::move(network_attestor_url)),
        serial_number_gathering_(std::move(serial_number_gathering)) {}

  // GET <scheme://host:port>/netidentity?system_serial=<serial>, read whatever the status.
  [[nodiscard]] Result<AttestedNetIdentityDocument> fetch_network_attested_document() const;

  // The attestor has no time-out of its own; an attestor that never answers must not hold the
  // gathering for ever.
  static constexpr std::chrono::seconds kTimeout{30};

 private:
  url::Url network_attestor_url_;
  std::shared_ptr<const host::SerialNumberGathering> serial_number_gathering_;
};

}  // namespace korvel::assessment
