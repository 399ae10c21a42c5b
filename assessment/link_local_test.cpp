// The real metadata addresses, reached only inside a private network namespace made by the test.
#include <gtest/gtest.h>

#include "assessment/aws/gatherer.hpp"
#include "assessment/azure/gatherer.hpp"
#include "assessment/platform_detector.hpp"
#include "assessment/testing/private_network.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment {
namespace {

using nlohmann::json;
using korvel::testing::ScriptedHttpPeer;

// The real hosts, with time-outs a loaded machine can meet.
PlatformProbes slack_probes() {
  return PlatformProbes{[](const std::string& h, std::stop_token s) { return probe_aws_imds(h, std::move(s), 5000); },
                        [](const std::string& h, std::stop_token s) { return probe_azure_imds(h, std::move(s), 5000); }};
}

// Stages an AWS service, an Azure service and then none at the same address, checking what the
// detector and the gatherers make of each.
TEST(LinkLocalMetadata, DefaultHostsInAPrivateNamespace) {
  // The callback reports through its return value: 10 and 11 are AWS failures, 20 and 21 Azure
  // ones, 30 a platform found with no service, and 0 a pass, so the final comparison shows which
  // step failed.
  const int rc = testing::in_private_network([] {
    const json aws_routes = {{"PUT /latest/api/token", {{"body", "tok"}}},
                             {"GET /latest/dynamic/instance-identity/document", {{"body", "{}"}}},
                             {"GET /latest/dynamic/instance-identity/signature", {{"body", "sig"}}}};
    {
      // The braces end this peer's life before the Azure one needs the same address and port.
      ScriptedHttpPeer peer(aws_routes, {.address = "169.254.169.254", .port = 80});
      auto detector = platform_detector_new("169.254.169.254", "169.254.169.254", std::chrono::seconds(60), std::nullopt,
                                            runtime::system_clock(), slack_probes());
      if (!detector->is_aws_platform()) return 10;
      auto ec2 = aws::AwsAssessmentGatherer("169.254.169.254", 5000).fetch_aws_ec2_metadata();
      // The document comes back as Base64, {} becoming e30=, while the signature is passed on as
      // served.
      if (!ec2 || ec2->instance_identity_document != "e30=" || ec2->instance_identity_document_signature != "sig") return 11;
    }
    {
      ScriptedHttpPeer peer(json{{"GET /metadata/instance", {{"body", "{}"}}},
                                 {"GET /metadata/attested/document", {{"body", R"({"encoding":"pkcs7","signature":"s"})"}}}},
                            {.address = "169.254.169.254", .port = 80});
      // A new detector, so nothing the first one learned from the AWS peer can affect this answer.
      auto detector = platform_detector_new("169.254.169.254", "169.254.169.254", std::chrono::seconds(60), std::nullopt,
                                            runtime::system_clock(), slack_probes());
      if (!detector->is_azure_platform()) return 20;
      auto doc = azure::AzureAssessmentGatherer("169.254.169.254", 5000).fetch_azure_metadata();
      // The nonce is not in the peer's reply, so its length is what gets checked: ten characters.
      if (!doc || doc->attested_metadata.signature != "s" || doc->nonce.size() != 10) return 21;
    }
    // No service at all: both probes fail within their time-outs.
    auto detector = platform_detector_new("169.254.169.254", "169.254.169.254", std::chrono::seconds(60), std::nullopt,
                                            runtime::system_clock(), slack_probes());
    if (detector->is_aws_platform() || detector->is_azure_platform()) return 30;
    return 0;
  });
  // These two codes mean the namespace could not be made, which skips the test instead of failing
  // it.
  if (rc == 77 || rc == 78) GTEST_SKIP() << "no private network namespace here (needs root)";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace korvel::assessment
