/*
 * Turns option texts into typed values and writes those values back as text. Integers go through
 * parse_unsigned, while IPv4 parts and ports go through plain_digits, which takes no sign. The two
 * value parsers check for UTF-8 first, then call the matching plain parser and wrap its reason in
 * a usage error that names the option. No state is kept between calls, so they can run in any
 * order.
 */
#include "types/options/values.hpp"

#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/log/log.hpp"
#include "support/text/utf8.hpp"

namespace korvel::types::options {
namespace {

constexpr const char* kEmptyInteger = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kZero = "number would be zero for non-zero type";

// Accepts one leading '+' and no blanks. max must be at least 9, or max - digit below could wrap.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return fail(kEmptyInteger);
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone "+" is reported as an invalid digit, unlike a text that was empty from the start.
    if (text.empty()) return fail(kInvalidDigit);
  }
  std::uint64_t value = 0;
  // After an overflow the loop keeps scanning without adding, so a bad character further right
  // still decides the reason: with max 65535, "99999x" fails as an invalid digit, not as too
  // large.
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(kInvalidDigit);
    const auto digit = std::uint64_t(c - '0');
    // Tests value * 10 + digit > max without computing the sum, which could wrap. With max 65535
    // and value 6553, digit 5 gives 65530 / 10 = 6553 and fits, but digit 6 gives 65529 / 10 =
    // 6552 and overflows.
    if (!overflow && (value > (max - digit) / 10)) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return fail(kTooLarge);
  return value;
}

// The decimal digits of one number without a sign; leading zeros allowed (ports).
std::optional<std::uint64_t> plain_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    // Checking after each digit keeps value at or below max before the next multiplication, so it
    // cannot wrap for the limits used here, 255 and 65535.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<Ipv4Address> ipv4_of(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4Address out;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    // The fourth part takes all the remaining text, so surplus input fails there: "1.2.3.4.5"
    // leaves "4.5", and the dot is no digit.
    std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    // A single "0" passes but "01" does not; the length limit also turns away "0004".
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    auto v = plain_digits(part, 255);
    if (!v) return std::nullopt;
    out.octets[i] = std::uint8_t(*v);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

cmdline::UsageError validation_error(std::string_view raw, const cmdline::Arg* option, const std::string& why) {
  return cmdline::UsageError{"invalid value '" + text::utf8_lossy_maximal_subpart(raw) + "' for '" +
                                 (option != nullptr ? option->usage() : std::string("...")) + "': " + why,
                             {},
                             {}};
}

cmdline::UsageError invalid_utf8() { return cmdline::UsageError{"invalid UTF-8 was detected in one or more arguments", {}, {}}; }

}  // namespace

Result<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

Result<NonZeroU16> parse_non_zero_u16(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<std::uint16_t>::max());
  if (!v) return fail(std::move(v).error());
  // The cast loses nothing, since parse_unsigned already held the value to 65535. Zero is tested
  // after parsing, so "000" gets the zero reason as well.
  auto nz = NonZeroU16::make(std::uint16_t(*v));
  if (!nz) return fail(kZero);
  return *nz;
}

Result<NonZeroU64> parse_non_zero_u64(std::string_view text) {
  auto v = parse_u64(text);
  if (!v) return fail(std::move(v).error());
  auto nz = NonZeroU64::make(*v);
  if (!nz) return fail(kZero);
  return *nz;
}

Result<Ipv4Address> parse_ipv4_address(std::string_view text) {
  auto a = ipv4_of(text);
  if (!a) return fail("invalid IPv4 address syntax");
  return *a;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  auto bad = [] { return fail("invalid socket address syntax"); };
  // The last colon is the separator because an IPv6 host has colons of its own. For "[::1]"
  // without a port this leaves "1]" as the port text, which is rejected.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  auto port = plain_digits(text.substr(colon + 1), 65535);
  if (!port) return bad();
  std::string_view host = text.substr(0, colon);
  SocketAddress out;
  out.port = std::uint16_t(*port);
  if (auto v4 = ipv4_of(host)) {
    out.ip = *v4;
    return out;
  }
  // The size test comes first: it keeps front() and back() off an empty host, as in ":80", and
  // host.size() - 2 from wrapping.
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return bad();
  auto v6 = text::parse_ipv6(host.substr(1, host.size() - 2));
  if (!v6) return bad();
  out.ip = Ipv6Address{*v6};
  return out;
}

std::string ipv4_address_text(const Ipv4Address& a) {
  return std::to_string(a.octets[0]) + "." + std::to_string(a.octets[1]) + "." + std::to_string(a.octets[2]) + "." +
         std::to_string(a.octets[3]);
}

