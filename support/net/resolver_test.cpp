/*
 * Tests three steps that take a host to socket addresses: reading a numeric literal with no
 * lookup, resolving under a deadline and a stop token, and ordering the results by address family.
 * Addresses are compared as text through one helper, which puts both host and port into a failure
 * message.
 */
#include "support/net/resolver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "support/net/testing/loopback.hpp"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string text(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (a.family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(testing::port_of(a));
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(testing::port_of(a));
}

TEST(NumericAddress, LiteralsAreReadInPlaceAndNamesAreLeftToTheResolver) {
  // Bare and bracketed ::1 must give the same address, but brackets around a name give none. 127.1
  // is the short IPv4 form: its last part fills the three remaining bytes.
  struct Case {
    std::string host;
    std::string want;  // "" for none
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8443"},
      {"169.254.169.254", "169.254.169.254:8443"},
      {"::1", "[::1]:8443"},
      {"[::1]", "[::1]:8443"},
      {"[fd00::a:b]", "[fd00::a:b]:8443"},
      {"127.1", "127.0.0.1:8443"},
      {"localhost", ""},
      {"acme.id.korvel.test", ""},
      {"[localhost]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto a = numeric_address(c.host, 8443);
    EXPECT_EQ(a ? text(*a) : "", c.want) << c.host;
  }
}

TEST(Resolve, LiteralsAndHostsFileNames) {
  const Deadline soon = std::chrono::steady_clock::now() + 5s;
  auto literal = resolve("[::1]", 80, soon);
  ASSERT_TRUE(literal.has_value()) << literal.error().message();
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ(text(literal->front()), "[::1]:80");
  // localhost is in every hosts file; the lookup runs on the helper thread.
  auto name = resolve("localhost", 81, soon);
  ASSERT_TRUE(name.has_value()) << name.error().message();
  ASSERT_FALSE(name->empty());
  EXPECT_EQ(testing::port_of(name->front()), 81);

  auto late = resolve("localhost", 80, std::chrono::steady_clock::now() - 1ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "timed out");
  std::stop_source stop;
  stop.request_stop();
  const Cancellation cancel(stop.get_token());
  // A literal needs no lookup, so this shows that a stop request counts even there.
  auto canceled = resolve("127.0.0.1", 80, soon, &cancel);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().message(), "canceled");
}

TEST(InterleaveFamilies, AlternatesFromTheFirstFamily) {
  auto v4 = [](std::uint16_t port) { return testing::loopback(AF_INET, port); };
  auto v6 = [](std::uint16_t port) { return testing::loopback(AF_INET6, port); };
  // The ports label the inputs. In the last case v6 has its turn again after port 2, so port 4
  // moves ahead of port 3; once one family runs out, the rest follow in their own order.
  struct Case {
    std::vector<SocketAddress> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{v6(1), v6(2), v4(3), v4(4)}, {"[::1]:1", "127.0.0.1:3", "[::1]:2", "127.0.0.1:4"}},
      {{v4(1), v6(2), v6(3), v6(4)}, {"127.0.0.1:1", "[::1]:2", "[::1]:3", "[::1]:4"}},
      {{v4(1), v4(2)}, {"127.0.0.1:1", "127.0.0.1:2"}},
      {{v6(1), v4(2), v4(3), v6(4)}, {"[::1]:1", "127.0.0.1:2", "[::1]:4", "127.0.0.1:3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const SocketAddress& a : interleave_families(c.in)) got.push_back(text(a));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace korvel::net
