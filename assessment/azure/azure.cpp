/*
 * Converts the Azure attested document to JSON, reads it back and renders it for debugging. The
 * written form is flat: encoding and signature, which the types keep in a nested response, stand
 * beside the nonce in one object, and the reader puts them back. Both public readers go through
 * read_metadata, so the inner object obeys the same rules alone or wrapped in attested_document.
 */
#include "assessment/azure/azure.hpp"

#include "support/debug/debug.hpp"
#include "assessment/detail/record_reader.hpp"

namespace korvel::assessment::azure {

using nlohmann::ordered_json;

// ordered_json keeps insertion order, so these assignments fix the output as encoding, signature,
// nonce; plain json would sort the keys.
ordered_json to_json(const AzureAttestationMetadata& value) {
  ordered_json j = ordered_json::object();
  j["encoding"] = value.attested_metadata.encoding;
  j["signature"] = value.attested_metadata.signature;
  j["nonce"] = value.nonce;
  return j;
}

ordered_json to_json(const AzureAttestedDocument& value) {
  ordered_json j = ordered_json::object();
  j["attested_document"] = to_json(value.attested_document);
  return j;
}

namespace {

json::Read<AzureAttestationMetadata> read_metadata(json::Deserializer& d) {
  // The reply's members are flattened into this object, so only the object form reads.
  AzureAttestationMetadata out;
  // The field readers write into out by reference, so a failed read may leave it half filled; it
  // is then dropped and only the error is returned.
  auto r = d.map("struct AzureAttestationMetadata", [&](json::MapAccess& m) -> json::Read<void> {
    return json::visit_record_map(m, {detail::text_field("encoding", out.attested_metadata.encoding),
                                      detail::text_field("signature", out.attested_metadata.signature),
                                      detail::text_field("nonce", out.nonce)});
  });
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

}  // namespace

Result<AzureAttestationMetadata> azure_attestation_metadata_from_json(std::string_view text) {
  auto r = json::from_text<AzureAttestationMetadata>(text, read_metadata);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

Result<AzureAttestedDocument> azure_attested_document_from_json(std::string_view text) {
  AzureAttestedDocument out;
  // The outer record, unlike the inner one, also has an array form: "[]" is refused for its length
  // 0, not for its type.
  auto r = detail::read_text_record(text, "struct AzureAttestedDocument",
                                    {json::required("attested_document", out.attested_document, read_metadata)});
  if (!r) return fail(std::move(r).error());
  return out;
}

std::string debug_string(const AzureAttestedMetadataResponse& value) {
  return debug::Node::record("AzureAttestedMetadataResponse",
                             {{"encoding", debug::str(value.encoding)}, {"signature", debug::str(value.signature)}})
      .compact();
}

std::string debug_string(const AzureAttestationMetadata& value) {
  // The nested text is already rendered, so it goes in as a raw node and not through debug::str
  // like the nonce.
  return debug::Node::record("AzureAttestationMetadata",
                             {{"attested_metadata", debug::Node::raw(debug_string(value.attested_metadata))},
                              {"nonce", debug::str(value.nonce)}})
      .compact();
}

std::string debug_string(const AzureAttestedDocument& value) {
  return debug::Node::record("AzureAttestedDocument",
                             {{"attested_document", debug::Node::raw(debug_string(value.attested_document))}})
      .compact();
}

}  // namespace korvel::assessment::azure
