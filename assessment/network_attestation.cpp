/*
 * Asks a configured attestor for an identity document: the serial number is gathered first, goes
 * into the query of a GET, and the reply body is read as a JSON record. The first step that fails
 * ends the fetch with a prefix for that step and the text of its cause.
 */
#include "assessment/network_attestation.hpp"

#include "assessment/detail/record_reader.hpp"
#include "support/http/client.hpp"

namespace korvel::assessment {

Result<AttestedNetIdentityDocument> read_attested_net_identity_document(std::string_view text) {
  AttestedNetIdentityDocument out;
  auto r = detail::read_text_record(text, "struct AttestedNetIdentityDocument",
                                    {detail::text_field("document", out.document),
                                     detail::text_field("signature", out.signature),
                                     detail::text_field("signatureAlg", out.signature_alg),
                                     detail::text_field("certSerial", out.cert_serial)});
  if (!r) return fail(std::move(r).error());
  return out;
}

Result<AttestedNetIdentityDocument> NetworkAttestationGatherer::fetch_network_attested_document() const {
  auto serial = serial_number_gathering_->get();
  if (!serial) return fail("couldn't get system serial number: " + serial.error().message());

  // The absolute path replaces whatever path the configured URL has, so /some/path becomes
  // /netidentity.
  auto target = url::Url::parse("/netidentity", &network_attestor_url_);
  if (!target) return fail("Unable to create network attestor path: " + target.error().message());
  target->set_query(std::nullopt);
  target->set_fragment(std::nullopt);
  // Appending escapes the value: "SN 1/2" goes out as SN+1%2F2.
  target->append_query_pair("system_serial", *serial);

  http::Request request;
  request.method = "GET";
  request.url = target->href();
  request.redirects = http::RedirectPolicy::none();
  request.proxy = http::ProxySetting::none();
  request.timeout = kTimeout;
  auto reply = http::send(request);
  if (!reply) {
    // A reply whose body could not be read shares the prefix of malformed JSON; other failures are
    // reported as send errors.
    if (reply.error().kind == http::Failure::Kind::kBody) {
      return fail("Unable to parse response from network attestor: " + reply.error().error.chain_text("; "));
    }
    return fail("Unable to send request to network attestor: " + reply.error().error.chain_text("; "));
  }
  auto doc = read_attested_net_identity_document(reply->body);
  if (!doc) return fail("Unable to parse response from network attestor: " + doc.error().chain_text("; "));
  return std::move(*doc);
}

}  // namespace korvel::assessment
