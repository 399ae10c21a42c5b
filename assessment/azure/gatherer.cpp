/*
 * Fetches the Azure attested document from the instance-metadata service. A fresh random nonce
 * goes into the request URL, the reply is read into encoding and signature, and the result pairs
 * them with that same nonce so that the document can be matched to its request. A failing step
 * ends the fetch with its own message.
 */
#include "assessment/azure/gatherer.hpp"

#include <cstdint>
#include <limits>

#include <openssl/rand.h>

#include "assessment/metadata.hpp"
#include "support/json/read_helpers.hpp"
#include "support/log/log.hpp"
#include "support/url/url.hpp"

namespace korvel::assessment::azure {

namespace {

constexpr const char* kTarget = "korvel_assessment::azure";

json::Read<AzureAttestedMetadataResponse> read_response(json::Deserializer& d) {
  AzureAttestedMetadataResponse out;
  auto r = json::read_record(d, "struct AzureAttestedMetadataResponse",
                             {json::required("encoding", out.encoding, json::read_string),
                              json::required("signature", out.signature, json::read_string)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

}  // namespace

std::string generate_azure_nonce() {
  constexpr std::uint64_t kLow = 1'000'000'000ull;
  constexpr std::uint64_t kSpan = 9'000'000'000ull;
  // Rejection sampling keeps the draw uniform.
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % kSpan;
  // kLimit is the largest multiple of kSpan that fits in 64 bits, 18446744070000000000. Draws from
  // there up are thrown away, since they would make the remainders 0 to 3709551615 slightly more
  // likely than the rest.
  std::uint64_t draw = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
      // The system random source failed; a nonce must still be unpredictable, so try again.
      draw = kLimit;
      continue;
    }
  } while (draw >= kLimit);
  // The remainder is at most 8999999999, so the sum keeps ten digits: a draw of 9000000005 gives
  // 1000000005.
  return std::to_string(kLow + draw % kSpan);
}

std::string azure_attested_document_url(const std::string& host, const std::string& nonce) {
  std::string path = "/metadata/attested/document?nonce={nonce_val}&api-version=2021-02-01";
  const std::string placeholder = "{nonce_val}";
  // The search resumes after the inserted nonce, so the nonce's own text is not scanned for the
  // placeholder. Nothing is escaped; generated nonces are digits and need no escaping.
  for (auto at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder, at + nonce.size())) {
    path.replace(at, placeholder.size(), nonce);
  }
  return "http://" + host + path;
}

Result<AzureAttestedMetadataResponse> parse_azure_attested_metadata_response(const std::string& body) {
  auto response = json::from_text<AzureAttestedMetadataResponse>(body, read_response);
  if (!response) return fail(response.error().text());
  return std::move(*response);
}

Result<AzureAttestationMetadata> AzureAssessmentGatherer::fetch_azure_metadata() const {
  log::info(kTarget, "Getting Azure assessment.");
  // Not const, because it is moved into the result after the URL has been built from it.
  std::string nonce = generate_azure_nonce();
  const std::string url_text = azure_attested_document_url(imds_host_, nonce);
  auto url = url::Url::parse(url_text);
  if (!url) return fail(url.error().message());

  MetadataRequest request;
  request.url = url->href();
  request.headers.push_back({"Metadata", "true"});
  auto body = fetch_metadata_url(request, timeout_ms_);
  if (!body) return fail(body.error().message());
  auto response = parse_azure_attested_metadata_response(*body);
  if (!response) return fail(std::move(response).error());
  return AzureAttestationMetadata{std::move(*response), std::move(nonce)};
}

}  // namespace korvel::assessment::azure
