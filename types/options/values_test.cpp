/*
 * Checks the option parsers and text writers through tables of inputs with the expected value or
 * the exact error text. Successful address parses are written back as text, which tests parser and
 * writer together. The value parsers are called with and without an option, since that changes the
 * name in the message. Log output is captured per case, so the warning for an unknown strategy is
 * checked along with the value returned.
 */
#include "types/options/values.hpp"

#include <gtest/gtest.h>

#include "support/log/log.hpp"

namespace korvel::types::options {
namespace {

TEST(OptionValues, Integers) {
  struct Case {
    // An empty want means that parsing must fail with the reason in why; otherwise why is unused.
    const char* text;
    std::optional<std::uint64_t> want;
    const char* why;
  };
  // The two long failures sit at the 64-bit limit and well past it: 18446744073709551616 is the
  // maximum plus one and overflows on its last digit. "" and "+" are listed separately because
  // their reasons differ.
  const Case u64[] = {
      {"0", 0, ""},
      {"+5", 5, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1a", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : u64) {
    auto r = parse_u64(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain_text(), c.why) << c.text;
    }
  }
  // Same digit rules with the limit at 65535. "0" and "000" are valid integers that fail only at
  // the non-zero step.
  const Case u16[] = {
      {"1", 1, ""},
      {"65535", 65535, ""},
      {"+53", 53, ""},
      {"0", std::nullopt, "number would be zero for non-zero type"},
      {"000", std::nullopt, "number would be zero for non-zero type"},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"x", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : u16) {
    auto r = parse_non_zero_u16(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->get(), *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain_text(), c.why) << c.text;
    }
  }
  EXPECT_EQ(parse_non_zero_u64("0").error().chain_text(), "number would be zero for non-zero type");
  // The largest 64-bit value must survive the non-zero wrapper unchanged.
  EXPECT_EQ(parse_non_zero_u64("18446744073709551615")->get(), 18446744073709551615ull);
  EXPECT_FALSE(NonZeroU64::make(0));
  EXPECT_EQ(NonZeroU64::make(3)->get(), 3u);
}

TEST(OptionValues, Ipv4Addresses) {
  // The accepted form has no leading zeros or other variants, so writing the address back must
  // give the input exactly.
  for (const char* good : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.0.5"}) {
    auto r = parse_ipv4_address(good);
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(ipv4_address_text(*r), good);
  }
  // Each text breaks one rule: 256 is past an octet's limit, "1.2.3" lacks a part, "1.2.3.4.5" has
  // one too many, "01" has a leading zero, and "1..2.3" and "1.2.3." contain an empty part. Signs,
  // blanks and hex prefixes are not digits.
  for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ", "", "a.b.c.d", "1..2.3",
                          "1.2.3.", "+1.2.3.4", "0x7f.0.0.1", "1.2.3.0004"}) {
    auto r = parse_ipv4_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chain_text(), "invalid IPv4 address syntax");
  }
}

TEST(OptionValues, SocketAddresses) {
  // The written text can differ from the input: port "08080" loses its leading zero, and the IPv6
  // host is lower-cased with its run of zeros compressed. The mapped address keeps its dotted
  // ending.
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.1.2.3:08080", "10.1.2.3:8080"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
  };
  for (const auto& [text, want] : good) {
    auto r = parse_socket_address(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(socket_address_text(*r), want);
  }
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]", "1.2.3.4:65536", "1.2.3.4:+1", "host:80", "[::1]:", ":80",
                          "[1.2.3.4]:80", "1.2.3.4:-1"}) {
    auto r = parse_socket_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().chain_text(), "invalid socket address syntax");
  }
}

TEST(OptionValues, TerminationStrategy) {
  struct Case {
    const char* text;
    TerminationStrategy want;
    bool warns;
  };
  // Names in another case count as unknown: they give AwaitSigkill plus a warning, as does the
  // empty text.
  const Case cases[] = {
      {"immediate", TerminationStrategy::Immediate, false}, {"sigkill", TerminationStrategy::AwaitSigkill, false},
      {"SIGKILL", TerminationStrategy::AwaitSigkill, true}, {"Immediate", TerminationStrategy::AwaitSigkill, true},
      {"", TerminationStrategy::AwaitSigkill, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier warnings out of the comparison.
    log::ScopedCapture capture(log::LevelFilter::Warn);
    EXPECT_EQ(termination_strategy_from_text(c.text), c.want) << c.text;
    std::vector<std::string> want;
    if (c.warns) want.push_back("Unknown termination strategy '" + std::string(c.text) + "', defaulting to sigkill.");
    EXPECT_EQ(capture.sink().messages("korvel_types"), want) << c.text;
    // The total count shows that nothing else was logged beside the expected message.
    EXPECT_EQ(capture.sink().records().size(), want.size());
  }
  // Warnings off: the same value, nothing written.
  log::ScopedCapture quiet(log::LevelFilter::Error);
  EXPECT_EQ(termination_strategy_from_text("later"), TerminationStrategy::AwaitSigkill);
  EXPECT_TRUE(quiet.sink().records().empty());
}

TEST(OptionValues, TrustedIssuerDomains) {
  auto v6 = trusted_issuer_domain_from_text("[::1]");
  ASSERT_TRUE(v6);
  ASSERT_TRUE(std::holds_alternative<url::Ipv6>(*v6));
  EXPECT_EQ(issuer_host_text(*v6), "[::1]");
  auto v4 = trusted_issuer_domain_from_text("10.0.0.1");
  ASSERT_TRUE(v4);
  // The address is one 32-bit number with the first octet on top: 10 is 0x0a and the final 1 is
  // the lowest byte.
  EXPECT_EQ(std::get<url::Ipv4>(*v4).address, 0x0a000001u);
  auto domain = trusted_issuer_domain_from_text("Issuer.Example.COM");
  ASSERT_TRUE(domain);
  // The host parser lower-cases domain names, so the stored name differs from the input.
  EXPECT_EQ(std::get<url::Domain>(*domain).name, "issuer.example.com");
  const std::pair<const char*, const char*> bad[] = {
      {"", "Invalid trusted issuer domain '': empty host. Please provide a valid domain."},
      {"[::1", "Invalid trusted issuer domain '[::1': invalid IPv6 address. Please provide a valid domain."},
      {"1.2.3.999", "Invalid trusted issuer domain '1.2.3.999': invalid IPv4 address. Please provide a valid domain."},
  };
  for (const auto& [text, want] : bad) {
    auto r = trusted_issuer_domain_from_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().chain_text(), want);
  }
  // With an option given, the message shows its flag and value name; the call without one further
  // down shows "..." instead.
  auto arg = cmdline::Arg::option("trusted_issuer_domains", "trusted-issuer-domains", "TRUSTED_ISSUER_DOMAINS");
  EXPECT_EQ(trusted_issuer_domain_value_parser("[::1", &arg).error().message,
            "invalid value '[::1' for '--trusted-issuer-domains <TRUSTED_ISSUER_DOMAINS>': Invalid trusted issuer "
            "domain '[::1': invalid IPv6 address. Please provide a valid domain.");
  EXPECT_EQ(trusted_issuer_domain_value_parser("").error().message,
            "invalid value '' for '...': Invalid trusted issuer domain '': empty host. Please provide a valid domain.");
  // The byte 0xFF never occurs in UTF-8, so the general message appears and the argument is not
  // quoted.
  EXPECT_EQ(trusted_issuer_domain_value_parser("a\xFF").error().message,
            "invalid UTF-8 was detected in one or more arguments");
}

