/*
 * Checks the request builder against a local test peer that records what arrives over the wire, so
 * the expectations cover the HTTP client as well as the builder. A typical test fills request
 * parts, has the fixture build and send them, and reads back the newest recorded request. The
 * error and time-out tests look at the returned failure instead and at the peer's record staying
 * empty. The filter and inject-settings tests work on plain values and need no peer.
 */
#include "types/edge_functions/credential/request_builder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http/testing/test_peer.hpp"
#include "support/text/base64.hpp"

namespace korvel::types {
namespace {

using http::Header;
using http::HeaderList;
using nlohmann::json;

// A minimal set that can be sent: GET over plain HTTP with no path, headers or body. The
// five-second limits bound how long a request can hang.
HttpRequestFunctionParts parts_for(int port) {
  HttpRequestFunctionParts p;
  p.method = HttpMethod::GET;
  p.host = "127.0.0.1";
  p.port = static_cast<std::uint16_t>(port);
  p.tls = false;
  p.timeout_connect = 5;
  p.timeout = 5;
  return p;
}

// What the peer received: request line, headers in order, body bytes.
struct Received {
  std::string request_line;
  // A list rather than a map, so that order, letter case and repeated names can be compared.
  HeaderList headers;
  std::string body;
};

class CredentialRequestTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the record of requests starts empty;
  // the checks that nothing arrived rely on this.
  http::testing::Peer peer_;
  std::string host_header() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

  // Builds, finishes and sends the request on the client that came with it.
  http::Outcome run(const HttpRequestFunctionParts& parts) {
    Result<CredentialHttpRequest> built = build_credential_http_request(parts);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that has a result.
    EXPECT_TRUE(built);
    Result<http::Request> request = built->request.build();
    EXPECT_TRUE(request) << request.error().chain_text();
    http::Request r = *request;
    r.proxy = http::ProxySetting::none();  // keep the test off any proxy of the environment
    return built->client.execute(r);
  }

  // Decodes the newest recorded entry, a JSON text with the request line, the headers as
  // name/value arrays and the body in Base64. Taking the newest lets one test send several
  // requests and check after each.
  Received last() const {
    std::vector<std::string> lines = peer_.requests();
    EXPECT_FALSE(lines.empty());
    json entry = json::parse(lines.back());
    Received r;
    r.request_line = entry["request_line"];
    for (const auto& h : entry["headers"]) r.headers.push_back({h[0], h[1]});
    r.body = *text::base64_decode(entry["body"].get<std::string>());
    return r;
  }
};

// With no path the URL ends at the port, yet the request line asks for the root. Comparing the
// whole header list also proves that no User-Agent is added.
TEST_F(CredentialRequestTest, PlainHttpWithoutPathGoesToSlashWithOnlyAcceptAdded) {
  http::Outcome out = run(parts_for(peer_.port()));
  ASSERT_TRUE(out) << out.error().error.chain_text();
  Received r = last();
  EXPECT_EQ(r.request_line, "GET / HTTP/1.1");
  EXPECT_EQ(r.headers, (HeaderList{{"Host", host_header()}, {"Accept", "*/*"}}));
  EXPECT_TRUE(r.body.empty());
}

// The query inside the path stays in front and the pairs follow in list order, repeated names
// included. Values are form-encoded: x &y becomes x+%26y, the space as a plus and the ampersand
// escaped so that it does not start another pair.
TEST_F(CredentialRequestTest, QueryPairsAreAppendedToThePathQuery) {
  HttpRequestFunctionParts p = parts_for(peer_.port());
  p.method = HttpMethod::POST;
  p.path = "/token?grant=1";
  p.query_params = {{"a", "b"}, {"q", "x &y"}, {"a", "c"}};
  ASSERT_TRUE(run(p));
  EXPECT_EQ(last().request_line, "POST /token?grant=1&a=b&q=x+%26y&a=c HTTP/1.1");
}

// The default Accept header is dropped although the given name is in lower case, so names are
// matched without regard to case. Given headers keep their spelling and place, and both X-Token
// lines are sent.
TEST_F(CredentialRequestTest, HeadersInOrderWithDuplicatesAndGivenAcceptReplacesDefault) {
  HttpRequestFunctionParts p = parts_for(peer_.port());
  p.path = "/echo";
  p.headers = {{"X-Token", "1"}, {"accept", "text/plain"}, {"X-Token", "2"}, {"User-Agent", "fn/1"}};
  ASSERT_TRUE(run(p));
  EXPECT_EQ(last().headers, (HeaderList{{"Host", host_header()},
                                         {"X-Token", "1"},
                                         {"accept", "text/plain"},
                                         {"X-Token", "2"},
                                         {"User-Agent", "fn/1"}}));
}

// The input has b before a, but nlohmann::json keeps object keys sorted, so a is written first.
// Without spaces the text is 21 bytes long, which is the expected Content-Length.
TEST_F(CredentialRequestTest, JsonBodyIsCompactSortedWithContentTypeOnlyWhenNoneGiven) {
  HttpRequestFunctionParts p = parts_for(peer_.port());
  p.method = HttpMethod::PUT;
  p.body_template = HttpBodyTemplate{HttpBodyTemplate::Kind::Json, json::parse(R"({"b": [1, 2.5], "a": "x"})"), ""};
  ASSERT_TRUE(run(p));
  Received r = last();
  EXPECT_EQ(r.body, R"({"a":"x","b":[1,2.5]})");
  EXPECT_EQ(r.headers, (HeaderList{{"Host", host_header()},
                                   {"Content-Type", "application/json"},
                                   {"Accept", "*/*"},
                                   {"Content-Length", "21"}}));

  // Second round on the same parts: a content type in another letter case holds back the default
  // one, and a JSON null is still a body, sent as the four bytes of the word null.
  p.headers = {{"content-TYPE", "application/vnd.x+json"}};
  p.body_template->json = nullptr;
  ASSERT_TRUE(run(p));
  r = last();
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.headers, (HeaderList{{"Host", host_header()},
                                   {"content-TYPE", "application/vnd.x+json"},
                                   {"Accept", "*/*"},
                                   {"Content-Length", "4"}}));
}

