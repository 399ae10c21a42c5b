/*
 * Asks the token endpoint for an access token with an empty POST and hands it out only after
 * checking it against its issuer's keys. fetch_token first decodes the token without a signature
 * check, just to learn the key id and the issuer; the issuer must be on the trusted list before
 * its keys are fetched. The claims in the result come from a second decode, after the signature
 * has passed. The first failing step ends the fetch with its error. The JSON readers here also
 * serve the public deserialize functions.
 */
#include "controlplane/agent/connection/agent_controller_token.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "controlplane/agent/connection/jwk.hpp"
#include "support/http/request_builder.hpp"
#include "support/json/read_helpers.hpp"
#include "support/json/reader.hpp"
#include "support/log/log.hpp"
#include "support/text/utf8.hpp"
#include "types/shared_user_agent.hpp"

namespace korvel::controlplane {
namespace {

constexpr std::string_view kTarget = "korvel_controlplane::connection::token";

// The order of the fields matters: read_record also takes a JSON array and fills them by position,
// so ["tok","Bearer",60] is read as token, type and lifetime.
json::Read<AgentControllerTokenResponseDetails> read_details(json::Deserializer& d) {
  AgentControllerTokenResponseDetails out;
  auto rec = json::read_record(d, "struct AgentControllerTokenResponseDetails",
                               {json::required("accessToken", out.access_token, json::read_string),
                                json::required("tokenType", out.token_type, json::read_string),
                                json::required("expiresIn", out.expires_in, json::read_i64)});
  if (!rec) return json::read_fail(std::move(rec).error());
  return out;
}

// `aud` may be missing or null and then stays empty; a list of audiences is an error, as only a
// single string is read.
json::Read<Claims> read_claims(json::Deserializer& d) {
  Claims out;
  auto rec = json::read_record(d, "struct Claims",
                               {json::optional("aud", out.aud, json::read_optional_string),
                                json::required("iss", out.iss, json::read_string),
                                json::required("tenant", out.tenant, json::read_string),
                                json::required("exp", out.exp, json::read_i64)});
  if (!rec) return json::read_fail(std::move(rec).error());
  return out;
}

Result<Claims> claims_of_payload(std::string_view payload) {
  auto claims = json::from_text<Claims>(payload, read_claims);
  if (!claims) return fail("JSON error: " + claims.error().text());
  return std::move(*claims);
}

}  // namespace

Result<AgentControllerTokenResponse> deserialize_agent_controller_token_response(std::string_view body) {
  // A missing or null `token` is no error here; it leaves the optional empty, and fetch_token
  // turns that into its own message.
  auto r = json::from_text<AgentControllerTokenResponse>(body, [](json::Deserializer& d) -> json::Read<AgentControllerTokenResponse> {
    AgentControllerTokenResponse out;
    auto rec = json::read_record(d, "struct AgentControllerTokenResponse",
                                 {json::optional("token", out.token, json::nullable(read_details))});
    if (!rec) return json::read_fail(std::move(rec).error());
    return out;
  });
  if (!r) return fail(r.error().error());
  return std::move(*r);
}

Result<Claims> deserialize_claims(std::string_view text) {
  auto r = json::from_text<Claims>(text, read_claims);
  if (!r) return fail(r.error().error());
  return std::move(*r);
}

std::string claims_to_json(const Claims& claims) {
  // The ordered type writes keys as they are inserted; plain nlohmann::json would sort them.
  nlohmann::ordered_json j;
  j["aud"] = claims.aud ? nlohmann::ordered_json(*claims.aud) : nlohmann::ordered_json(nullptr);
  j["iss"] = claims.iss;
  j["tenant"] = claims.tenant;
  j["exp"] = claims.exp;
  // Invalid UTF-8 in a claim is written as the replacement character; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<UnverifiedClaims<Claims>> decode_claims_unverified(std::string_view token, const runtime::Clock& clock) {
  Result<UnverifiedJwt> jwt = read_unverified_jwt(token);
  if (!jwt) return fail(std::move(jwt).error());
  // The claims are read before the expiry check, so a token that is both malformed and expired
  // reports the JSON error.
  Result<Claims> claims = claims_of_payload(jwt->payload);
  if (!claims) return fail(std::move(claims).error());
  const std::int64_t now = UtcDateTime::from_wall(clock.wall_now()).unix_seconds();
  if (auto valid = validate_exp(jwt->payload, now); !valid) return fail(std::move(valid).error());
  return UnverifiedClaims<Claims>{std::move(jwt->header), std::move(*claims)};
}

AgentControllerTokenFetcher::AgentControllerTokenFetcher(std::string token_url, std::optional<TenantRootCa> tenant_root_ca,
                                                         std::shared_ptr<runtime::Clock> clock)
    : token_url_(std::move(token_url)),
      trusted_domains_(builtin_trusted_domains()),
      tenant_root_ca_(std::move(tenant_root_ca)),
      clock_(clock ? std::move(clock) : runtime::system_clock()) {}

AgentControllerTokenFetcher AgentControllerTokenFetcher::with_trusted_issuer_domains(
    const std::vector<url::Host>& extra) && {
  // Starts again from the built-in list, so a second call drops the first call's extras.
  trusted_domains_ = with_extra_trusted_domains(extra);
  return std::move(*this);
}

Result<ControlPlaneToken> AgentControllerTokenFetcher::fetch_token() const {
  log::info(kTarget, "Fetching Korvel token.");
  // Taken before the request, so the time spent on the round trips does not push the computed
  // expiry later.
  const std::int64_t start = UtcDateTime::from_wall(clock_->wall_now()).unix_seconds();

  http::ClientOptions options;
  options.redirects = http::RedirectPolicy::limited(10);
  options.timeout = std::chrono::milliseconds(timeout_ms_);
  options.connect_timeout = std::chrono::milliseconds(timeout_ms_);
  options.default_headers = {{"user-agent", types::get_shared_user_agent().value}};
  // Read at each fetch, since the client is built anew: a certificate that was not there yet is
  // picked up by a later call.
  if (tenant_root_ca_) {
    if (std::optional<RootCertificate> ca = tenant_root_ca_->certificate()) options.extra_root_pems.push_back(ca->bytes);
  }
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client) return fail(std::move(client).error());

