/*
 * Checks the two JSON documents byte for byte, along with the equality and debug text of the
 * assessment records. Small builders make sample evidence, and agent_doc and tokens assemble the
 * expected agent document from JSON fragments, so a case spells out just the part it changes. The
 * agent cases run through both the string function and the writer function, which have to agree.
 * The debug test looks for secrets that must be absent and for the redacted text that must stand
 * in their place.
 */
#include "assessment/assessments.hpp"

#include <gtest/gtest.h>


namespace korvel::assessment {
namespace {

using trusted_oidc_tokens::OidcTokenWorkloadAssessment;

// A key with its value but no enclosing braces, because agent_doc splices it between other
// members.
constexpr const char* kNullEdge = R"("korvelEdge":{"kerberos":null,"netIdentity":null})";

// The arguments are JSON text, not plain values: aws, azure and env are complete values, while
// edge and tokens are runs of members that already carry their keys. Both version strings are
// written out literally, so a change to the constants in the header has to be repeated here.
std::string agent_doc(const std::string& aws, const std::string& azure, const std::string& env,
                      const std::string& edge, const std::string& tokens) {
  return R"({"agent_proxy_version":"1.31.4670","aws":)" + aws + R"(,"azure":)" + azure + R"(,"k8s":null,"os":{"environment":)" +
         env + "}," + edge + "," + tokens + R"(,"version":"1.0.0"})";
}

// Each argument is a complete JSON value, so an absent token is passed as the text null and a
// present one as an object.
std::string tokens(const std::string& gh, const std::string& gl, const std::string& gcp, const std::string& tf,
                   const std::string& oidc) {
  return R"("github":)" + gh + R"(,"gitlab":)" + gl + R"(,"gcp":)" + gcp + R"(,"terraform":)" + tf + R"(,"oidc":)" + oidc;
}

const std::string kNoTokens = tokens("null", "null", "null", "null", "null");

// The signature ends in a real newline, which lets the cases check that it is kept and written as
// the escape \n.
aws::AwsAssessment ec2_only() {
  return aws::AwsAssessment{aws::AwsEc2Metadata{"eyJhIjoxfQ==", "c2ln\n"}, {}, {}, {}};
}

// The headers are listed out of order on purpose for the checks: the map sorts them, so the
// documents show authorization, then x-amz-date, then x-amz-security-token.
aws::AwsAssessment sts_only() {
  aws::StsGetCallerIdentityRequestParameters sts;
  sts.headers = {{"x-amz-security-token", "tok"}, {"authorization", "AWS4-HMAC-SHA256 ..."}, {"x-amz-date", "20240101T000000Z"}};
  sts.region = "eu-west-1";
  return aws::AwsAssessment{{}, {}, {}, sts};
}

azure::AzureAttestedDocument azure_doc() {
  return azure::AzureAttestedDocument{azure::AzureAttestationMetadata{{"pkcs7", "MIIB"}, "1234567890"}};
}

OidcTokenWorkloadAssessment tok(std::string t) { return OidcTokenWorkloadAssessment{SecretString(std::move(t))}; }

TEST(AgentAssessmentDocument, Fixtures) {
  struct Case {
    const char* name;
    AgentAssessment agent;
    std::string json;
  };
  std::vector<Case> cases;
  // With nothing gathered the keys are all still present: the optional parts are null and the
  // environment is an empty object.
  cases.push_back({"nothing gathered", AgentAssessment{}, agent_doc("null", "null", "{}", kNullEdge, kNoTokens)});
  {
    AgentAssessment a;
    a.github = tok("gh.tok");
    cases.push_back({"github", a, agent_doc("null", "null", "{}", kNullEdge,
                                            tokens(R"({"identityToken":"gh.tok"})", "null", "null", "null", "null"))});
    // The case above holds its own copy, so the record can be reset. Without the reset the GitHub
    // token would also appear in the GitLab document.
    a = AgentAssessment{};
    a.gitlab = tok("gl");
    cases.push_back({"gitlab", a, agent_doc("null", "null", "{}", kNullEdge,
                                            tokens("null", R"({"identityToken":"gl"})", "null", "null", "null"))});
    a = AgentAssessment{};
    a.gcp = tok("g");
    cases.push_back({"gcp", a, agent_doc("null", "null", "{}", kNullEdge,
                                         tokens("null", "null", R"({"identityToken":"g"})", "null", "null"))});
    a = AgentAssessment{};
    a.terraform = tok("t");
    cases.push_back({"terraform", a, agent_doc("null", "null", "{}", kNullEdge,
                                               tokens("null", "null", "null", R"({"identityToken":"t"})", "null"))});
    a = AgentAssessment{};
    a.oidc = tok("a\"b\\c\nd");
    cases.push_back({"generic with escapes", a,
                     agent_doc("null", "null", "{}", kNullEdge,
                               tokens("null", "null", "null", "null", R"({"identityToken":"a\"b\\c\nd"})"))});
  }
  {
    AgentAssessment a;
    a.aws = ec2_only();
    cases.push_back({"ec2 only", a,
                     agent_doc(R"({"instanceIdentityDocument":"eyJhIjoxfQ==","instanceIdentityDocumentSignature":"c2ln\n"})",
                               "null", "{}", kNullEdge, kNoTokens)});
    // No reset is needed in this block, because each case replaces the whole aws member and
    // touches nothing else.
    a.aws = sts_only();
    cases.push_back({"sts only", a,
                     agent_doc(R"({"stsGetCallerIdentity":{"headers":{"authorization":"AWS4-HMAC-SHA256 ...",)"
                               R"("x-amz-date":"20240101T000000Z","x-amz-security-token":"tok"},"region":"eu-west-1"}})",
                               "null", "{}", kNullEdge, kNoTokens)});
    // An AWS record that exists but holds nothing is written as {}, which is different from the
    // null of an absent one.
    a.aws = aws::AwsAssessment{};
    cases.push_back({"empty aws", a, agent_doc("{}", "null", "{}", kNullEdge, kNoTokens)});
    // Fixes the order when everything is present: the two EC2 keys sit directly in the object,
    // followed by ecs, lambda and stsGetCallerIdentity as nested members.
    a.aws = aws::AwsAssessment{aws::AwsEc2Metadata{"d", "s"}, aws::AwsEcsMetadata{"c", "t"}, aws::AwsLambdaInfo{"arn:x"},
                               sts_only().sts_get_caller_identity};
    cases.push_back({"all aws members", a,
                     agent_doc(R"({"instanceIdentityDocument":"d","instanceIdentityDocumentSignature":"s",)"
                               R"("ecs":{"containerMetadata":"c","taskMetadata":"t"},"lambda":{"arn":"arn:x"},)"
                               R"("stsGetCallerIdentity":{"headers":{"authorization":"AWS4-HMAC-SHA256 ...",)"
                               R"("x-amz-date":"20240101T000000Z","x-amz-security-token":"tok"},"region":"eu-west-1"}})",
                               "null", "{}", kNullEdge, kNoTokens)});
  }
  {
    AgentAssessment a;
    a.azure = azure_doc();
    cases.push_back(
        {"azure", a,
         agent_doc("null", R"({"attested_document":{"encoding":"pkcs7","signature":"MIIB","nonce":"1234567890"}})", "{}",
                   kNullEdge, kNoTokens)});
  }
  {
    AgentAssessment a;
    // Inserted in reverse order: C sorts before K, so CLIENT_WORKLOAD_ID has to come first in the
    // document.
    a.os.environment["KORVEL_RESOURCE_SET_ID"] = "rs";
    a.os.environment["CLIENT_WORKLOAD_ID"] = "w\"1";
    cases.push_back({"environment sorted", a,
                     agent_doc("null", "null", R"({"CLIENT_WORKLOAD_ID":"w\"1","KORVEL_RESOURCE_SET_ID":"rs"})",
                               kNullEdge, kNoTokens)});
  }
  {
    AgentAssessment a;
    a.korvel_edge.kerberos = KerberosAssessment{"ZG9j", "sig"};
    a.korvel_edge.net_identity = AttestedNetIdentityDocument{"bmV0", "s", "ES256", "0a"};
    cases.push_back({"attested documents", a,
                     agent_doc("null", "null", "{}",
                               R"("korvelEdge":{"kerberos":{"document":"ZG9j","signature":"sig"},)"
                               R"("netIdentity":{"document":"bmV0","signature":"s","signatureAlg":"ES256","certSerial":"0a"}})",
                               kNoTokens)});
  }
  for (const auto& c : cases) {
    // The workload is left out because it has no part in the agent document.
    Assessments all{std::nullopt, c.agent};
    EXPECT_EQ(agent_assessment_to_json(all), c.json) << c.name;
    std::string written;
    // The lambda appends instead of assigning, so the comparison below would still hold if the
    // document arrived in several pieces, and would fail if any piece came twice.
    ASSERT_TRUE(serialize_agent_assessment(c.agent, [&](std::string_view b) -> Result<void> {
      written.append(b);
      return {};
    }));
    EXPECT_EQ(written, c.json) << c.name;
  }
}

TEST(AgentAssessmentDocument, WriterErrorPassesUp) {
  // The writer fails at once, and its message must arrive without any added context.
  auto r = serialize_agent_assessment(AgentAssessment{}, [](std::string_view) -> Result<void> { return fail("disk full"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

TEST(WorkloadAssessmentDocument, Fixtures) {
  // A default-constructed value has no workload, which gives an empty string and not the text
  // null.
  Assessments none;
  EXPECT_EQ(workload_assessment_to_json(none), "");

  struct Case {
    const char* name;
    WorkloadAssessment workload;
    std::string json;
  };
  host::HostAssessment vm{"vm-1", "id", {}, "SER", {},
                          std::vector<host::NetworkInterface>{{"eth0", "aa:bb:cc:dd:ee:ff", {host::Ipv4Address{{10, 1, 2, 3}}}, {}}}};
  // In the workload initialisers nullptr stands for a JSON null in the k8s member, and {} for an
  // absent optional.
  const Case cases[] = {
      {"empty", {}, R"({"aws":null,"azure":null,"k8s":null,"host":null})"},
      {"vm host with interfaces",
       {{}, {}, nullptr, vm},
       R"({"aws":null,"azure":null,"k8s":null,"host":{"hostname":"vm-1","machineId":"id","systemSerialNumber":"SER",)"
       R"("networkInterfaces":[{"name":"eth0","macAddress":"aa:bb:cc:dd:ee:ff","ipv4Addresses":["10.1.2.3"],"ipv6Addresses":[]}]}})"},
      {"ec2 and azure",
       {ec2_only(), azure_doc(), nullptr, {}},
       R"({"aws":{"instanceIdentityDocument":"eyJhIjoxfQ==","instanceIdentityDocumentSignature":"c2ln\n"},)"
       R"("azure":{"attested_document":{"encoding":"pkcs7","signature":"MIIB","nonce":"1234567890"}},"k8s":null,"host":null})"},
  };
  for (const auto& c : cases) {
    Assessments a{c.workload, AgentAssessment{}};
    EXPECT_EQ(workload_assessment_to_json(a), c.json) << c.name;
  }
}

TEST(AssessmentsValue, EqualityFollowsEveryField) {
  Assessments a;
  a.agent_assessment.os.environment["CLIENT_WORKLOAD_ID"] = "one";
  a.workload_assessment = WorkloadAssessment{};
  Assessments copy = a;
  EXPECT_EQ(copy, a);

  // Changing the copy must leave the source alone; if they shared the map, the two would still
  // compare equal and the check would fail.
  Assessments other = a;
  other.agent_assessment.os.environment["CLIENT_WORKLOAD_ID"] = "two";
  EXPECT_NE(other, a);

  // Both sides hold a token and differ just in its text, so the comparison has to look inside the
  // secret and not merely at whether one is present.
  Assessments token = a;
  token.agent_assessment.gcp = tok("x");
  Assessments token2 = a;
  token2.agent_assessment.gcp = tok("y");
  EXPECT_NE(token, token2);
}

TEST(AssessmentsDebug, NeverShowsSecrets) {
  Assessments a;
  a.agent_assessment.github = tok("secret-token");
  a.agent_assessment.aws = sts_only();
  // The signed headers are placed in the workload as well as the agent, so both routes through the
  // nested debug output are covered.
  a.workload_assessment = WorkloadAssessment{sts_only(), {}, nullptr, {}};
  const std::string text = debug_string(a);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(text.find("AWS4-HMAC"), std::string::npos);
  // The quotes are part of the search, because the bare letters tok also occur in identity_token
  // and x-amz-security-token.
  EXPECT_EQ(text.find("\"tok\""), std::string::npos);
  // The searches above would also pass if the sections were missing altogether, so the redacted
  // forms are required to be present.
  EXPECT_NE(text.find("github: Some(OidcTokenWorkloadAssessment { identity_token: <redacted> })"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(headers: {"authorization": "**REDACTED**", "x-amz-date": "**REDACTED**", )"
                      R"("x-amz-security-token": "**REDACTED**"}, region: "eu-west-1")"),
            std::string::npos)
      << text;
  // Pins the full debug layout: member names instead of JSON keys, None for absent optionals and
  // Null for the raw k8s value.
  EXPECT_EQ(debug_string(AgentAssessment{}),
            "AgentAssessment { agent_proxy_version: \"1.31.4670\", aws: None, azure: None, k8s: Null, os: OsAssessments { "
            "environment: {} }, korvel_edge: KorvelEdgeAssessment { kerberos: None, net_identity: None }, github: None, "
            "gitlab: None, gcp: None, terraform: None, oidc: None, version: \"1.0.0\" }");
}

TEST(SecretStringDebug, RedactsOnlyNonEmpty) {
  EXPECT_EQ(SecretString("x").debug_string(), "<redacted>");
  EXPECT_EQ(SecretString("").debug_string(), "");
}

}  // namespace
}  // namespace korvel::assessment
