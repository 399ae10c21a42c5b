/*
 * Reads JSON Web Tokens without checking their signature. read_unverified_jwt splits the token at
 * its dots, decodes and parses the header, then decodes the payload but leaves it as text.
 * validate_exp is a separate step that the caller runs on that text with its own current time. The
 * first failing step decides the error text.
 */
#include "controlplane/authentication/jwt.hpp"

#include <array>
#include <utility>

#include "support/debug/debug.hpp"

namespace korvel::controlplane {
namespace {

// Maps values to names for printing and is searched by value, so its order is free. A new
// algorithm needs a row here and an entry in kAlgorithmNames for reading.
constexpr std::array<std::pair<JwtAlgorithm, std::string_view>, 12> kAlgorithms{{
    {JwtAlgorithm::HS256, "HS256"},
    {JwtAlgorithm::HS384, "HS384"},
    {JwtAlgorithm::HS512, "HS512"},
    {JwtAlgorithm::ES256, "ES256"},
    {JwtAlgorithm::ES384, "ES384"},
    {JwtAlgorithm::RS256, "RS256"},
    {JwtAlgorithm::RS384, "RS384"},
    {JwtAlgorithm::RS512, "RS512"},
    {JwtAlgorithm::PS256, "PS256"},
    {JwtAlgorithm::PS384, "PS384"},
    {JwtAlgorithm::PS512, "PS512"},
    {JwtAlgorithm::EdDSA, "EdDSA"},
}};

}  // namespace

std::string_view jwt_algorithm_name(JwtAlgorithm alg) {
  for (const auto& [a, name] : kAlgorithms) {
    if (a == alg) return name;
  }
  // Reached only by a value without a row in the table.
  return "";
}

JwtHeader JwtHeader::default_header() {
  JwtHeader h;
  h.typ = "JWT";
  h.alg = JwtAlgorithm::HS256;
  return h;
}

std::string JwtHeader::debug() const {
  using debug::Node;
  // An x5c that is present but empty prints as an empty list inside Some, which keeps it distinct
  // from an absent one.
  std::vector<Node> certs;
  if (x5c) {
    for (const auto& c : *x5c) certs.push_back(debug::str(c));
  }
  return Node::record("Header", {{"typ", debug::optional_str(typ)},
                                 {"alg", Node::raw(std::string(jwt_algorithm_name(alg)))},
                                 {"cty", debug::optional_str(cty)},
                                 {"jku", debug::optional_str(jku)},
                                 {"jwk", debug::optional_str(jwk)},
                                 {"kid", debug::optional_str(kid)},
                                 {"x5u", debug::optional_str(x5u)},
                                 {"x5c", x5c ? debug::some(Node::list(std::move(certs))) : debug::none()},
                                 {"x5t", debug::optional_str(x5t)},
                                 {"x5t_s256", debug::optional_str(x5t_s256)}})
      .compact();
}

// Splits from the right: "a.b.c" gives a, b and c, while "a.b" has too few dots and fails. With an
// extra dot, as in "a.b.c.d", the header becomes "a.b", which the base64url decoder then refuses.
// Empty parts are let through here.
Result<JwtParts> split_jwt(std::string_view token) {
  size_t last = token.rfind('.');
  if (last == std::string_view::npos) return fail("InvalidToken");
  std::string_view rest = token.substr(0, last);
  size_t mid = rest.rfind('.');
  if (mid == std::string_view::npos) return fail("InvalidToken");
  return JwtParts{rest.substr(0, mid), rest.substr(mid + 1), token.substr(last + 1)};
}

}  // namespace korvel::controlplane

#include "support/json/read_helpers.hpp"
#include "support/json/reader.hpp"
#include "support/text/base64.hpp"

