#include "assessment/network_attestation.hpp"

#include "support/http/client.hpp"
#include "support/json/read_helpers.hpp"
#include "types/error_chain.hpp"

namespace korvel::assessment {

Result<AttestedNetIdentityDocument> read_attested_net_identity_document(std::string_view text) {
  static constexpr json::Field kFields[] = {{"document"}, {"signature"}, {"signatureAlg"}, {"certSerial"}};
  auto doc = json::from_text<AttestedNetIdentityDocument>(text, [](json::Deserializer& d)
                                                                    -> json::Read<AttestedNetIdentityDocument> {
    AttestedNetIdentityDocument out;
    std::string* targets[] = {&out.document, &out.signature, &out.signature_alg, &out.cert_serial};
    auto r = json::read_record(d, "struct AttestedNetIdentityDocument", kFields,
                               [&](std::size_t i, json::Deserializer& v) -> json::Read<void> {
                                 auto s = v.string();
                                 if (!s) return json::read_fail(std::move(s).error());
                                 *targets[i] = std::move(*s);
                                 return {};
                               });
    if (!r) return json::read_fail(std::move(r).error());
    return out;
  });
  if (!doc) return fail(doc.error().text());
  return std::move(*doc);
}

Result<AttestedNetIdentityDocument> NetworkAttestationGatherer::fetch_network_attested_document() const {
  auto serial = serial_number_gathering_->get();
  if (!serial) return fail("couldn't get system serial number: " + serial.error().message());

  auto target = url::Url::parse("/netidentity", &network_attestor_url_);
  if (!target) return fail("Unable to create network attestor path: " + target.error().message());
  target->set_query(std::nullopt);
  target->set_fragment(std::nullopt);
  target->append_query_pair("system_serial", *serial);

  http::Request request;
  request.method = "GET";
  request.url = target->href();
  request.redirects = http::RedirectPolicy::none();
  request.proxy = http::ProxySetting::none();
  request.timeout = kTimeout;
  auto reply = http::send(request);
  if (!reply) {
    if (reply.error().kind == http::Failure::Kind::kBody) {
      return fail("Unable to parse response from network attestor: " + types::format_error_chain(reply.error().error));
    }
    return fail("Unable to send request to network attestor: " + types::format_error_chain(reply.error().error));
  }
  auto doc = read_attested_net_identity_document(reply->body);
  if (!doc) return fail("Unable to parse response from network attestor: " + types::format_error_chain(doc.error()));
  return std::move(*doc);
}

}  // namespace korvel::assessment