// Content-Length counts bytes, not characters: grant= takes 6, the accented letter 2 in UTF-8, the
// space and the x 1 each, 10 in all.
TEST_F(CredentialRequestTest, TextBodyIsSentWithoutContentType) {
  HttpRequestFunctionParts p = parts_for(peer_.port());
  p.method = HttpMethod::POST;
  p.body_template = HttpBodyTemplate{HttpBodyTemplate::Kind::UnicodeText, nullptr, "grant=\xC3\xA9 x"};
  ASSERT_TRUE(run(p));
  Received r = last();
  EXPECT_EQ(r.body, "grant=\xC3\xA9 x");
  EXPECT_EQ(r.headers, (HeaderList{{"Host", host_header()}, {"Accept", "*/*"}, {"Content-Length", "10"}}));
}

// A zero limit expires at once, so execution fails as timed out before the peer records a request.
// The first round sets the overall limit to zero, the second only the connect limit.
TEST_F(CredentialRequestTest, ZeroTimeOutsAreZeroSecondsNotUnlimited) {
  HttpRequestFunctionParts p = parts_for(peer_.port());
  p.timeout = 0;
  Result<CredentialHttpRequest> built = build_credential_http_request(p);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->client.options().timeout.count(), 0);
  Result<http::Request> request = built->request.build();
  ASSERT_TRUE(request);
  http::Outcome out = built->client.execute(*request);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().timed_out);

  p.timeout = 7;
  p.timeout_connect = 0;
  built = build_credential_http_request(p);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->client.options().connect_timeout.count(), 0);
  // The parts hold seconds and the client options milliseconds, hence 7 becomes 7000.
  EXPECT_EQ(built->client.options().timeout.count(), 7000);
  out = built->client.execute(*built->request.build());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().timed_out);
  EXPECT_TRUE(peer_.requests().empty());
}