  Result<http::Request> request = client->request("POST", token_url_)
                                      .header("content-type", "application/json")
                                      .header("x-korvel-agentproxy", types::kProgramVersion)
                                      .build();
  // Joined into one message with no cause left, for example "builder error; relative URL without a
  // base".
  if (!request) return fail(request.error().chain_text("; "));
  http::Outcome outcome = http::send(*request);
  if (!outcome) {
    // A failure while reading the body keeps its error chain; the others are joined into one
    // message.
    if (outcome.error().kind == http::Failure::Kind::kBody) return fail(std::move(outcome.error().error));
    return fail(outcome.error().error.chain_text("; "));
  }
  if (outcome->status != 200) {
    log::error(kTarget, "Unable to fetch a token from the Revuv Azoridiror ({}). Status code: {}.",
               url::redact_url_text(token_url_), http::status_text(outcome->status));
    return fail("Get token call failed");
  }
  if (!text::is_valid_utf8(outcome->body)) return fail("The token response body is not valid UTF-8");
  Result<AgentControllerTokenResponse> response = deserialize_agent_controller_token_response(outcome->body);
  if (!response) return fail(std::move(response).error());
  log::info(kTarget, "Finished fetching Korvel token.");
  if (!response->token) return fail("Response doesn't have a token!");
  const AgentControllerTokenResponseDetails& details = *response->token;

  auto unverified = decode_claims_unverified(details.access_token, *clock_);
  if (!unverified) return fail(std::move(unverified).error());
  if (!unverified->header.kid) return fail("No kid in token");
  const std::string kid = *unverified->header.kid;
  const std::string& issuer = unverified->claims.iss;
  // Checked before fetch_jwks, so no request goes to an issuer outside the list.
  if (!is_trusted_url(trusted_domains_, issuer)) return fail(fmt::format("Issuer {} not found in trusted domains", issuer));

  Result<JwkSet> keys = fetch_jwks(issuer, kJwksTimeout);
  if (!keys) return fail(std::move(keys).error());
  const Jwk* jwk = keys->find(kid);
  if (jwk == nullptr) return fail(fmt::format("No key with kid={} found in JWKS", kid));
  Result<DecodingKey> key = DecodingKey::from_jwk(*jwk);
  if (!key) return fail(std::move(key).error());

  // The verified decode: signature first, then the registered claims, then the claims type.
  if (auto sig = verify_jwt_signature(details.access_token, unverified->header.alg, *key); !sig) {
    return fail(std::move(sig).error());
  }
  // The clock is read again, so a token that ran past its expiry leeway during the key fetch is
  // refused.
  auto verified = decode_claims_unverified(details.access_token, *clock_);
  if (!verified) return fail(std::move(verified).error());

  // Counts from the request's start by the reply's expiresIn, not by the token's exp: 12:00:00
  // plus 3600 s gives 13:00:00.
  Result<UtcDateTime> expires_at = compute_expires_at(start, details.expires_in);
  if (!expires_at) return fail(std::move(expires_at).error());
  return ControlPlaneToken::from_agent_controller(ValidatedToken{std::move(verified->header), std::move(verified->claims),
                                                                 *expires_at, details.access_token});
}

}  // namespace korvel::controlplane
