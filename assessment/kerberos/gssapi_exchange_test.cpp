/*
 * Tests the exchange against a scripted controller on the loopback, with fakes for the domain and
 * the security layer. A test sets the reply with answer, runs exchange, and then reads the peer's
 * requests and the security log to see how far the steps went. After each run the fixture also
 * checks that contexts were released and that error texts hold neither token. The last two tests
 * call the domain query and the document reader directly, without the fixture.
 */
#include "assessment/kerberos/gssapi_exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/testing/controller_peer.hpp"
#include "support/text/base64.hpp"

namespace korvel::assessment::kerberos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kPath = "/api/v1/attested-document/kerberos";
// The extra member shows that unknown keys do not disturb the reading.
constexpr const char* kBody = R"({"document":"ZG9j","signature":"sig","extra":1})";
// The token that completes the fake context; the case table shows that "other" does not.
const std::string kServerToken = text::base64_encode("server-token");

// Headers are a list of pairs and not an object, so the same name can appear twice in one reply.
nlohmann::json www_authenticate(const std::string& value) {
  return nlohmann::json::array({nlohmann::json::array({"WWW-Authenticate", value})});
}

// Gives back whatever a test puts in `answer`, error included, and counts the calls; the counter
// is mutable because get is const.
struct FakeDomain : DomainGathering {
  Result<std::string> answer = std::string("corp.example.com");
  mutable int calls = 0;
  Result<std::string> get() const override {
    ++calls;
    return answer;
  }
};

class ExchangeTest : public ::testing::Test {
 protected:
  // A roomy time-out unless a test is about it: the suite runs on loaded machines.
  Result<KerberosAssessment> exchange(const std::string& controller_url,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto url = url::Url::parse(controller_url);
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(url.has_value());
    // The domain and security fakes are shared with the exchange, so a test can set them up
    // beforehand and inspect them afterwards.
    KerberosAssessmentExchange gathering(*url, domain, security, timeout);
    // The gathering is still alive at the check below, so equal counts show that get itself let go
    // of its context.
    auto result = gathering.get();
    // Every context that was made is gone again, whatever the outcome.
    EXPECT_EQ(security->log()->released, security->log()->created);
    // Error texts may end up in logs, so neither side's token may appear in them.
    if (!result) {
      EXPECT_THAT(result.error().chain_text(), ::testing::Not(HasSubstr(text::base64_encode("client-token"))));
      EXPECT_THAT(result.error().chain_text(), ::testing::Not(HasSubstr(kServerToken)));
    }
    return result;
  }
  void answer(nlohmann::json route) { peer.set_routes({{kPath, std::move(route)}}); }

  testing::ControllerPeer peer;
  std::shared_ptr<FakeDomain> domain = std::make_shared<FakeDomain>();
  std::shared_ptr<os::FakeKerberosSecurity> security = std::make_shared<os::FakeKerberosSecurity>();
};

TEST_F(ExchangeTest, SendsTheFirstTokenAndTakesTheDocumentAfterCompletion) {
  answer({{"status", 200}, {"headers", www_authenticate("Negotiate " + kServerToken)}, {"body", kBody}});
  // The path, query and fragment here must not reach the request, whose target is checked below to
  // be the document path alone.
  auto doc = exchange(peer.base() + "/some/path?q=1#f");
  ASSERT_TRUE(doc.has_value()) << doc.error().chain_text();
  EXPECT_EQ(*doc, (KerberosAssessment{"ZG9j", "sig"}));
  EXPECT_THAT(security->log()->started, ElementsAre("HTTP/127.0.0.1@CORP.EXAMPLE.COM"));
  EXPECT_THAT(security->log()->completed_with, ElementsAre("server-token"));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], kPath);
  // Gathered in a list, so that a second Authorization header would fail the comparison.
  std::vector<std::string> authorization;
  for (const auto& h : requests[0]["headers"]) {
    if (h[0] == "Authorization") authorization.push_back(h[1]);
  }
  EXPECT_THAT(authorization, ElementsAre("Negotiate " + text::base64_encode("client-token")));
}

// One scripted reply and its expected outcome. An empty completed_with means that the exchange
// stopped before the context was given a token, while {""} means that it was given an empty one.
struct ReplyCase {
  const char* name;
  int status;
  std::vector<std::string> www_authenticate;  // header values, in order
  std::string body;
  std::optional<std::string> error;           // the whole text; none for success
  std::vector<std::string> completed_with;
};