// Bad parts still give a client; the failure shows only in build(). The path token has no leading
// slash, so it runs into the port number in the URL and the port no longer parses.
TEST_F(CredentialRequestTest, BuildErrorsAreHeldUntilTheRequestIsFinished) {
  struct Case {
    std::string path;
    KeyValuePair header;
    std::string error;
  };
  const Case cases[] = {
      {"token", {"X", "1"}, "builder error: invalid port number"},
      {"/t", {"X-Secret", "abc\r\nInjected: 1"}, "builder error: invalid HTTP header value of header X-Secret"},
      {"/t", {"X-Secret", "abc\ndef"}, "builder error: invalid HTTP header value of header X-Secret"},
      {"/t", {"Bad Name", "v"}, "builder error: invalid HTTP header name"},
  };
  for (const Case& c : cases) {
    HttpRequestFunctionParts p = parts_for(peer_.port());
    p.path = c.path;
    // The control character in Y adds a second error to each case. The expected texts name the
    // earlier one, which proves that the first error is kept.
    p.headers = {c.header, {"Y", "\x01"}};
    Result<CredentialHttpRequest> built = build_credential_http_request(p);
    ASSERT_TRUE(built) << "the client itself is made";
    Result<http::Request> request = built->request.build();
    ASSERT_FALSE(request) << c.path;
    EXPECT_EQ(request.error().chain_text(), c.error);
  }
  EXPECT_TRUE(peer_.requests().empty());
}

// CONNECT is not in the list; in HTTP its target is a host and port, not a path such as /m.
TEST_F(CredentialRequestTest, MethodsAndSchemes) {
  const std::pair<HttpMethod, std::string> methods[] = {
      {HttpMethod::GET, "GET"},         {HttpMethod::POST, "POST"},   {HttpMethod::PUT, "PUT"},
      {HttpMethod::DELETE, "DELETE"},   {HttpMethod::OPTIONS, "OPTIONS"}, {HttpMethod::TRACE, "TRACE"},
      {HttpMethod::PATCH, "PATCH"},     {HttpMethod::HEAD, "HEAD"}};
  for (const auto& [method, name] : methods) {
    HttpRequestFunctionParts p = parts_for(peer_.port());
    p.method = method;
    p.path = "/m";
    ASSERT_TRUE(run(p)) << name;
    EXPECT_EQ(last().request_line, name + " /m HTTP/1.1");
  }
  // These requests are built but not sent. A port that is the scheme's default, 443 for https or
  // 80 for http, disappears from the finished URL, and a missing path becomes a single slash.
  HttpRequestFunctionParts tls = parts_for(443);
  tls.tls = true;
  tls.host = "h.example";
  tls.path = "/p";
  Result<CredentialHttpRequest> built = build_credential_http_request(tls);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->request.build()->url, "https://h.example/p");
  HttpRequestFunctionParts plain = parts_for(80);
  plain.host = "10.0.0.5";
  EXPECT_EQ(build_credential_http_request(plain)->request.build()->url, "http://10.0.0.5/");
}

TEST(ApplyFilterToPairs, ReplaceAndDelete) {
  std::vector<KeyValuePair> headers = {{"x-token", "1"}, {"Accept", "a"}};
  // The replacement goes to the end, not into the place of the removed pair, and carries the
  // filter's spelling of the name.
  apply_filter_to_pairs(HeaderFilter{"X-Token", "secret", InjectAction::Replace}, headers);
  EXPECT_EQ(headers, (std::vector<KeyValuePair>{{"Accept", "a"}, {"X-Token", "secret"}}));

  std::vector<KeyValuePair> query = {{"a", "1"}, {"b", "2"}};
  // Deleting a name that is not in the list changes nothing.
  apply_filter_to_pairs(QueryParamFilter{"c", "", InjectAction::Delete}, query);
  EXPECT_EQ(query, (std::vector<KeyValuePair>{{"a", "1"}, {"b", "2"}}));
  apply_filter_to_pairs(QueryParamFilter{"A", "", InjectAction::Delete}, query);
  EXPECT_EQ(query, (std::vector<KeyValuePair>{{"b", "2"}}));

  // All three pairs named k or K go, wherever they stand, and a single new one is appended.
  std::vector<KeyValuePair> many = {{"k", "1"}, {"K", "2"}, {"o", "3"}, {"k", "4"}};
  apply_filter_to_pairs(QueryParamFilter{"k", "new", InjectAction::Replace}, many);
  EXPECT_EQ(many, (std::vector<KeyValuePair>{{"o", "3"}, {"k", "new"}}));
}

