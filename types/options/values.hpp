#pragma once
// Value types of the proxy agent's options and the checks that turn option texts into them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "support/cli/cli.hpp"
#include "support/error/error.hpp"
#include "support/text/ipv6.hpp"
#include "support/url/url.hpp"
#include "types/option_types.hpp"

namespace korvel::types::options {

// An unsigned integer that is never 0.
template <typename T>
class NonZero {
 public:
  static std::optional<NonZero> make(T value) {
    if (value == 0) return std::nullopt;
    return NonZero(value);
  }
  template <T V>
  static constexpr NonZero of() {
    static_assert(V != 0);
    return NonZero(V);
  }
  constexpr T get() const { return value_; }
  friend bool operator==(const NonZero&, const NonZero&) = default;

 private:
  constexpr explicit NonZero(T value) : value_(value) {}
  T value_;
};
using NonZeroU16 = NonZero<std::uint16_t>;
using NonZeroU64 = NonZero<std::uint64_t>;

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  text::Ipv6Pieces pieces{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

struct SocketAddress {
  std::variant<Ipv4Address, Ipv6Address> ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A trusted issuer domain: a domain name, an IPv4 or an IPv6 address.
using IssuerHost = std::variant<url::Domain, url::Ipv4, url::Ipv6>;

enum class TerminationStrategy { Immediate, AwaitSigkill };

// Integers: decimal digits after an optional '+', with the reasons "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type" and
// "number would be zero for non-zero type".
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text);
[[nodiscard]] Result<NonZeroU16> parse_non_zero_u16(std::string_view text);
[[nodiscard]] Result<NonZeroU64> parse_non_zero_u64(std::string_view text);

// Dotted decimal, four parts without leading zeros; "invalid IPv4 address syntax" otherwise.
[[nodiscard]] Result<Ipv4Address> parse_ipv4_address(std::string_view text);
// "1.2.3.4:80" or "[::1]:80"; "invalid socket address syntax" otherwise.
[[nodiscard]] Result<SocketAddress> parse_socket_address(std::string_view text);

std::string ipv4_address_text(const Ipv4Address& address);
// The compressed form; an IPv4-mapped address ends in its dotted form ("::ffff:1.2.3.4").
std::string ipv6_address_text(const text::Ipv6Pieces& pieces);
// "1.2.3.4:80", "[::1]:80".
std::string socket_address_text(const SocketAddress& address);
// "example.com", "10.0.0.1", "[::1]" (as the URL host parser writes them).
std::string issuer_host_text(const IssuerHost& host);

// "immediate" and "sigkill" exactly; any other text is AwaitSigkill with a warning.
TerminationStrategy termination_strategy_from_text(std::string text);
// "immediate", "sigkill".
std::string_view termination_strategy_name(TerminationStrategy strategy);

// A host by the URL Standard's host parser, or "Invalid trusted issuer domain '<text>': <why>.
// Please provide a valid domain.".
[[nodiscard]] Result<IssuerHost> trusted_issuer_domain_from_text(std::string text);
// An absolute http or https URL.
[[nodiscard]] Result<url::Url> agent_controller_url_from_text(std::string_view text);

// The value parsers as the command-line parser calls them: `option` gives the name shown in the
// error ("..." when absent).
[[nodiscard]]
tl::expected<IssuerHost, cmdline::UsageError> trusted_issuer_domain_value_parser(std::string_view raw,
                                                                                const cmdline::Arg* option = nullptr);
[[nodiscard]]
tl::expected<url::Url, cmdline::UsageError> agent_controller_url_value_parser(std::string_view raw,
                                                                            const cmdline::Arg* option = nullptr);

// The default texts computed from the environment: KORVEL_LOG, else "info"; KORVEL_HTTP_IDLE_TIMEOUT_SEC,
// else `builtin`.
std::string log_level_default(const cmdline::Env& env);
std::string http_idle_timeout_default(const cmdline::Env& env, std::string builtin);

// The value parser of the proxy agent's deployment-model option (the case rule comes from `option`).
[[nodiscard]]
inline tl::expected<AgentProxyDeploymentModel, cmdline::UsageError> agent_proxy_deployment_model_value_parser(
    std::string_view raw, const cmdline::Arg* option = nullptr) {
  return deployment_model_value_parser(raw, option);
}

// Full Unicode lower-casing, then one of the six names; "Invalid log level '<lowered>'" otherwise.
[[nodiscard]] Result<LogLevel> log_level_from_text(std::string_view text);

}  // namespace korvel::types::options
