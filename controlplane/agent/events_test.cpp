/*
 * Checks the reported JSON down to its exact text, the mapping from directives to workloads, and
 * the form of generated ids. Most JSON tests start from minimal_event, change a few members and
 * look at the sections these end up in. Where the type of a value matters as well as its content,
 * the tests compare dump() output, which tells a number from a string and null from a missing key.
 */
#include "controlplane/agent/events.hpp"

#include <set>

#include <gtest/gtest.h>

namespace korvel::controlplane {
namespace {

// Sets only the members that have no usable default, and leaves the optional ones empty so that
// tests can tell null from absent.
ConnectionEvent minimal_event() {
  ConnectionEvent e;
  e.timestamp = "2026-01-02T03:04:05Z";
  e.event_type = "connection.open";
  e.connection_id = "c1";
  e.event_id = "e1";
  e.client_address = {directive::IpAddress::v4(127, 0, 0, 1), 123};
  e.proxy_port = 8000;
  return e;
}

TEST(Events, MinimalEventHasEveryRequiredKeyAndNullsInSortedOrder) {
  // The keys are inserted in another order than they appear here: nlohmann::json keeps objects in
  // a sorted map by default. Comparing the whole text also catches any added key.
  EXPECT_EQ(build_event_json(minimal_event()).dump(),
            "{\"meta\":{\"action\":\"forward\",\"connectionId\":\"c1\",\"eventId\":\"e1\","
            "\"eventType\":\"connection.open\",\"policyId\":null,\"severity\":\"Info\","
            "\"timestamp\":\"2026-01-02T03:04:05Z\"},"
            "\"network\":{\"clientWorkloadIP\":\"127.0.0.1\",\"clientWorkloadPort\":123,\"proxyPort\":8000,"
            "\"serverWorkloadHost\":null,\"serverWorkloadIP\":null,\"serverWorkloadPort\":null,"
            "\"transportProtocol\":\"TCP\"},"
            "\"outcome\":{\"result\":\"Passthrough\"},\"version\":\"1.0.0\","
            "\"workload\":{\"client\":null,\"server\":null}}");
}

TEST(Events, OptionalMembersWhenPresent) {
  auto e = minimal_event();
  e.policy_id = "p";
  e.severity = directive::EventSeverity::Warning;
  e.identified_protocol = "http";
  e.resource_set_id = "rs";
  e.reason = "why";
  e.result = EventResult::Modified;
  e.client_workload = EventWorkload{"cid", std::nullopt};
  e.server_workload = EventWorkload{"sid", "srv"};
  e.server_workload_host = "db.example";
  e.server_address = directive::SocketAddress{*directive::IpAddress::parse("::1"), 65535};
  // Port 0 must be written as the number 0, not treated as missing. Together with 65535 above it
  // covers both ends of the 16-bit range.
  e.client_address.port = 0;
  const auto j = build_event_json(std::move(e));
  EXPECT_EQ(j["meta"]["policyId"], "p");
  EXPECT_EQ(j["meta"]["severity"], "Warning");
  EXPECT_EQ(j["meta"]["identifiedProtocol"], "http");
  EXPECT_EQ(j["meta"]["resourceSetId"], "rs");
  EXPECT_EQ(j["outcome"].dump(), "{\"reason\":\"why\",\"result\":\"Modified\"}");
  // A present workload without a name keeps the "name" key with null, whereas a missing workload
  // is null as a whole.
  EXPECT_EQ(j["workload"].dump(), "{\"client\":{\"id\":\"cid\",\"name\":null},\"server\":{\"id\":\"sid\",\"name\":\"srv\"}}");
  EXPECT_EQ(j["network"]["serverWorkloadHost"], "db.example");
  EXPECT_EQ(j["network"]["serverWorkloadIP"], "::1");
  EXPECT_EQ(j["network"]["serverWorkloadPort"].dump(), "65535");
  EXPECT_EQ(j["network"]["clientWorkloadPort"].dump(), "0");
}

TEST(Events, AbsentOptionalMembersLeaveNoKey) {
  const auto j = build_event_json(minimal_event());
  EXPECT_FALSE(j["meta"].contains("identifiedProtocol"));
  EXPECT_FALSE(j["meta"].contains("resourceSetId"));
  EXPECT_FALSE(j["outcome"].contains("reason"));
}

TEST(Events, Ipv6ClientAddress) {
  auto e = minimal_event();
  e.client_address = {*directive::IpAddress::parse("::1"), 443};
  EXPECT_EQ(build_event_json(std::move(e))["network"]["clientWorkloadIP"], "::1");
}

TEST(Events, ResultTexts) {
  EXPECT_EQ(event_result_text(EventResult::Passthrough), "Passthrough");
  EXPECT_EQ(event_result_text(EventResult::Modified), "Modified");
  EXPECT_EQ(event_result_text(EventResult::Error), "Error");
}

TEST(Events, ExtraFieldsMergeObjectsInOrderAndDropOthers) {
  auto e = minimal_event();
  // The first object replaces the built version and adds x as 1; the number 5 is dropped; the next
  // object sets x to 2 and replaces the meta section with a string; the array is dropped although
  // it is a container.
  e.extra_fields = {nlohmann::json{{"version", "2"}, {"x", 1}}, nlohmann::json(5),
                    nlohmann::json{{"x", 2}, {"meta", "gone"}}, nlohmann::json::array({1})};
  const auto j = build_event_json(std::move(e));
  EXPECT_EQ(j["version"], "2");
  EXPECT_EQ(j["x"], 2);
  EXPECT_EQ(j["meta"], "gone");
  // Six is the five standard keys plus x, so neither dropped value left a key behind.
  EXPECT_EQ(j.size(), 6u);
}

TEST(Events, WorkloadsFromDirective) {
  EXPECT_EQ(client_workload_from_directive(std::nullopt), std::nullopt);
  EXPECT_EQ(server_workload_from_directive(std::nullopt), std::nullopt);
  directive::AgentProxyDirective d;
  // A default directive has no client workload but does have a target workload, so only the server
  // side gives a value.
  EXPECT_EQ(client_workload_from_directive(d), std::nullopt);
  EXPECT_EQ(server_workload_from_directive(d), (EventWorkload{std::nullopt, std::nullopt}));
  // The third value has no counterpart in EventWorkload and must not affect the result.
  d.client_workload = directive::ClientWorkload{"c", std::nullopt, true};
  d.target_workload.id = "t";
  d.target_workload.name = "tn";
  EXPECT_EQ(client_workload_from_directive(d), (EventWorkload{"c", std::nullopt}));
  EXPECT_EQ(server_workload_from_directive(d), (EventWorkload{"t", "tn"}));
}

TEST(Events, NewEventIdIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = new_event_id();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // With 8-4-4-4-12 grouping the hyphens fall at indexes 8, 13, 18 and 23.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
      }
    }
    // Byte 6 follows 12 digits and two hyphens, so its version digit is at index 14. Byte 8
    // follows 16 digits and three hyphens, which puts the variant digit at 19.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // With 122 random bits in an id, a repeat among 64 would in practice mean a broken generator.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Events, EventsJsonStringDebugForm) {
  // The inner quotes come out escaped, so the debug form stays one readable quoted string.
  EXPECT_EQ(debug_string(EventsJsonString{"[{\"a\":1}]"}), "EventsJsonString(\"[{\\\"a\\\":1}]\")");
}

}  // namespace
}  // namespace korvel::controlplane