TEST(OptionValues, AgentControllerUrl) {
  auto caps = agent_controller_url_from_text("HTTPS://controller.example:8443");
  ASSERT_TRUE(caps);
  // The parsed URL is normalized: the scheme is lower-cased and an empty path becomes "/".
  EXPECT_EQ(caps->href(), "https://controller.example:8443/");
  EXPECT_EQ(agent_controller_url_from_text("http://localhost")->href(), "http://localhost/");
  const std::string format = "The value of KORVEL_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". Got: ";
  // The first two parse as URLs but have the wrong scheme, so they get the format hint with the
  // normalized text. The other three fail in the URL parser, whose reason is passed on without a
  // prefix.
  const std::pair<const char*, std::string> bad[] = {
      {"ftp://Example.com", format + "ftp://example.com/"},
      {"localhost:8080", format + "localhost:8080"},
      {"localhost", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://a:99999", "invalid port number"},
  };
  for (const auto& [text, want] : bad) {
    auto r = agent_controller_url_from_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().chain_text(), want);
  }
  auto arg = cmdline::Arg::option("agent_controller_url", "agent-controller-url", "KORVEL_AGENT_CONTROLLER");
  EXPECT_EQ(agent_controller_url_value_parser("ftp://x", &arg).error().message,
            "invalid value 'ftp://x' for '--agent-controller-url <KORVEL_AGENT_CONTROLLER>': " + format + "ftp://x/");
  EXPECT_EQ(agent_controller_url_value_parser("localhost").error().message,
            "invalid value 'localhost' for '...': relative URL without a base");
  EXPECT_EQ(agent_controller_url_value_parser("http://a\xFF").error().message,
            "invalid UTF-8 was detected in one or more arguments");
}

TEST(OptionValues, LogLevelFromText) {
  EXPECT_EQ(log_level_from_text("WARN").value(), LogLevel::Warn);
  EXPECT_EQ(log_level_from_text("Warn").value(), LogLevel::Warn);
  EXPECT_EQ(log_level_from_text("off").value(), LogLevel::Off);
  EXPECT_EQ(log_level_from_text("TRACE").value(), LogLevel::Trace);
  // The error quotes the lowered text, so "LOUD" and "loud" give the same message.
  EXPECT_EQ(log_level_from_text("LOUD").error().chain_text(), "Invalid log level 'loud'");
  EXPECT_EQ(log_level_from_text("loud").error().chain_text(), "Invalid log level 'loud'");
  // Full Unicode lower-casing, not only ASCII.
  EXPECT_EQ(log_level_from_text("\xC3\x89RROR").error().chain_text(), "Invalid log level '\xC3\xA9rror'");
}

TEST(OptionValues, ComputedDefaults) {
  EXPECT_EQ(log_level_default({}), "info");
  EXPECT_EQ(log_level_default({{"KORVEL_LOG", "debug"}}), "debug");
  // A variable with a similar name must not be picked up.
  EXPECT_EQ(log_level_default({{"KORVEL_LOG_LEVEL", "debug"}}), "info");
  // The value is passed through byte for byte, even when it is not UTF-8.
  EXPECT_EQ(log_level_default({{"KORVEL_LOG", "\xFF"}}), "\xFF");
  EXPECT_EQ(http_idle_timeout_default({}, "3600"), "3600");
  EXPECT_EQ(http_idle_timeout_default({{"KORVEL_HTTP_IDLE_TIMEOUT_SEC", "10"}}, "3600"), "10");
  EXPECT_EQ(http_idle_timeout_default({{"KORVEL_HTTP_IDLE_TIMEOUT_SECS", "10"}}, "3600"), "3600");
}

}  // namespace
}  // namespace korvel::types::options