namespace korvel::controlplane {

// Expects the URL alphabet without padding. The result is raw bytes; whether they are valid text
// is left to the JSON reader.
Result<std::string> decode_jwt_part(std::string_view part) {
  auto bytes = text::base64url_decode_nopad(part);
  if (bytes) return std::move(*bytes);
  // Here the length fault ends with a full stop.
  if (bytes.error().kind == text::Base64Fault::Kind::kInvalidLength) return fail("Base64 error: Invalid input length.");
  return fail("Base64 error: " + text::describe(bytes.error()));
}

namespace {

// The position of a name is the number that read_algorithm casts to JwtAlgorithm, so this order
// must match the enumerators exactly; a swap would silently read one algorithm as another.
constexpr std::string_view kAlgorithmNames[] = {"HS256", "HS384", "HS512", "ES256", "ES384", "RS256",
                                                "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

json::Read<JwtAlgorithm> read_algorithm(json::Deserializer& d) {
  auto idx = json::read_unit_enum(d, kAlgorithmNames);
  if (!idx) return json::read_fail(std::move(idx).error());
  return static_cast<JwtAlgorithm>(*idx);
}

// The key is kept as compact JSON.
json::Read<std::optional<std::string>> read_jwk(json::Deserializer& d) {
  auto jwk = json::read_optional<nlohmann::json>(d, json::read_json_value);
  if (!jwk) return json::read_fail(std::move(jwk).error());
  // A null key reads as absent rather than as the text "null".
  if (!*jwk) return std::optional<std::string>();
  return std::optional<std::string>((*jwk)->dump());
}

}  // namespace

Result<JwtHeader> read_jwt_header(std::string_view text) {
  auto header = json::from_text<JwtHeader>(text, [](json::Deserializer& d) -> json::Read<JwtHeader> {
    JwtHeader h;
    // Clears any initial value, so that a header without "typ" reads as having none.
    h.typ.reset();
    // The readers fill h through references, so h is complete only once r has been checked. "alg"
    // is the only required member, and an unknown name there fails the whole header.
    auto r = json::read_record(
        d, "struct Header",
        {json::optional("typ", h.typ, json::read_optional_string),
         json::required("alg", h.alg, read_algorithm),
         json::optional("cty", h.cty, json::read_optional_string),
         json::optional("jku", h.jku, json::read_optional_string),
         json::optional("jwk", h.jwk, read_jwk),
         json::optional("kid", h.kid, json::read_optional_string),
         json::optional("x5u", h.x5u, json::read_optional_string),
         json::optional("x5c", h.x5c, json::nullable(json::list_of(json::read_string))),
         json::optional("x5t", h.x5t, json::read_optional_string),
         json::optional("x5t#S256", h.x5t_s256, json::read_optional_string)});
    if (!r) return json::read_fail(std::move(r).error());
    return h;
  });
  if (!header) return fail("JSON error: " + header.error().text());
  return *header;
}

// The signature part is split off but never decoded, so the result is only what the token says
// about itself. The header is handled fully before the payload is touched, so when both are
// malformed the header's error is returned.
Result<UnverifiedJwt> read_unverified_jwt(std::string_view token) {
  auto parts = split_jwt(token);
  if (!parts) return fail(std::move(parts).error());
  auto header_json = decode_jwt_part(parts->header);
  if (!header_json) return fail(std::move(header_json).error());
  auto header = read_jwt_header(*header_json);
  if (!header) return fail(std::move(header).error());
  auto payload = decode_jwt_part(parts->payload);
  if (!payload) return fail(std::move(payload).error());
  return UnverifiedJwt{std::move(*header), std::move(*payload)};
}

Result<void> validate_exp(std::string_view payload_json, std::int64_t now_unix) {
  // Any claims object reads; an "exp" that is no non-negative integer counts as absent.
  auto content = json::parse_content(payload_json);
  if (!content) return fail("JSON error: " + content.error().text());
  std::optional<std::uint64_t> exp;
  // Valid JSON that is not an object, such as an array, has no claims and ends as a missing "exp".
  if (content->kind == json::Content::Kind::Map) {
    for (const auto& [key, value] : content->map) {
      if (key != "exp") continue;
      // With duplicate keys the last one counts, even if unusable: {"exp":5,"exp":"x"} is treated
      // as having no "exp".
      exp.reset();
      if (value.kind == json::Content::Kind::U64) exp = value.u64;
    }
  }
  if (!exp) return fail("Missing required claim: exp");
  // Allows 60 s of clock difference: at 1000 an "exp" of 940 still passes and 939 has expired. The
  // first test keeps the subtraction from going negative, since -60 cast to unsigned would be huge
  // and make almost every token look expired.
  if (now_unix > 60 && *exp < static_cast<std::uint64_t>(now_unix - 60)) return fail("ExpiredSignature");
  return {};
}

}  // namespace korvel::controlplane
