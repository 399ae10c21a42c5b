/*
 * Obtains an identity token for a GitHub Actions job. Two variables of the snapshot become an
 * address and a bearer header value, which go to request_oidc_token along with the audience and
 * the parser that takes one string out of the JSON reply. A failure at any step returns at once,
 * so nothing is requested unless both variables were read and the header value was accepted.
 */
#include "assessment/trusted_oidc_tokens/github.hpp"

#include "assessment/oidc_token_request.hpp"
#include "support/http/headers.hpp"
#include "support/json/read_helpers.hpp"

namespace korvel::assessment::trusted_oidc_tokens {

namespace {

Result<std::string> read_variable(const helper::EnvironmentSnapshot& snapshot, const char* name) {
  auto value = helper::SnapshotEnvironment::lookup_in(snapshot, name).unicode();
  // The error carries the variable's name but not the reason it could not be read.
  if (!value) return fail(std::string("Could not read environment variable: ") + name);
  return *value;
}

json::Read<GithubOidcTokenResponse> read_response(json::Deserializer& d) {
  GithubOidcTokenResponse out;
  auto r = json::read_record(d, "struct GithubOidcTokenResponse", {json::required("value", out.value, json::read_string)});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

}  // namespace

Result<GithubTokenRequestParts> github_token_request_parts(const helper::EnvironmentSnapshot& snapshot) {
  auto address = read_variable(snapshot, "ACTIONS_ID_TOKEN_REQUEST_URL");
  if (!address) return fail(std::move(address).error());
  auto token = read_variable(snapshot, "ACTIONS_ID_TOKEN_REQUEST_TOKEN");
  if (!token) return fail(std::move(token).error());
  std::string authorization = "Bearer " + *token;
  // Tested with the prefix attached, because this whole string becomes the header.
  if (!http::is_valid_header_value(authorization)) return fail("failed to parse header value");
  return GithubTokenRequestParts{std::move(*address), std::move(authorization)};
}

void add_github_authorization_header(http::Request& request, const std::string& authorization) {
  request.headers.push_back({"Authorization", authorization});
}

Result<std::string> parse_github_token_response(const std::string& body) {
  // Valid JSON without a "value" string fails here too, under the same prefix, since read_response
  // marks that field as required.
  auto response = json::from_text<GithubOidcTokenResponse>(body, read_response);
  if (!response) return fail("Unable to parse GitHub token response as JSON: " + response.error().text());
  return std::move(response->value);
}

Result<std::string> fetch_github_identity_token(std::string_view audience, const helper::EnvironmentSnapshot& snapshot) {
  auto parts = github_token_request_parts(snapshot);
  if (!parts) return fail(std::move(parts).error());
  // The lambda refers to the local parts, so it must not be run after this function returns.
  return request_oidc_token(
      parts->address, [&](http::Request& r) { add_github_authorization_header(r, parts->authorization); }, audience,
      parse_github_token_response);
}

}  // namespace korvel::assessment::trusted_oidc_tokens