TEST_F(ExchangeTest, RepliesAreCheckedInOrder) {
  // Ten bytes are three groups of three and one byte over, so the text has 16 characters, the last
  // two being fill. A case below cuts these two off.
  const std::string token10 = text::base64_encode("server-tok");  // needs "==" fill
  const std::string complete = "Unable to complete the Kerberos security context: unable to complete security context";
  const std::string status = "Error when retrieving Kerberos attested document from Revuv Azoridiror. Status code: ";
  // Many of the failing cases break one step and leave the later ones good, so the error shows
  // which check came first. In the comma case the 12 bytes of "server-token" make 16 characters
  // without fill, so the comma, ASCII 44, stands at offset 16. In the last case column 19 is the
  // closing brace of the body.
  const ReplyCase cases[] = {
      {"401 with a token", 401, {"Negotiate " + kServerToken}, kBody, status + "401", {}},
      {"redirect not followed", 302, {"Negotiate " + kServerToken}, kBody, status + "302", {}},
      {"500", 500, {}, "", status + "500", {}},
      {"no header", 200, {}, kBody, "WWW-Authenticate header missing when retrieving Kerberos attested document", {}},
      {"scheme word alone", 200, {"Negotiate"}, kBody, "Token is missing from WWW-Authenticate header", {}},
      {"any scheme word", 200, {"Kerberos " + kServerToken}, kBody, std::nullopt, {"server-token"}},
      {"first header counts", 200, {"Negotiate " + kServerToken, "Negotiate AAAA"}, kBody, std::nullopt,
       {"server-token"}},
      {"pieces after the token ignored", 200, {"Negotiate " + kServerToken + " more"}, kBody, std::nullopt,
       {"server-token"}},
      {"two blanks give an empty token", 200, {"Negotiate  " + kServerToken}, kBody, complete, {""}},
      {"a comma after the token", 200, {"Negotiate " + kServerToken + ", Basic realm=x"}, kBody,
       "Token in WWW-Authenticate header is not valid base64: Invalid symbol 44, offset 16.", {}},
      {"fill missing", 200, {"Negotiate " + token10.substr(0, token10.size() - 2)}, kBody,
       "Token in WWW-Authenticate header is not valid base64: Invalid padding", {}},
      {"not the completing token", 200, {"Negotiate " + text::base64_encode("other")}, kBody, complete, {"other"}},
      {"non-ASCII byte", 200, {"Negotiate " + kServerToken + "\xe9"}, kBody,
       "WWW-Authenticate header contains invalid characters: failed to convert header to a str", {}},
      {"array body", 200, {"Negotiate " + kServerToken}, R"( ["ZG9j","sig"] )", std::nullopt, {"server-token"}},
      {"body without signature", 200, {"Negotiate " + kServerToken}, R"({"document":"ZG9j"})",
       "Unable to parse Kerberos attested document: missing field `signature` at line 1 column 19", {"server-token"}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so that its log holds this case's tokens and no earlier ones.
    security = std::make_shared<os::FakeKerberosSecurity>();
    // python's http.server writes header values as Latin-1: bytes above 0x7F go in as their code points
    nlohmann::json route = {{"status", c.status}, {"body", c.body}};
    route["headers"] = nlohmann::json::array();
    for (const std::string& v : c.www_authenticate) {
      std::string latin1;
      for (unsigned char ch : v) {
        if (ch < 0x80) {
          latin1.push_back(char(ch));
        } else {
          // In UTF-8 the code points 0xC0 to 0xFF are 0xC3 followed by the byte less 0x40: 0xE9
          // becomes 0xC3 0xA9.
          latin1 += "\xc3";
          latin1.push_back(char(ch - 0x40));
        }
      }
      route["headers"].push_back({"WWW-Authenticate", latin1});
    }
    answer(route);
    auto doc = exchange(peer.base());
    if (c.error) {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().chain_text(), *c.error);
    } else {
      ASSERT_TRUE(doc.has_value()) << doc.error().chain_text();
      EXPECT_EQ(*doc, (KerberosAssessment{"ZG9j", "sig"}));
    }
    // Checked for failures too, since it tells an error before completion from one after it.
    EXPECT_EQ(security->log()->completed_with, c.completed_with);
  }
  // The peer is shared by the cases and its list grows with them, so a followed redirect or a
  // retry would make the count too high.
  EXPECT_EQ(peer.requests().size(), std::size(cases));  // one request each, never a second
}

TEST_F(ExchangeTest, AnEmptyBodyFailsAfterCompletion) {
  answer({{"status", 200}, {"headers", www_authenticate("Negotiate " + kServerToken)}, {"body", ""}});
  auto doc = exchange(peer.base());
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().chain_text(), StartsWith("Unable to parse Kerberos attested document: EOF while parsing"));
  // The token was used although no document came of it, which pins the order: completion first,
  // then parsing.
  EXPECT_THAT(security->log()->completed_with, ElementsAre("server-token"));
}

