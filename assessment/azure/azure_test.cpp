/*
 * Checks that the Azure record readers take back what to_json writes and that their error messages
 * name the expected type or field and the column.
 */
#include "assessment/azure/azure.hpp"

#include <gtest/gtest.h>

namespace korvel::assessment::azure {
namespace {

TEST(AzureRecordReaders, RoundTripAndMessages) {
  const AzureAttestedDocument doc{AzureAttestationMetadata{{"pkcs7", "MIIB"}, "1234567890"}};
  EXPECT_EQ(azure_attested_document_from_json(to_json(doc).dump()).value(), doc);
  EXPECT_EQ(azure_attestation_metadata_from_json(to_json(doc.attested_document).dump()).value(), doc.attested_document);

  // An empty array fails on its length because the outer record can be read by position; the inner
  // record cannot, so the string below is a type error.
  auto bad = azure_attested_document_from_json("[]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid length 0, expected struct AzureAttestedDocument with 1 element at line 1 column 2");
  auto text = azure_attestation_metadata_from_json(R"("x")");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "invalid type: string \"x\", expected struct AzureAttestationMetadata at line 1 column 3");
  // The missing nonce is noticed at the closing brace, the 32nd character.
  auto missing = azure_attestation_metadata_from_json(R"({"encoding":"e","signature":"s"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `nonce` at line 1 column 32");
}

}  // namespace
}  // namespace korvel::assessment::azure
