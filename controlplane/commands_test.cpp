/*
 * These tests pin the exact output of two builders used for control-plane calls: the metadata of a
 * unary call and the JSON body of a credentials request. Both compare whole values, so a changed
 * unit, key order or space fails them.
 */
#include "controlplane/commands.hpp"

#include <gtest/gtest.h>

namespace korvel::controlplane {
namespace {

TEST(UnaryMetadata, ThirtySecondsAsGrpcTimeout) {
  grpc::Metadata thirty_seconds;
  // The unit "u" is microseconds: 30 s * 1,000,000 = 30000000, which just fits the eight digits
  // gRPC allows for a timeout value.
  thirty_seconds.append("grpc-timeout", "30000000u");
  EXPECT_EQ(unary_call_metadata(), thirty_seconds);
}

TEST(CredentialsRequestJson, SortedCompactNamesInOrder) {
  // The object's keys come out sorted, but the names keep the caller's order and duplicates: B, A,
  // B. A null collection pointer leaves the "collection" key out, while an empty vector writes it
  // as [].
  EXPECT_EQ(credentials_request_json("x", {"B", "A", "B"}, nullptr),
            "{\"credentials\":[\"B\",\"A\",\"B\"],\"directiveId\":\"x\",\"version\":\"1.0.0\"}");
  auto none = std::make_shared<const std::vector<types::CollectedHttpData>>();
  EXPECT_EQ(credentials_request_json("x", {"A"}, none),
            "{\"collection\":[],\"credentials\":[\"A\"],\"directiveId\":\"x\",\"version\":\"1.0.0\"}");
  auto one = std::make_shared<const std::vector<types::CollectedHttpData>>(std::vector<types::CollectedHttpData>{
      {types::CollectLocation::Header, types::HttpPath{{"a", "b"}}, std::nullopt},
      {types::CollectLocation::Body, types::HttpPath{{"p"}}, std::string("v\"\n\x01/\xc3\xa9")}});
  EXPECT_EQ(credentials_request_json("d\"1", {"A"}, one),
            "{\"collection\":[{\"path\":\"a.b\",\"type\":\"http.header\",\"value\":null},{\"path\":\"p\",\"type\":"
            "\"http.body\",\"value\":\"v\\\"\\n\\u0001/\xc3\xa9\"}],\"credentials\":[\"A\"],\"directiveId\":\"d\\\"1\","
            "\"version\":\"1.0.0\"}");
}

}  // namespace
}  // namespace korvel::controlplane
