/*
 * Checks the exact JSON text of a directive request and the text form of its source address.
 * flow_request fixes the source, protocol and proxy port so that a case varies only the host and
 * target port.
 */
#include "directive/directive_req.hpp"

#include <gtest/gtest.h>

namespace korvel::directive {
namespace {

DirectiveRequest flow_request(std::string host, std::uint16_t port) {
  return directive_request_new(SocketAddress{IpAddress::v4(127, 0, 0, 1), 16383}, std::move(host), port, "TCP", 8000);
}

TEST(DirectiveRequest, CredentialsGetFlowText) {
  EXPECT_EQ(directive_request_to_json(flow_request("db.example", 5432)),
            R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,"targetHost":"db.example","targetPort":5432,"transportProtocol":"TCP"},"version":"1.0.0"})");
  EXPECT_EQ(directive_request_display(flow_request("h", 0)), directive_request_to_json(flow_request("h", 0)));
  EXPECT_EQ(directive_request_to_json(flow_request("h", 65535)), directive_request_to_json(flow_request("h", 65535)));
  // The trailing comma in the pattern makes the whole number match; 65535 and 0 are the two ends
  // of the 16-bit range.
  EXPECT_NE(directive_request_to_json(flow_request("h", 65535)).find("\"targetPort\":65535,"), std::string::npos);
  EXPECT_NE(directive_request_to_json(flow_request("h", 0)).find("\"targetPort\":0,"), std::string::npos);
}

TEST(DirectiveRequest, HostEscapes) {
  auto text = directive_request_to_json(flow_request("a\"b\\c/d\x01\t\xC3\xA9", 1));
  // Quote, backslash and control characters are escaped, while the slash and the two-byte é pass
  // through unchanged.
  EXPECT_NE(text.find(R"("targetHost":"a\"b\\c/d\u0001\té")"), std::string::npos) << text;
  // Bytes that are not UTF-8 cannot reach the JSON text as they are.
  auto bad = directive_request_to_json(flow_request("h\xff\xfe", 1));
  // Two invalid bytes give two replacement characters, one for each.
  EXPECT_NE(bad.find("\"targetHost\":\"h\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << bad;
}

TEST(DirectiveRequest, Ipv6Sources) {
  // The longest run of zero groups is shortened, and the first one on a tie: in
  // 2001:db8:0:0:1:0:0:1 both runs have two groups, so the left becomes "::". A single zero group
  // stays 0.
  const std::pair<const char*, const char*> cases[] = {
      {"::1", "::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:0:2:3:4:5:6", "2001:db8:0:2:3:4:5:6"},
      {"::", "::"},
      {"fe80::", "fe80::"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  for (const auto& [in, out] : cases) {
    auto ip = IpAddress::parse(in);
    // ASSERT leaves the test here, before the empty optional would be dereferenced.
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(ip->to_string(), out) << in;
  }
  auto r = directive_request_new(SocketAddress{*IpAddress::parse("fe80::1"), 443}, "h", 1, "TCP", 8000);
  EXPECT_NE(directive_request_to_json(r).find(R"("sourceIP":"fe80::1","sourcePort":443,)"), std::string::npos);
  EXPECT_FALSE(IpAddress::parse("not an address"));
  EXPECT_EQ(IpAddress::parse("10.1.2.3")->to_string(), "10.1.2.3");
}

}  // namespace
}  // namespace korvel::directive
