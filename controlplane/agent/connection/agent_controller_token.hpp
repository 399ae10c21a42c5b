#pragma once
// The proxy agent's control-plane token from the Revuv Azoridiror: asked for over HTTP(S),
// accepted only from a trusted issuer, and verified against the issuer's keys (JWKS).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlplane/agent/connection/trusted_domain.hpp"
#include "controlplane/agent/root_ca.hpp"
#include "controlplane/authentication/jwt.hpp"
#include "controlplane/connection/token.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"
#include "support/url/url.hpp"

namespace korvel::controlplane {

struct AgentControllerTokenResponseDetails {
  std::string access_token;  // "accessToken"
  std::string token_type;    // "tokenType"
  std::int64_t expires_in = 0;  // "expiresIn", seconds
  friend bool operator==(const AgentControllerTokenResponseDetails&, const AgentControllerTokenResponseDetails&) = default;
};

struct AgentControllerTokenResponse {
  std::optional<AgentControllerTokenResponseDetails> token;
  friend bool operator==(const AgentControllerTokenResponse&, const AgentControllerTokenResponse&) = default;
};

// The reply body; errors are the JSON reader's.
[[nodiscard]] Result<AgentControllerTokenResponse> deserialize_agent_controller_token_response(std::string_view body);
// A JWT payload; errors are the JSON reader's.
[[nodiscard]] Result<Claims> deserialize_claims(std::string_view json);
// {"aud":...,"iss":...,"tenant":...,"exp":...} in declaration order, aud null when none.
std::string claims_to_json(const Claims& claims);

// The header and claims without a signature check; "exp" required and refused when more than 60
// seconds before `clock`'s time. Errors as decode_korvel_idp_claims_unverified.
[[nodiscard]]
Result<UnverifiedClaims<Claims>> decode_claims_unverified(std::string_view token, const runtime::Clock& clock);

inline constexpr std::uint64_t kAgentControllerTimeoutMs = 16000;
inline constexpr std::chrono::seconds kJwksTimeout{3};

class AgentControllerTokenFetcher final : public TokenFetching {
 public:
  // The built-in trusted domains; `clock` is the system clock when null.
  explicit AgentControllerTokenFetcher(std::string token_url, std::optional<TenantRootCa> tenant_root_ca = std::nullopt,
                                       std::shared_ptr<runtime::Clock> clock = nullptr);

  // The built-in domains followed by `extra` replace the trusted list.
  AgentControllerTokenFetcher with_trusted_issuer_domains(const std::vector<url::Host>& extra) &&;

  const std::string& token_url() const { return token_url_; }
  const TrustedDomains& trusted_domains() const { return trusted_domains_; }
  const std::optional<TenantRootCa>& tenant_root_ca() const { return tenant_root_ca_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }

  // A verified `FromAgentController` token. Errors: the chain_text("; ") of a send failure, "Get
  // token call failed", "Response doesn't have a token!", the JWT decoder's, "No kid in token",
  // "Issuer {iss} not found in trusted domains", the key fetch's, "No key with kid={kid} found in
  // JWKS", the expiry computation's.
  [[nodiscard]] Result<ControlPlaneToken> fetch_token() const override;

 private:
  std::string token_url_;
  TrustedDomains trusted_domains_;
  std::optional<TenantRootCa> tenant_root_ca_;
  std::uint64_t timeout_ms_ = kAgentControllerTimeoutMs;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace korvel::controlplane
