#pragma once
// The two requests of the AWS instance-metadata service (version 2): a session token, then paths read
// with it. `host` goes into "http://" + host unchanged (tests pass "127.0.0.1:port").

#include <cstdint>

#include <stop_token>
#include <string>
#include <string_view>

#include "assessment/metadata.hpp"
#include "support/error/error.hpp"

namespace korvel::assessment::aws {

// The time-out of every instance-metadata request; tests on a loaded machine may pass a longer one.
inline constexpr std::uint64_t kImdsTimeoutMs = 200;

// The token request of fetch_imds_token, also sent by the platform probe.
MetadataRequest imds_token_request(std::string_view host);

// PUT /latest/api/token with "X-aws-ec2-metadata-token-ttl-seconds: 120", 200 ms; the body unchanged.
[[nodiscard]]
Result<std::string> fetch_imds_token(std::string_view host, std::stop_token stop = {},
                                     std::uint64_t timeout_ms = kImdsTimeoutMs);

// GET `path` with "X-aws-ec2-metadata-token: <token>", 200 ms; the body unchanged. A token that is not
// a valid header value fails with "failed to parse header value" before anything is sent.
[[nodiscard]]
Result<std::string> fetch_ec2_metadata_path(std::string_view host, std::string_view path, std::string_view token,
                                            std::uint64_t timeout_ms = kImdsTimeoutMs);

}  // namespace korvel::assessment::aws
