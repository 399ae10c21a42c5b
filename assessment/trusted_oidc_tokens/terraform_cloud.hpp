#pragma once
// The Terraform Cloud workload identity token: the first TFC_WORKLOAD_IDENTITY_TOKEN[_*] variable, in
// name order, whose token carries the wanted audience. Nothing is sent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "assessment/helper/environment.hpp"
#include "assessment/trusted_oidc_tokens/trusted_oidc_tokens.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

struct TerraformCloudOidcClaims {
  std::string aud;
  std::int64_t exp = 0;
};

// Decodes the claims without checking the signature; exp is required and may lie at most 60 s in the past.
[[nodiscard]]
Result<TerraformCloudOidcClaims> decode_terraform_cloud_claims(std::string_view token, const runtime::Clock& clock);

[[nodiscard]]
Result<TrustedOidcToken> terraform_cloud_oidc_token(const helper::EnvironmentSnapshot& snapshot,
                                                    std::string_view audience,
                                                    const std::shared_ptr<runtime::Clock>& clock = runtime::system_clock());

}  // namespace korvel::assessment::trusted_oidc_tokens
