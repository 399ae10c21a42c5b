#pragma once
// Request-signing settings: AWS Signature Version 4 or 4a with service name, region and three
// credential values that may still be references.

#include <string>
#include <string_view>

#include "support/json/reader.hpp"
#include "types/credentials.hpp"

namespace korvel::types {

enum class AwsSignatureVersion { V4, V4a };

struct ServiceName {
  std::string name;
  friend bool operator==(const ServiceName&, const ServiceName&) = default;
};

struct AwsSignature {
  AwsSignatureVersion version = AwsSignatureVersion::V4;
  ServiceName service_name;
  std::string region;
  ResolvableValue access_key_id;
  ResolvableValue secret_access_key;
  ResolvableValue session_token;
  friend bool operator==(const AwsSignature&, const AwsSignature&) = default;
};

// The only kind is Aws (JSON tag "aws").
struct SignatureKind {
  AwsSignature aws;
  friend bool operator==(const SignatureKind&, const SignatureKind&) = default;
};

// "V4" or "V4a".
std::string_view aws_signature_version_display(AwsSignatureVersion v);

[[nodiscard]] json::Read<SignatureKind> deserialize_signature_kind(json::Deserializer& d);

}  // namespace korvel::types
