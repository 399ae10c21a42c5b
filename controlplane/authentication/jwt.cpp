#include "controlplane/authentication/jwt.hpp"

#include <array>
#include <utility>

#include "support/debug/debug.hpp"

namespace korvel::controlplane {
namespace {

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
  return "";
}

std::optional<JwtAlgorithm> jwt_algorithm_from_name(std::string_view name) {
  for (const auto& [a, n] : kAlgorithms) {
    if (n == name) return a;
  }
  return std::nullopt;
}

JwtHeader JwtHeader::default_header() {
  JwtHeader h;
  h.typ = "JWT";
  h.alg = JwtAlgorithm::HS256;
  return h;
}

std::string JwtHeader::debug() const {
  using debug::Node;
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

Result<JwtParts> split_jwt(std::string_view token) {
  size_t last = token.rfind('.');
  if (last == std::string_view::npos) return fail("InvalidToken");
  std::string_view rest = token.substr(0, last);
  size_t mid = rest.rfind('.');
  if (mid == std::string_view::npos) return fail("InvalidToken");
  return JwtParts{rest.substr(0, mid), rest.substr(mid + 1), token.substr(last + 1)};
}

}  // namespace korvel::controlplane