TEST_F(ExchangeTest, AControllerTooSlowTimesOut) {
  answer({{"status", 200}, {"stall", 3.0}, {"body", kBody}});
  // Passes the program's own limit of 200 ms in place of the fixture's ten seconds; the peer's
  // stall outlasts it.
  auto doc = exchange(peer.base(), KerberosAssessmentExchange::kTimeout);
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().chain_text(),
              StartsWith("Timeout reached when retrieving Kerberos attested document from the Revuv Azoridiror: "));
}

TEST_F(ExchangeTest, AnUnreachableControllerFailsToSend) {
  // The test counts on nothing listening on port 9, so the connection fails at once and gives the
  // general text, not the time-out one.
  auto doc = exchange("https://127.0.0.1:9/");
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().chain_text(),
              StartsWith("Unable to retrieve Kerberos attested document from the Revuv Azoridiror: "));
}

// Walks through the steps before the request, failing a later one each time.
TEST_F(ExchangeTest, FailuresBeforeTheRequestSendNothing) {
  domain->answer = fail("No results returned");
  auto doc = exchange(peer.base());
  EXPECT_EQ(doc.error().chain_text(), "Failed to gather the domain of the host: No results returned");
  EXPECT_THAT(security->log()->started, IsEmpty());

  domain->answer = std::string("corp.example.com");
  // The run above has already counted one call.
  domain->calls = 0;
  // This parses as a URL, so it passes the fixture's check and fails inside get for want of a
  // host.
  doc = exchange("mailto:someone");
  EXPECT_EQ(doc.error().chain_text(), "Agent Control URL does not contain a host");
  EXPECT_EQ(domain->calls, 1);  // the domain is queried first
  EXPECT_THAT(security->log()->started, IsEmpty());

  security->start_failure = "no credentials";
  doc = exchange("https://[::1]:8443/x");
  EXPECT_EQ(doc.error().chain_text(), "Unable to initialize Kerberos authentication: no credentials");
  // The fake logs the principal even when the start fails. An IPv6 host keeps its brackets, and
  // the port 8443 is left out.
  EXPECT_THAT(security->log()->started, ElementsAre("HTTP/[::1]@CORP.EXAMPLE.COM"));

  // start_failure is still set, so this run fails as well; the logged principal is what counts.
  domain->answer = std::string("straße.example");  // full case mapping
  doc = exchange("https://controller.example/");
  EXPECT_EQ(security->log()->started.back(), "HTTP/controller.example@STRASSE.EXAMPLE");
  // Holds for all the runs above, including the two aimed at other hosts.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(QueryComputerSystemDomain, TakesTheFirstRowsDomain) {
  os::FakeComRuntime com;
  os::FakeWmi wmi;
  // A Domain in the BIOS rows would show up in the result if the wrong class were queried.
  wmi.bios_rows = {{{"Domain", std::string("not this class")}}};
  wmi.computer_system_rows = {{{"Domain", std::string("corp.example.com")}}, {{"Domain", std::string("other")}}};
  EXPECT_EQ(query_computer_system_domain(wmi, com), "corp.example.com");
  wmi.computer_system_rows = std::vector<os::WmiRow>{};
  EXPECT_EQ(query_computer_system_domain(wmi, com).error().chain_text(), "No results returned");
  // A row without the field is a conversion error, unlike the empty list above.
  wmi.computer_system_rows = {{{"Name", std::string("host")}}};
  EXPECT_FALSE(query_computer_system_domain(wmi, com).has_value());
  // The query's own error must come through with its text unchanged.
  wmi.computer_system_rows = tl::unexpected(Error("HRESULT Call failed with: 0x80004005"));
  EXPECT_EQ(query_computer_system_domain(wmi, com).error().chain_text(), "HRESULT Call failed with: 0x80004005");
}

TEST(ReadKerberosAssessment, ObjectOrArrayWithBlanks) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused texts are, in order: something after the value, a key given twice, a number for a
  // text, an array that is too short, and a form feed, which is not among JSON's four white space
  // characters.
  const Case cases[] = {
      {"{\"document\":\"d\",\"signature\":\"s\"}", true},
      {" \t\r\n{\"signature\":\"s\",\"document\":\"d\",\"x\":[1]}\n", true},
      {"[\"d\",\"s\"]", true},
      {"{\"document\":\"d\",\"signature\":\"s\"} x", false},
      {"{\"document\":\"d\",\"document\":\"d\",\"signature\":\"s\"}", false},
      {"{\"document\":1,\"signature\":\"s\"}", false},
      {"[\"d\"]", false},
      {"\f{\"document\":\"d\",\"signature\":\"s\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = read_kerberos_assessment(c.text);
    EXPECT_EQ(doc.has_value(), c.ok);
    if (doc) {
      EXPECT_EQ(*doc, (KerberosAssessment{"d", "s"}));
    }
  }
}

}  // namespace
}  // namespace korvel::assessment::kerberos
