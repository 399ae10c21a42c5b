#pragma once
// Signing an edge function's outgoing request with AWS Signature Version 4 or 4a.

#include <string_view>

#include "support/error/error.hpp"
#include "support/http/request.hpp"
#include "support/runtime/clock.hpp"
#include "types/signing/sigv4.hpp"

namespace korvel::types::signing {

inline constexpr std::string_view kSigningLogTarget = "korvel_types::signing";

// The settings every edge-function request is signed with: the payload hash sent as
// "x-amz-content-sha256", the session token signed, "authorization", "user-agent",
// "x-amzn-trace-id" and "transfer-encoding" never signed, the path normalised and encoded twice;
// for the service "s3" exactly, the path is encoded once and not normalised (with a DEBUG line).
// For V4 the signing time is `time`; for V4a it is `clock`'s current wall time. Never fails.
SigningParams aws_signing_params(SigningAlgorithm version, std::string_view service_name, std::string_view region,
                                 AwsCredentials identity, runtime::Clock::WallTime time,
                                 const runtime::Clock& clock = *runtime::system_clock());

// Signs `request`: earlier "x-amz-date", "x-amz-security-token" and "authorization" headers are
// dropped, headers whose value is not plain text (tab, space to '~') are sent unsigned, the body
// (or the empty payload) is hashed, and the signer's headers are set, each replacing its namesake.
// The signer's own error comes back unchanged.
[[nodiscard]] Result<http::Request> sign_request_sigv4(const SigningParams& params, http::Request request);

// Removes every "x-amz-date", "x-amz-security-token" and "authorization" header (all values).
void remove_signing_headers(http::HeaderList& headers);

}  // namespace korvel::types::signing
