/*
 * Checks the value side of the host record: address formatting, JSON text, debug text and
 * equality, without gathering anything. Records are built by hand from positional initialisers, so
 * the order of the struct members matters here. Output is compared as complete strings, which also
 * fixes the order of JSON keys and the spelling of field names.
 */
#include "assessment/host/host.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace korvel::assessment::host {
namespace {

// Parses with the platform's inet_pton so that cases can be written as text. A bad literal is
// reported with its text but does not stop the test.
Ipv6Address v6(const char* text) {
  Ipv6Address a;
  EXPECT_EQ(inet_pton(AF_INET6, text, a.octets.data()), 1) << text;
  return a;
}

TEST(Ipv6Text, Rfc5952Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},   // equal runs: the first
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:0db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},     // the longer run wins
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1ff:fe23:4567:890a", "fe80::1ff:fe23:4567:890a"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},         // mapped: dotted tail
      {"::192.0.2.1", "::c000:201"},                    // compatible form is not dotted (glibc would dot it)
      {"::0.0.0.1", "::1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(v6(c.in)), c.out) << c.in;
}

TEST(Ipv4Text, NoLeadingZeros) {
  EXPECT_EQ(to_string(Ipv4Address{{10, 0, 0, 255}}), "10.0.0.255");
  EXPECT_EQ(to_string(Ipv4Address{{0, 0, 0, 0}}), "0.0.0.0");
}

TEST(HostAssessmentJson, Fixtures) {
  // The largest 32-bit pid must be printed as 4294967295; a signed conversion would give -1.
  ProcessAssessment process{"/usr/bin/tool", "root", 0xFFFFFFFFu, "tool", "tool --x \"y\"", std::nullopt};
  ProcessAssessment hashed = process;
  // 64 characters is the length of a SHA-256 digest in hex.
  hashed.exe_hash = std::string(64, 'a');
  NetworkInterface eth{"{ADAPTER-1}", "00:1a:2b:3c:4d:5e", {Ipv4Address{{192, 168, 1, 20}}},
                       {v6("fe80::1"), v6("2001:db8:0:0:1:0:0:1")}};
  // A missing MAC address is written as null and empty address lists as [], so an interface keeps
  // all four keys.
  NetworkInterface bare{"lo2", std::nullopt, {}, {}};
  struct Case {
    const char* name;
    HostAssessment host;
    const char* json;
  };
  // Absent members of the host are left out, but a sensors member that is present without an agent
  // appears as {"crowdStrike":null}. An empty interface list is kept as [].
  const Case cases[] = {
      {"nothing read", {}, R"({"hostname":"","machineId":""})"},
      {"names only", {"web-1", "4c4c4544", {}, {}, {}, {}}, R"({"hostname":"web-1","machineId":"4c4c4544"})"},
      {"serial and empty sensors",
       {"h", "m", {}, "SN-1", SensorAssessments{}, {}},
       R"({"hostname":"h","machineId":"m","systemSerialNumber":"SN-1","sensors":{"crowdStrike":null}})"},
      {"sensor agent",
       {"h", "m", {}, {}, SensorAssessments{CrowdstrikeFalconAssessment{"00ff"}}, {}},
       R"({"hostname":"h","machineId":"m","sensors":{"crowdStrike":{"agentId":"00ff"}}})"},
      {"only loopback adapters",
       {"h", "m", {}, {}, {}, std::vector<NetworkInterface>{}},
       R"({"hostname":"h","machineId":"m","networkInterfaces":[]})"},
      {"interfaces",
       {"h", "m", {}, {}, {}, std::vector<NetworkInterface>{eth, bare}},
       R"({"hostname":"h","machineId":"m","networkInterfaces":[{"name":"{ADAPTER-1}","macAddress":"00:1a:2b:3c:4d:5e",)"
       R"("ipv4Addresses":["192.168.1.20"],"ipv6Addresses":["fe80::1","2001:db8::1:0:0:1"]},)"
       R"({"name":"lo2","macAddress":null,"ipv4Addresses":[],"ipv6Addresses":[]}]})"},
      {"process without hash",
       {"h", "m", process, {}, {}, {}},
       R"({"hostname":"h","machineId":"m","process":{"exePath":"/usr/bin/tool","userName":"root","pid":4294967295,)"
       R"("name":"tool","commandLine":"tool --x \"y\""}})"},
      {"process with hash",
       {"h", "m", hashed, {}, {}, {}},
       R"({"hostname":"h","machineId":"m","process":{"exePath":"/usr/bin/tool","userName":"root","pid":4294967295,)"
       R"("name":"tool","commandLine":"tool --x \"y\"","exeHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})"},
      {"escapes and UTF-8",
       {"h\u00e9\n\\", "m\x01", {}, {}, {}, {}},
       "{\"hostname\":\"h\u00e9\\n\\\\\",\"machineId\":\"m\\u0001\"}"},
  };
  for (const auto& c : cases) {
    auto text = to_json_text(c.host);
    // Stops at a failed conversion, because reading the text of a failed result would be
    // undefined.
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.json) << c.name;
  }
}

// The byte FF never occurs in valid UTF-8. One bad path makes the whole conversion fail; the
// process member is not quietly left out.
TEST(HostAssessmentJson, NonUnicodePathFails) {
  HostAssessment host{"h", "m", ProcessAssessment{"/bin/\xff", "u", 1, "n", "c", {}}, {}, {}, {}};
  auto text = to_json_text(host);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

// Unlike the JSON, the debug text shows absent members as None and uses the struct's own field
// names. Strings are quoted and escaped, while IP addresses stand without quotes.
TEST(HostAssessmentDebug, FieldNamesAndForms) {
  HostAssessment host{"h\"1", "m", ProcessAssessment{"/p", "u", 7, "n", "c", {}}, std::nullopt,
                      SensorAssessments{}, std::vector<NetworkInterface>{{"e", std::nullopt, {Ipv4Address{{1, 2, 3, 4}}}, {v6("::1")}}}};
  EXPECT_EQ(debug_string(host),
            "HostAssessment { hostname: \"h\\\"1\", machine_id: \"m\", process: Some(ProcessAssessment { exe_path: \"/p\", "
            "user_name: \"u\", pid: 7, name: \"n\", command_line: \"c\", exe_hash: None }), system_serial_number: None, "
            "sensors: Some(SensorAssessments { crowdstrike: None }), network_interfaces: Some([NetworkInterface { name: "
            "\"e\", mac_address: None, ipv4_addresses: [1.2.3.4], ipv6_addresses: [::1] }]) }");
  EXPECT_EQ(debug_string(SensorAssessments{CrowdstrikeFalconAssessment{"ab"}}),
            "SensorAssessments { crowdstrike: Some(CrowdstrikeFalconAssessment { agent_id: \"ab\" }) }");
}

TEST(HostAssessmentValue, EqualityCoversFields) {
  HostAssessment a{"h", "m", {}, {}, {}, {}};
  HostAssessment b = a;
  EXPECT_EQ(a, b);
  // Only absent against empty changes here. The two must compare unequal, since they mean
  // different things and give different JSON.
  b.network_interfaces = std::vector<NetworkInterface>{};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace korvel::assessment::host