std::string ipv6_address_text(const text::Ipv6Pieces& p) {
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xffff) {
    return "::ffff:" + ipv4_address_text(Ipv4Address{{std::uint8_t(p[6] >> 8), std::uint8_t(p[6] & 0xff),
                                                      std::uint8_t(p[7] >> 8), std::uint8_t(p[7] & 0xff)}});
  }
  return text::ipv6_to_text(p);
}

std::string socket_address_text(const SocketAddress& a) {
  if (const auto* v4 = std::get_if<Ipv4Address>(&a.ip)) return ipv4_address_text(*v4) + ":" + std::to_string(a.port);
  return "[" + ipv6_address_text(std::get<Ipv6Address>(a.ip).pieces) + "]:" + std::to_string(a.port);
}

std::string issuer_host_text(const IssuerHost& host) {
  // Each alternative is wrapped in a url::Host again so that the URL code's own writer formats it.
  return std::visit([](const auto& h) { return url::host_to_text(url::Host(h)); }, host);
}

TerminationStrategy termination_strategy_from_text(std::string text) {
  // The comparison is case-sensitive, so "Immediate" takes the warning path and ends as
  // AwaitSigkill.
  if (text == "immediate") return TerminationStrategy::Immediate;
  if (text == "sigkill") return TerminationStrategy::AwaitSigkill;
  log::warn("korvel_types", "Unknown termination strategy '{}', defaulting to sigkill.", text);
  return TerminationStrategy::AwaitSigkill;
}

std::string_view termination_strategy_name(TerminationStrategy strategy) {
  return strategy == TerminationStrategy::Immediate ? "immediate" : "sigkill";
}

Result<IssuerHost> trusted_issuer_domain_from_text(std::string text) {
  auto host = url::parse_host(text, true);
  if (!host) {
    return fail("Invalid trusted issuer domain '" + text + "': " + host.error().chain_text() +
                ". Please provide a valid domain.");
  }
  if (auto* d = std::get_if<url::Domain>(&*host)) return IssuerHost(std::move(*d));
  if (auto* v4 = std::get_if<url::Ipv4>(&*host)) return IssuerHost(*v4);
  if (auto* v6 = std::get_if<url::Ipv6>(&*host)) return IssuerHost(*v6);
  // A special scheme's host parser gives no other kind.
  return fail("Invalid trusted issuer domain '" + text + "': empty host. Please provide a valid domain.");
}

Result<url::Url> agent_controller_url_from_text(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  // A missing scheme can end up here too: "localhost:8080" parses with "localhost" as its scheme.
  // The message shows the parsed URL's href, not the text as typed.
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return fail("The value of KORVEL_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". Got: " +
                parsed->href());
  }
  return std::move(*parsed);
}

tl::expected<IssuerHost, cmdline::UsageError> trusted_issuer_domain_value_parser(std::string_view raw,
                                                                                const cmdline::Arg* option) {
  // Must come before parsing, because this error does not quote the argument while the validation
  // error does.
  if (!text::is_valid_utf8(raw)) return tl::unexpected(invalid_utf8());
  auto host = trusted_issuer_domain_from_text(std::string(raw));
  if (!host) return tl::unexpected(validation_error(raw, option, host.error().chain_text()));
  return std::move(*host);
}

tl::expected<url::Url, cmdline::UsageError> agent_controller_url_value_parser(std::string_view raw,
                                                                            const cmdline::Arg* option) {
  if (!text::is_valid_utf8(raw)) return tl::unexpected(invalid_utf8());
  auto u = agent_controller_url_from_text(raw);
  if (!u) return tl::unexpected(validation_error(raw, option, u.error().chain_text()));
  return std::move(*u);
}

std::string log_level_default(const cmdline::Env& env) {
  auto it = env.find("KORVEL_LOG");
  // The variable's text is returned unchecked, even when it is empty or no known level.
  return it != env.end() ? it->second : std::string("info");
}

std::string http_idle_timeout_default(const cmdline::Env& env, std::string builtin) {
  auto it = env.find("KORVEL_HTTP_IDLE_TIMEOUT_SEC");
  return it != env.end() ? it->second : std::move(builtin);
}

Result<LogLevel> log_level_from_text(std::string_view text) {
  std::string lower;
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // the "I" of "INFO" would become a dotless i and match no name.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  // The position of a name is cast straight to LogLevel, so this order must match the enum's
  // numeric values.
  static constexpr std::array<std::string_view, 6> kNames = {"off", "trace", "debug", "info", "warn", "error"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (lower == kNames[i]) return static_cast<LogLevel>(i);
  return fail("Invalid log level '" + lower + "'");
}

}  // namespace korvel::types::options