// Folding only ASCII letters would leave the first and third pairs in place, because their first
// letters lie outside ASCII.
TEST(ApplyFilterToPairs, UnicodeLowerCaseComparison) {
  std::vector<KeyValuePair> pairs = {{"\xC3\x84pfel", "1"}, {"STRASSE", "2"}, {"\xCE\xA3IGMA", "3"}};
  apply_filter_to_pairs(HeaderFilter{"\xC3\xA4PFEL", "x", InjectAction::Delete}, pairs);  // Ä vs ä
  apply_filter_to_pairs(HeaderFilter{"\xCF\x83igma", "y", InjectAction::Delete}, pairs);  // Σ vs σ
  // The literal is split because a hex escape takes in every hex digit that follows, and e is one.
  apply_filter_to_pairs(HeaderFilter{"stra\xC3\x9F" "e", "z", InjectAction::Delete}, pairs);  // ß is not ss
  EXPECT_EQ(pairs, (std::vector<KeyValuePair>{{"STRASSE", "2"}}));
}

TEST(HttpInjectFiltersFromResolution, OnlyHttpPasses) {
  AgentProxyDirectiveFiltersInjectHTTP settings;
  settings.headers = {HeaderFilter{"X", "v", InjectAction::Replace}};
  Result<std::optional<AgentProxyDirectiveFiltersInjectHTTP>> http =
      http_inject_filters_from_resolution(InjectProtocol::kHttp, settings);
  ASSERT_TRUE(http);
  EXPECT_EQ(*http, settings);

  const std::pair<InjectProtocol, std::string> others[] = {
      {InjectProtocol::kPostgres, "Postgres"}, {InjectProtocol::kRedshift, "Redshift"},
      {InjectProtocol::kMysql, "MySQL"},       {InjectProtocol::kRedis, "Redis"},
      {InjectProtocol::kSnowflake, "Snowflake"}, {InjectProtocol::kOracleDatabase, "Oracle Database"}};
  for (const auto& [protocol, kind] : others) {
    std::optional<AgentProxyDirectiveFiltersInjectHTTP> held;
    // Snowflake is the one protocol here that comes with HTTP settings. It fails all the same: the
    // protocol decides, not the presence of settings.
    if (protocol == InjectProtocol::kSnowflake) held = settings;
    Result<std::optional<AgentProxyDirectiveFiltersInjectHTTP>> r = http_inject_filters_from_resolution(protocol, held);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Expected HTTP inject filters from variable resolution but got " + kind + " filters");
  }
}

// The shape of the directive model's injection settings.
struct FakeInject {
  // The order has to match InjectProtocol, since the template converts between the two by integer
  // value.
  enum class Protocol { Http, Postgres, Redshift, Mysql, Redis, Snowflake, OracleDatabase };
  Protocol protocol = Protocol::Http;
  // When the int is held, std::get_if for the HTTP type returns null and no settings are passed
  // on.
  std::variant<AgentProxyDirectiveFiltersInjectHTTP, int> settings;
};

// Two layers are checked: the Result tells whether the call succeeded, the optional inside it
// whether there are settings. Absent input succeeds with an empty optional.
TEST(HttpInjectFiltersFromResolution, OnTheDirectiveShape) {
  Result<std::optional<AgentProxyDirectiveFiltersInjectHTTP>> none =
      http_inject_filters_from_resolution(std::optional<FakeInject>());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  FakeInject http;
  http.settings = AgentProxyDirectiveFiltersInjectHTTP{};
  Result<std::optional<AgentProxyDirectiveFiltersInjectHTTP>> some = http_inject_filters_from_resolution(std::optional(http));
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);

  FakeInject snowflake{FakeInject::Protocol::Snowflake, AgentProxyDirectiveFiltersInjectHTTP{}};
  EXPECT_EQ(http_inject_filters_from_resolution(std::optional(snowflake)).error().message(),
            "Expected HTTP inject filters from variable resolution but got Snowflake filters");
  FakeInject redis{FakeInject::Protocol::Redis, 0};
  EXPECT_EQ(http_inject_filters_from_resolution(std::optional(redis)).error().message(),
            "Expected HTTP inject filters from variable resolution but got Redis filters");
}

}  // namespace
}  // namespace korvel::types
