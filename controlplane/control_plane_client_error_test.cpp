/*
 * Pins the exact texts of the client errors and the reading of a reply lifetime from cache-control
 * metadata. Both parts are table driven: each row holds an input and its expected result, and a
 * loop runs the shared checks. The texts are compared in full, so a change of wording or
 * punctuation in the error code has to be made here too.
 */
#include "controlplane/control_plane_client_error.hpp"

#include <gtest/gtest.h>

#include "controlplane/reply_lifetime.hpp"

namespace korvel::controlplane {
namespace {

using E = ControlPlaneClientError;

TEST(ControlPlaneClientError, TextsAndDebugForms) {
  // One row per kind, with a second one for a missing client, since its detail is optional and the
  // debug form shows None or Some.
  const std::tuple<E, std::string, std::string> cases[] = {
      {E::broken_channel(), "No GetCommands prompt received from server. Assuming channel is broken.", "BrokenChannel"},
      {E::no_control_plane_client(), "No control plane client.", "NoControlPlaneClientAvailable(None)"},
      {E::no_control_plane_client("Unable to get directive."), "No control plane client. Unable to get directive.",
       "NoControlPlaneClientAvailable(Some(\"Unable to get directive.\"))"},
      {E::empty_credentials_list(), "The list of requested credentials cannot be empty.", "EmptyCredentialsList"},
      {E::unexpected_number_of_credentials(2, 1),
       "Either no Access Policy was matched or the Access Policy failed to provide the requested credential. "
       "Requested 2 credentials but received 1.",
       "UnexpectedNumberOfCredentials { num_requested: 2, num_returned: 1 }"},
      {E::grpc_ttl_header_missing(), "TTL missing from gRPC header of credentials response.", "GrpcTtlHeaderMissing"},
      {E::payload_parse_failure("expected value at line 1 column 1"),
       "Failed to parse JSON: expected value at line 1 column 1",
       "PayloadParseFailure(\"expected value at line 1 column 1\")"},
      {E::grpc_response_error("status: Unknown, message: \"x\""),
       "Korvel: Internal error occurred. gRPC status status: Unknown, message: \"x\".",
       "GrpcResponseError(\"status: Unknown, message: \\\"x\\\"\")"},
  };
  for (const auto& [error, text, debug] : cases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(error.debug(), debug);
    // The conversion to the general Error must carry the display text, not the debug form.
    EXPECT_EQ(error.to_error().message(), text);
  }
}

TEST(ControlPlaneClientError, AddNoClientContext) {
  EXPECT_EQ(add_no_client_context(E::no_control_plane_client(), "Unable to get directive.").to_string(),
            "No control plane client. Unable to get directive.");
  // The new context goes in front of the old detail, so repeated wrapping reads from the outermost
  // caller inwards.
  EXPECT_EQ(add_no_client_context(E::no_control_plane_client("x"), "Unable to get commands.").detail(),
            "Unable to get commands. x");
  // Other kinds must come back equal in every field, even one such as PayloadParseFailure that has
  // a detail of its own.
  EXPECT_EQ(add_no_client_context(E::broken_channel(), "Unable to get commands."), E::broken_channel());
  EXPECT_EQ(add_no_client_context(E::payload_parse_failure("p"), "c"), E::payload_parse_failure("p"));
}

// The key is matched anywhere in the value but case-sensitively: "s-max-age=7" gives 7,
// "MAX-AGE=60" nothing. One plus sign is accepted, blanks around the number are not. 4294967295 is
// the largest 32-bit value, and one more gives no lifetime instead of wrapping to 0.
TEST(TtlFromCacheControl, Table) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"public, max-age=300", 300},
      {"max-age=60", 60},
      {"max-age=60, private", 60},
      {"max-age=+5", 5},
      {"s-max-age=7", 7},
      {"max-age=9max-age=8", 9},
      {"max-age=0", 0},
      {"max-age=4294967295", 4294967295u},
      {"max-age=\t1", std::nullopt},
      {"max-age= 60", std::nullopt},
      {"max-age=60 ,x", std::nullopt},
      {"max-age=-1", std::nullopt},
      {"max-age=4294967296", std::nullopt},
      {"max-age=99999999999999999999999", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=+", std::nullopt},
      {"max-age=++5", std::nullopt},
      {"no-cache", std::nullopt},
      {"max-age=60\x01", std::nullopt},
      {"max-age=60\xc3\xa9", std::nullopt},
      {"MAX-AGE=60", std::nullopt},
  };
  for (const auto& [value, ttl] : cases) {
    grpc::Metadata md;
    md.append("cache-control", value);
    EXPECT_EQ(ttl_from_cache_control(md), ttl) << value;
  }
  EXPECT_EQ(ttl_from_cache_control(grpc::Metadata()), std::nullopt);
  // Only the first value counts.
  grpc::Metadata two;
  // The usable second value must not rescue the first one, so the order of these two appends is
  // what the case tests.
  two.append("cache-control", "no-cache");
  two.append("cache-control", "max-age=5");
  EXPECT_EQ(ttl_from_cache_control(two), std::nullopt);
}

}  // namespace
}  // namespace korvel::controlplane
