/*
 * Pins the exact texts for policy refusals and internal errors. Policy cases go through a table of
 * directives with parts left out; internal-error cases run under a captured log, so that the
 * returned error and the debug line can be compared side by side.
 */
#include "cli/errors.hpp"

#include <gtest/gtest.h>

#include "support/log/log.hpp"

namespace korvel::cli {
namespace {

using controlplane::ControlPlaneClientError;

// `client` has two levels: an outer nullopt means no client workload at all, while a set outer
// value holding nullopt means a workload without an ID. Both must leave the client sentence out.
directive::AgentProxyDirective directive_with(std::optional<std::string> message, std::optional<std::optional<std::string>> client,
                                              std::optional<std::string> server) {
  directive::AgentProxyDirective d;
  if (message) d.error = directive::ErrorMessage{*message, directive::EventSeverity::Error};
  if (client) d.client_workload = directive::ClientWorkload{*client, std::nullopt, false};
  d.target_workload.id = server;
  return d;
}

TEST(PolicyMatchError, Parts) {
  struct Case {
    directive::AgentProxyDirective d;
    // The rows drop one part after another. The one with "" as server ID still prints its
    // sentence, whereas the one with "" as message prints nothing for it.
    const char* text;
  } cases[] = {
      {directive_with("Denied", std::optional<std::string>("cw-1"), "sw-1"),
       "Error matching access policy. Denied. Matched client workload ID: cw-1. Matched server workload ID: sw-1."},
      {directive_with("Denied.", std::optional<std::string>("cw-1"), "sw-1"),
       "Error matching access policy. Denied.. Matched client workload ID: cw-1. Matched server workload ID: sw-1."},
      {directive_with("Denied", std::nullopt, "sw-1"), "Error matching access policy. Denied. Matched server workload ID: sw-1."},
      {directive_with("Denied", std::optional<std::string>(), "sw-1"),
       "Error matching access policy. Denied. Matched server workload ID: sw-1."},
      {directive_with("Denied", std::nullopt, std::nullopt), "Error matching access policy. Denied."},
      {directive_with("Denied", std::nullopt, ""), "Error matching access policy. Denied. Matched server workload ID: ."},
      {directive_with("", std::nullopt, "sw-1"), "Error matching access policy. Matched server workload ID: sw-1."},
      {directive_with(std::nullopt, std::nullopt, std::nullopt), "Error matching access policy."},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_match_error("Error matching access policy.", c.d), c.text);
}

// Written out again instead of reusing kInternalErrorAdvice, so that a change to the wording fails
// a test. A wanted change has to be made in both places, and in the character count below.
constexpr const char* kAdvice =
    "Communication with your cloud tenant encountered an internal error. This can be due to a misconfiguration of "
    "your access policies. It can also be due to a software bug. Please consider these additional steps:\n"
    "  - Double check each part of your access policy configuration.\n"
    "  - Ensure you're using the most up-to-date release.\n"
    "  - Check the cloud service status.";

TEST(InternalErrorReport, AdviceIs361Characters) { EXPECT_EQ(kInternalErrorAdvice.size(), 361u); }

TEST(InternalErrorReport, HintAndDebugLineByLevel) {
  struct Case {
    // Also says whether a log line is expected: the hint and the line exclude each other, so a
    // user who already has debug logging on isn't told to turn it on.
    log::LevelFilter level;
    bool debug;
  } cases[] = {{log::LevelFilter::Off, false},  {log::LevelFilter::Error, false}, {log::LevelFilter::Warn, false},
               {log::LevelFilter::Info, false}, {log::LevelFilter::Debug, true},  {log::LevelFilter::Trace, true}};
  for (const auto& c : cases) {
    // Made inside the loop, so each case has its own level and starts without the lines of the one
    // before. It has to exist before the call, which reads the level while building the text.
    log::ScopedCapture capture(c.level);
    // The 2 and 1 should appear in the debug line alone, never in the returned message.
    Error e = internal_error_report(ControlPlaneClientError::unexpected_number_of_credentials(2, 1));
    // The control-plane error must not hang on as a cause, or printing the chain would reveal what
    // the advice text leaves out.
    EXPECT_EQ(e.cause(), nullptr);
    auto lines = capture.sink().messages("korvel_agent_cli::errors");
    if (c.debug) {
      EXPECT_EQ(e.message(), kAdvice);
      EXPECT_EQ(lines, std::vector<std::string>{
                           "Communication with your cloud tenant encountered an internal error: Either no Access Policy "
                           "was matched or the Access Policy failed to provide the requested credential. Requested 2 "
                           "credentials but received 1."});
    } else {
      EXPECT_EQ(e.message(), std::string(kAdvice) +
                                 "\n  - Run-run the same command with debug logging for additional details.");
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Two unlike failures give equal errors, so callers can't tell them apart by the result; only the
// log can.
TEST(InternalErrorReport, DifferentErrorsSameTextDifferentDebugLine) {
  log::ScopedCapture capture(log::LevelFilter::Debug);
  Error a = internal_error_report(ControlPlaneClientError::no_control_plane_client());
  Error b = internal_error_report(ControlPlaneClientError::grpc_response_error("Unavailable"));
  EXPECT_EQ(a, b);
  auto lines = capture.sink().messages("korvel_agent_cli::errors");
  // Stops here if a line is lacking, before the indexing below. The lines come in the order of the
  // calls.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Communication with your cloud tenant encountered an internal error: No control plane client.");
  EXPECT_EQ(lines[1],
            "Communication with your cloud tenant encountered an internal error: " +
                ControlPlaneClientError::grpc_response_error("Unavailable").to_string());
}

}  // namespace
}  // namespace korvel::cli
