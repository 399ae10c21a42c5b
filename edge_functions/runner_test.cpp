/*
 * Drives the runner end to end: directives are written as JSON text, parsed, and run against a
 * loopback HTTP peer, a fake control plane and a fake clock. The fixture owns all of these, and
 * the run points into it. Tests then look at what reached the cache, which names the control plane
 * was asked for, the captured log lines and the exact error texts. Lifetimes are checked by
 * advancing the fake clock, so no test waits for an expiry.
 */
#include "edge_functions/runner.hpp"

#include <gtest/gtest.h>

#include "credential_resolver/testing/fake_control_plane.hpp"
#include "edge_functions/testing/edge_peer.hpp"
#include "support/log/log.hpp"
#include "support/testing/resource_watch.hpp"
#include "support/text/base64.hpp"

namespace korvel::edge_functions {
namespace {

using namespace std::chrono_literals;
using credential_resolver::testing::CredentialsReply;
using credential_resolver::testing::FakeControlPlane;
using types::Credential;

// `edge_functions` is pasted in before the closing brace, so it must bring its own leading comma;
// an empty text leaves the key out altogether.
std::string directive_text(const std::string& edge_functions) {
  return R"({"version": "1", "id": "dir-e", "issuedAt": "i", "expirationTime": "e", "targetWorkload": {"action": "forward"})" +
         edge_functions + "}";
}

// The usual query: the peer's JSON reply holds "tok-123" at access.token, cached as PROXY_TOKEN
// for 60 seconds.
const char* kQueryToken = R"({"fieldTemplate": "$PROXY_TOKEN", "valueCollect": {"type": "http.body", "format": "json", "path": "access.token"}, "cacheDuration": 60})";

struct RunnerTest : ::testing::Test {
  RunnerTest() {
    assessments.agent_assessment.os.environment = {{"RUN", "1"}};
    request = directive::directive_request_new({directive::IpAddress::v4(127, 0, 0, 1), 16383}, "api", 443, "TCP", 8000);
  }

  // Reads a directive whose edge functions are `list` (a JSON array text), "PORT" standing for the peer's port.
  Result<void> run(std::string list) {
    // The loop ends because a port number never contains "PORT". It replaces the word wherever it
    // stands, so test values must not contain it by chance.
    for (size_t at; (at = list.find("PORT")) != std::string::npos;) list.replace(at, 4, std::to_string(peer.port()));
    auto d = directive::deserialize_agent_proxy_directive(directive_text(R"(, "edgeFunctions": )" + list));
    if (!d) return fail("directive: " + d.error().text());
    // The parsed directive is kept in the fixture because inputs() hands out a pointer to it,
    // which a local copy would not survive.
    directive = *d;
    return run_edge_functions(inputs());
  }
  EdgeFunctionRun inputs() {
    EdgeFunctionRun r;
    r.directive = &directive;
    r.client_request = &request;
    r.control_plane = control_plane;
    r.cache = cache;
    r.assessments = &assessments;
    // Returns the fixture's assessments instead of probing the platform, and counts its calls so
    // that tests can tell whether gathering was needed. The lambda holds `this`, so it must not
    // outlive the fixture.
    r.gather = [this](const directive::AgentProxyDirective&, const std::optional<assessment::host::TimestampedPid>&) {
      ++gather_calls;
      return assessments;
    };
    return r;
  }
  // The live cached value of `name`, as the credentials-get flow would look it up.
  std::optional<Credential> cached(const std::string& name) {
    // The context is rebuilt from the same directive id and assessments the runner uses; with
    // another id than "dir-e" the lookup would miss what the run stored.
    auto ctx = std::make_shared<const caching::CredentialsCacheContext>(
        caching::credentials_cache_context_new("dir-e", assessments, nullptr));
    return cache->get({ctx, name});
  }
  std::string value_of(const std::string& name) {
    auto c = cached(name);
    EXPECT_TRUE(c) << name;
    if (!c) return "";
    EXPECT_TRUE(c->from_edge_function) << name;
    return c->value.value_or("<none>");
  }
  // Collects the messages of one level from the runner's own log target, so lines logged by other
  // components cannot disturb exact comparisons.
  std::vector<std::string> lines(log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture.sink().records()) {
      if (r.target == kLogTarget && r.level == level) out.push_back(r.message);
    }
    return out;
  }
  std::string credential_name() const { return "credential function to 127.0.0.1:" + std::to_string(peer.port()); }

  // The peer knows this key pair and can therefore check signatures made with it.
  testing::EdgePeer peer{{"AKIDTEST=secret-key"}};
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  // Built from `clock`, so it must stay declared after it: members are initialised in declaration
  // order.
  caching::CredentialsCache cache = caching::new_credentials_cache(clock);
  std::shared_ptr<FakeControlPlane> control_plane = std::make_shared<FakeControlPlane>();
  assessment::Assessments assessments;
  directive::DirectiveRequest request;
  directive::AgentProxyDirective directive;
  int gather_calls = 0;
  log::ScopedCapture capture{log::LevelFilter::Trace};
};

// Builds the JSON of one credential function. `request_extra` follows the fixed request fields and
// needs a leading comma; `queries` is the inside of the responseQuery array, and an empty text
// means no queries.
std::string credential_function(const std::string& request_extra, const std::string& queries,
                                const std::string& path = "/echo") {
  // The request's own header list is required; tests that give one give it first.
  const std::string headers = request_extra.rfind(R"(, "headers")", 0) == 0 ? "" : R"(, "headers": [])";
  // The zero-timeout test searches for the exact text of the timeout field written here and
  // replaces it, so both have to change together.
  return R"({"type": "credential", "data": {"httpRequest": {"method": "POST", "host": "127.0.0.1", "port": PORT, "path": ")" +
         path + R"(", "tls": false, "timeoutConnect": 5, "timeout": 10)" + headers + request_extra + R"(}, "responseQuery": [)" +
         queries + "]}}";
}

// The texts go into the JSON unescaped, so a quote or backslash in them would break the directive.
std::string encode_function(const std::string& input, const std::string& field, int seconds) {
  return R"({"type": "encode", "encodeArgs": {"encoding": "base64", "input": ")" + input + R"(", "fieldTemplate": ")" +
         field + R"(", "cacheDuration": )" + std::to_string(seconds) + "}}";
}

TEST_F(RunnerTest, NoEdgeFunctions) {
  ASSERT_TRUE(run("[]"));
  // The second half leaves the key out, where the first gave an empty list. Both must log the same
  // line, hence two of them.
  auto d = directive::deserialize_agent_proxy_directive(directive_text(""));
  directive = *d;
  ASSERT_TRUE(run_edge_functions(inputs()));
  EXPECT_EQ(lines(log::Level::Debug), (std::vector<std::string>{"No edge functions to process.", "No edge functions to process."}));
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(RunnerTest, EncodeFunctionFillsItsInputAndCachesBase64) {
  // Queues one reply in which every requested name comes back as the name plus "-value", with a
  // lifetime of 60 seconds.
  control_plane->echo_next(60);
  ASSERT_TRUE(run("[" + encode_function("$USER:$PASS", "Basic $PROXY_BASIC!", 300) + "]"));
  // Both variables of the input are asked for in a single call, in the order they appear.
  ASSERT_EQ(control_plane->calls.size(), 1u);
  EXPECT_EQ(control_plane->calls[0].names, (std::vector<std::string>{"USER", "PASS"}));
  EXPECT_EQ(value_of("PROXY_BASIC"), text::base64_encode("USER-value:PASS-value"));
  const std::string name = "encode function to encode $USER:$PASS as Base64, cache as Basic $PROXY_BASIC! for 300s";
  EXPECT_EQ(lines(log::Level::Debug)[0], "EdgeFunction - starting " + name + ".");
  EXPECT_EQ(lines(log::Level::Info), (std::vector<std::string>{"EdgeFunction - finished " + name + "."}));
  // The expiry instant itself already counts as expired: after exactly 300 seconds the value is
  // gone. The 60 seconds of the fetched credentials do not shorten it.
  clock->advance(300s);
  EXPECT_EQ(cached("PROXY_BASIC"), std::nullopt);
}

// Inputs without variables are encoded as they stand and need no control plane. An empty input is
// still a valid one and caches an empty value.
TEST_F(RunnerTest, EncodeEdgeCases) {
  ASSERT_TRUE(run("[" + encode_function("plain text", "$PROXY_A", 60) + "," + encode_function("", "$PROXY_EMPTY", 60) + "," +
                  encode_function("x", "$PROXY_ZERO", 0) + "]"));
  EXPECT_TRUE(control_plane->calls.empty());
  EXPECT_EQ(value_of("PROXY_A"), "cGxhaW4gdGV4dA==");
  EXPECT_EQ(value_of("PROXY_EMPTY"), "");
  // A zero lifetime stores the value already expired.
  EXPECT_EQ(cached("PROXY_ZERO"), std::nullopt);
  // The size counts the expired entry too, which shows that the zero lifetime was stored and not
  // skipped.
  EXPECT_EQ(cache->size(), 3u);
}

TEST_F(RunnerTest, EncodeErrors) {
  // The field template is refused only after the input was encoded, but before the insert, so the
  // cache stays empty.
  auto r = run("[" + encode_function("x", "no reference", 60) + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(),
            "Invalid field template 'no reference' in edge function encode function to encode x as Base64, cache as no "
            "reference for 60s. Expected '$VARIABLE_NAME' format");
  EXPECT_EQ(cache->size(), 0u);

  // No function has cached this variable, so it cannot be filled. The text has no prefix because
  // the encode function passes the resolver's error on unchanged.
  r = run("[" + encode_function("$PROXY_NOT_YET", "$PROXY_OUT", 60) + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Found unresolved edge function variables in filter: PROXY_NOT_YET");
}

// One run through the whole path: three kinds of filters, five queries and three ways to give a
// lifetime. The peer echoes the request, so the queries read back what was really sent.
TEST_F(RunnerTest, CredentialFunctionWithFiltersFromGetCredentialsAndSeveralOutputs) {
  control_plane->echo_next(60);  // headers
  control_plane->echo_next(60);  // query parameters
  control_plane->echo_next(60);  // body
  const std::string request_extra =
      R"(, "headers": [{"X-Role": "ci"}, {"x-api": "old"}], "queryParams": [{"a": "1"}, {"token": "old"}],
         "template": {"type": "json", "data": {"user": "placeholder", "keep": "k"}},
         "httpInjectFilters": {"headers": [{"action": "replace", "X-Api": "Key $API_KEY"}],
                               "queryParameters": [{"action": "replace", "token": "$QTOKEN"}],
                               "body": [{"action": "replace", "path": "user", "value": "$BODY_USER"}]})";
  // PROXY_API takes its lifetime through a two-step chain: the first step picks the `access`
  // object from the body, and the second reads `ttl` from what the first returned.
  const std::string queries = std::string(kQueryToken) + R"(,
      {"fieldTemplate": "$PROXY_HDR", "valueCollect": {"type": "http.header", "format": "text", "path": "X-Token"},
       "cacheWith": {"type": "http.header", "format": "text", "path": "x-ttl"}},
      {"fieldTemplate": "$PROXY_API", "valueCollect": {"type": "http.body", "format": "json", "path": "headers.x-api"},
       "cacheWith": [{"type": "http.body", "format": "json", "path": "access"}, {"type": "http.identity", "format": "json", "path": "ttl"}]},
      {"fieldTemplate": "$PROXY_QUERY", "valueCollect": {"type": "http.body", "format": "json", "path": "rawQuery"}, "cacheDuration": 60},
      {"fieldTemplate": "$PROXY_BODY", "valueCollect": {"type": "http.body", "format": "json", "path": "body"}, "cacheDuration": 60})";
  auto r = run("[" + credential_function(request_extra, queries) + "]");
  ASSERT_TRUE(r) << r.error().chain_text();
  // Headers, query parameters and body are resolved in that order with one control plane call
  // each, so the three queued replies are used up in turn.
  ASSERT_EQ(control_plane->calls.size(), 3u);
  EXPECT_EQ(control_plane->calls[0].names, (std::vector<std::string>{"API_KEY"}));
  EXPECT_EQ(control_plane->calls[1].names, (std::vector<std::string>{"QTOKEN"}));
  EXPECT_EQ(control_plane->calls[2].names, (std::vector<std::string>{"BODY_USER"}));
  // The gathering is shared by all three kinds of filters of a function and not repeated for each.
  EXPECT_EQ(gather_calls, 1);

  EXPECT_EQ(value_of("PROXY_TOKEN"), "tok-123");
  EXPECT_EQ(value_of("PROXY_HDR"), "header-token");
  // The header filter replaced the pair of any letter case.
  EXPECT_EQ(value_of("PROXY_API"), "Key API_KEY-value");
  // The replaced parameter keeps its place behind a=1.
  EXPECT_EQ(value_of("PROXY_QUERY"), "a=1&token=QTOKEN-value");
  // Only `user` is changed and `keep` survives. The keys come out sorted, not in the order the
  // template gave them.
  EXPECT_EQ(value_of("PROXY_BODY"), R"({"keep":"k","user":"BODY_USER-value"})");
  EXPECT_EQ(lines(log::Level::Info), (std::vector<std::string>{credential_name() + " response code: 200 OK",
                                                                "EdgeFunction - finished " + credential_name() + "."}));
  // Lifetimes: "+120" from a header, "300" through a chain, 60 given.
  clock->advance(120s);
  // At 120 seconds the header's lifetime has just ended and the fixed 60 is long past, while the
  // 300 of PROXY_API still runs.
  EXPECT_EQ(cached("PROXY_HDR"), std::nullopt);
  EXPECT_TRUE(cached("PROXY_TOKEN") == std::nullopt);
  EXPECT_TRUE(cached("PROXY_API"));
  // Another 180 seconds make 300 in all, the exact end of PROXY_API.
  clock->advance(180s);
  EXPECT_EQ(cached("PROXY_API"), std::nullopt);
}

// A value passes through all three functions: the reply's tok-123 becomes a bearer header of the
// second request, is echoed back as PROXY_AUTH, and ends up encoded in PROXY_B64. The second
// request lists no headers, so the replace filter has to add the pair.
TEST_F(RunnerTest, LaterFunctionsUseEarlierOutputs) {
  const std::string second = credential_function(
      R"(, "httpInjectFilters": {"headers": [{"action": "replace", "Authorization": "Bearer $PROXY_TOKEN"}]})",
      R"({"fieldTemplate": "$PROXY_AUTH", "valueCollect": {"type": "http.body", "format": "json", "path": "headers.authorization"}, "cacheDuration": 60})");
  auto r = run("[" + credential_function("", kQueryToken) + "," + second + "," +
               encode_function("$PROXY_AUTH", "$PROXY_B64", 60) + "]");
  ASSERT_TRUE(r) << r.error().chain_text();
  // Each variable was found in the cache, so the control plane was never asked.
  EXPECT_TRUE(control_plane->calls.empty());
  EXPECT_EQ(value_of("PROXY_AUTH"), "Bearer tok-123");
  EXPECT_EQ(value_of("PROXY_B64"), text::base64_encode("Bearer tok-123"));
}

TEST_F(RunnerTest, SignedRequestVerifiesAtThePeer) {
  for (const char* service : {"execute-api", "s3"}) {
    // A single reply carries the access key, secret key and session token, since the signature's
    // three variables are fetched together.
    control_plane->push(CredentialsReply{{{"AK", "AKIDTEST", false}, {"SK", "secret-key", false}, {"ST", "session-1", false}}, 60});
    const std::string extra = R"(, "headers": [{"Content-Type": "application/json"}], "queryParams": [{"b": "2"}, {"a": "x y"}],
        "template": {"type": "json", "data": {"k": "v"}},
        "httpInjectFilters": {"signature": {"aws": {"version": "4", "serviceName": ")" + std::string(service) +
                              R"(", "region": "eu-west-1", "accessKeyId": "$AK", "secretAccessKey": "$SK", "sessionToken": "$ST"}}})";
    const std::string queries =
        R"({"fieldTemplate": "$PROXY_SIG", "valueCollect": {"type": "http.body", "format": "json", "path": "sigv4"}, "cacheDuration": 60},
           {"fieldTemplate": "$PROXY_TOKEN_HDR", "valueCollect": {"type": "http.body", "format": "json", "path": "headers.x-amz-security-token"}, "cacheDuration": 60})";
    // A new cache for each service makes sure that the second round checks its own values and not
    // those left by the first. It has to be set before run(), which copies the handle.
    cache = caching::new_credentials_cache(clock);
    auto r = run("[" + credential_function(extra, queries, "/a/b") + "]");
    ASSERT_TRUE(r) << r.error().chain_text();
    // The space after the service name makes the match cover the whole name. The rest of the
    // verdict is left open.
    EXPECT_EQ(value_of("PROXY_SIG").rfind(std::string("valid AKIDTEST/eu-west-1/") + service + " ", 0), 0u)
        << value_of("PROXY_SIG");
    EXPECT_EQ(value_of("PROXY_TOKEN_HDR"), "session-1");
  }
}

TEST_F(RunnerTest, ErrorStatusesAreStillCollected) {
  // The first function shows that an error status does not keep its values from being collected,
  // the second that a status without a known name still gets a log line.
  auto r = run("[" + credential_function("", kQueryToken, "/status/500") + "," +
               credential_function("", "", "/status/599") + "]");
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(value_of("PROXY_TOKEN"), "tok-123");
  auto info = lines(log::Level::Info);
  // Two lines come from the first function, its status and its end. The second adds a line between
  // those two because it has no query.
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[0], credential_name() + " response code: 500 Internal Server Error");
  EXPECT_EQ(info[2], credential_name() + " response code: 599 <unknown status code>");
  EXPECT_EQ(info[3], credential_name() + " has no response query - no credentials to cache.");
  EXPECT_EQ(info[4], "EdgeFunction - finished " + credential_name() + ".");
  EXPECT_EQ(cache->size(), 1u);
}

// The redirect reply is itself the result: its status is logged and the query runs on its body,
// which has no access.token.
TEST_F(RunnerTest, RedirectsAreNotFollowed) {
  auto r = run("[" + credential_function("", kQueryToken, "/redirect") + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(lines(log::Level::Info)[0], credential_name() + " response code: 302 Found");
  EXPECT_EQ(r.error().chain_text(),
            "Error processing response from edge function: Error processing first request in ordered request chain: "
            "Error collecting path access.token from JSON body: Couldn't find access.token in JSON");
}

TEST_F(RunnerTest, FailureTexts) {
  struct Case {
    const char* name;
    std::string functions;
    std::string error;
  };
  const std::string token = kQueryToken;
  // The rows follow the stages of a credential function, and the start of each text tells the
  // stage: resolving filters, creating the request, processing the response. In the "cache time"
  // row the lifetime is read from X-Token, whose "header-token" fails at its first letter.
  const std::vector<Case> cases = {
      {"inject resolution",
       credential_function(R"(, "httpInjectFilters": {"headers": [{"action": "replace", "X": "$PROXY_MISSING"}]})", token),
       "Variable resolution failed when executing edge function: Found unresolved edge function variables in filter: "
       "PROXY_MISSING"},
      {"body filter",
       credential_function(R"(, "template": {"type": "json", "data": {}}, "httpInjectFilters": {"body": [{"action": "replace", "value": "v"}]})",
                           token),
       "Error creating resolved request from edge function: Tried modifying a JSON body without a 'path' field in the "
       "body filter"},
      {"text body delete",
       credential_function(R"(, "template": {"type": "text", "data": "t"}, "httpInjectFilters": {"body": [{"action": "delete", "path": "a"}]})",
                           token),
       "Error creating resolved request from edge function: Unsupported action 'delete' for HTTP text body"},
      {"request construction", credential_function(R"(, "headers": [{"X-Bad": "a\nb"}])", token),
       "Error creating resolved request from edge function: builder error: invalid HTTP header value of header X-Bad"},
      {"field template",
       credential_function("", R"({"fieldTemplate": "nothing", "valueCollect": {"type": "http.body", "format": "json", "path": "access.token"}, "cacheDuration": 60})"),
       "Error processing response from edge function: Couldn't extract variable name from template nothing"},
      {"value chain",
       credential_function("", R"({"fieldTemplate": "$PROXY_X", "valueCollect": {"type": "http.header", "format": "text", "path": "X-Absent"}, "cacheDuration": 60})"),
       "Error processing response from edge function: Error processing first request in ordered request chain: Header "
       "X-Absent not found in response"},
      {"cache time",
       credential_function("", R"({"fieldTemplate": "$PROXY_X", "valueCollect": {"type": "http.header", "format": "text", "path": "X-Token"}, "cacheWith": {"type": "http.header", "format": "text", "path": "X-Token"}})"),
       "Error processing response from edge function: Couldn't parse cache time from edge function HTTP response: "
       "invalid digit found in string"},
      {"cache time chain",
       credential_function("", R"({"fieldTemplate": "$PROXY_X", "valueCollect": {"type": "http.header", "format": "text", "path": "X-Token"}, "cacheWith": {"type": "http.body", "format": "json", "path": "nope"}})"),
       "Error processing response from edge function: Error processing first request in ordered request chain: Error "
       "collecting path nope from JSON body: Couldn't find nope in JSON"},
  };
  for (const auto& c : cases) {
    cache = caching::new_credentials_cache(clock);
    // The encode function behind the failing one is a probe: had it run, PROXY_AFTER would be in
    // the cache and the size 1.
    auto r = run("[" + c.functions + "," + encode_function("x", "$PROXY_AFTER", 60) + "]");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
    // The failing function cached nothing and the next one did not run.
    EXPECT_EQ(cache->size(), 0u) << c.name;
  }
}

TEST_F(RunnerTest, NothingCachedWhenOneQueryFails) {
  // The first query alone would succeed; the second looks for a path the reply does not have. That
  // PROXY_TOKEN is then absent shows that values are stored only once all are collected.
  const std::string queries = std::string(kQueryToken) +
      R"(, {"fieldTemplate": "$PROXY_X", "valueCollect": {"type": "http.body", "format": "json", "path": "missing"}, "cacheDuration": 60})";
  // Both runs use the fixture's cache, so the second failure could touch what the first run
  // stored.
  ASSERT_TRUE(run("[" + encode_function("first", "$PROXY_FIRST", 60) + "]"));
  auto r = run("[" + credential_function("", queries) + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(cached("PROXY_TOKEN"), std::nullopt);
  // What earlier functions cached stays.
  EXPECT_EQ(value_of("PROXY_FIRST"), text::base64_encode("first"));
}

TEST_F(RunnerTest, BodyReadFailure) {
  // Without a query the body is never needed, so a broken body is no failure.
  ASSERT_TRUE(run("[" + credential_function("", "", "/truncated") + "]"));
  EXPECT_EQ(lines(log::Level::Info).back(), "EdgeFunction - finished " + credential_name() + ".");
  // The same broken reply is fatal once a query needs the body.
  auto r = run("[" + credential_function("", kQueryToken, "/truncated") + "]");
  ASSERT_FALSE(r);
  const std::string text = r.error().chain_text();
  const std::string prefix =
      "Error processing response from edge function: Couldn't get body from edge function HTTP response: ";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  // Some cause must follow the prefix, but its wording is left open.
  EXPECT_GT(text.size(), prefix.size());
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(RunnerTest, BodyIsDecodedByItsCharset) {
  ASSERT_TRUE(run("[" + credential_function("", R"({"fieldTemplate": "$PROXY_X", "valueCollect": {"type": "http.body", "format": "json", "path": "name"}, "cacheDuration": 60})", "/latin1") + "]"));
  // The runner reads the body through the response's text(), so the cached value must be the
  // decoded character and not the raw byte sent.
  EXPECT_EQ(value_of("PROXY_X"), "caf\u00e9");
}

TEST_F(RunnerTest, RunOfTheCommandWithGatheringParameters) {
  // Functions without inject filters never gather, so this runs without any platform probe.
  std::string list = "[" + credential_function("", kQueryToken) + "," + encode_function("$PROXY_TOKEN", "$PROXY_E", 60) + "]";
  // run() is bypassed here to reach the other overload, so the port is filled in by hand. One
  // replacement is enough because only the credential function names it.
  list.replace(list.find("PORT"), 4, std::to_string(peer.port()));
  directive = *directive::deserialize_agent_proxy_directive(directive_text(R"(, "edgeFunctions": )" + list));
  assessment::helper::AssessmentGatheringParameters params;
  ASSERT_TRUE(run_edge_functions(directive, request, control_plane, cache, assessments, params, std::nullopt));
  EXPECT_EQ(value_of("PROXY_E"), text::base64_encode("tok-123"));
}

TEST_F(RunnerTest, RunOfTheCommandResolvesWithAGivenGathering) {
  control_plane->echo_next(60);
  const std::string extra =
      R"(, "headers": [{"x-api": "old"}], "httpInjectFilters": {"headers": [{"action": "replace", "X-Api": "Key $API_KEY"}]})";
  const std::string query =
      R"({"fieldTemplate": "$PROXY_API", "valueCollect": {"type": "http.body", "format": "json", "path": "headers.x-api"}, "cacheDuration": 60})";
  std::string list = "[" + credential_function(extra, query) + "]";
  list.replace(list.find("PORT"), 4, std::to_string(peer.port()));
  directive = *directive::deserialize_agent_proxy_directive(directive_text(R"(, "edgeFunctions": )" + list));
  // The given gathering stands in for the one of `params`, which would probe the platform.
  assessment::helper::AssessmentGatheringParameters params;
  // The fixture's gathering is borrowed from inputs(), so its counter shows that it was the one
  // called.
  auto r = run_edge_functions(directive, request, control_plane, cache, assessments, params, std::nullopt, inputs().gather);
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(gather_calls, 1);
  EXPECT_EQ(value_of("PROXY_API"), "Key API_KEY-value");
}

TEST_F(RunnerTest, ZeroTimeoutIsAnImmediateTimeout) {
  std::string f = credential_function("", kQueryToken);
  // The 13 characters replaced are the whole field with its old value. The search includes the
  // opening quote and the colon, so it cannot hit timeoutConnect.
  f.replace(f.find(R"("timeout": 10)"), 13, R"("timeout": 0)");
  auto r = run("[" + f + "]");
  ASSERT_FALSE(r);
  // A timeout before the reply counts as a send failure, so the cause follows the URL after "; ".
  EXPECT_EQ(r.error().chain_text(), "Error running edge function executable: error sending request for url (http://127.0.0.1:" +
                                        std::to_string(peer.port()) + "/echo); operation timed out");
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(RunnerTest, BodyFiltersWithoutATemplateAreIgnored) {
  // The filter is valid in itself but has no template to change. It must neither fail nor create a
  // body.
  const std::string extra = R"(, "httpInjectFilters": {"body": [{"action": "replace", "path": "a", "value": "lit"}]})";
  const std::string query = R"({"fieldTemplate": "$PROXY_BODY", "valueCollect": {"type": "http.body", "format": "json", "path": "method"}, "cacheDuration": 60},
      {"fieldTemplate": "$PROXY_LEN", "valueCollect": {"type": "http.body", "format": "json", "path": "headers"}, "cacheDuration": 60})";
  ASSERT_TRUE(run("[" + credential_function(extra, query) + "]"));
  // The peer reports the method it received, which proves that the request was sent in spite of
  // the filter.
  EXPECT_EQ(value_of("PROXY_BODY"), "POST");
  // No body was sent: the request carried no length of its own beyond an empty one.
  auto headers = nlohmann::json::parse(value_of("PROXY_LEN"));
  EXPECT_TRUE(!headers.contains("content-length") || headers["content-length"] == "0") << headers.dump();
  EXPECT_FALSE(headers.contains("content-type")) << headers.dump();
}

TEST_F(RunnerTest, AReplyThatNeverBeganFailsTheRun) {
  // With or without a query: no reply is no success.
  for (const char* mode : {"close-at-once", "close-after-continue"}) {
    for (const char* queries : {"", kQueryToken}) {
      const std::string path = std::string("/hostile/") + mode;
      // Started just before the run, so that the time and memory limits below cover this call
      // alone.
      korvel::testing::ResourceWatch watch;
      auto r = run("[" + credential_function("", queries, path) + "]");
      ASSERT_FALSE(r) << mode;
      EXPECT_EQ(r.error().chain_text(), "Error running edge function executable: error sending request for url "
                                        "(http://127.0.0.1:" + std::to_string(peer.port()) + path +
                                        "); connection closed before the reply head arrived")
          << mode;
      EXPECT_EQ(cache->size(), 0u);
      EXPECT_TRUE(lines(log::Level::Info).empty()) << mode;  // no response code, no finished line
      EXPECT_LT(watch.elapsed(), std::chrono::seconds(2)) << mode;  // a close ends the call at once
      EXPECT_LT(watch.peak_growth_mib(), 64) << mode;
    }
  }
}

TEST_F(RunnerTest, SendFailureShowsTheChainWithoutTheQuery) {
  // A port nothing listens on: bind one, note it, close it.
  std::string functions = credential_function(R"(, "queryParams": [{"secret": "s3cr3t"}])", kQueryToken);
  // Port 1 is put in before run() gets the list, so its own replacement finds nothing left to
  // change and the peer is not contacted.
  functions.replace(functions.find("PORT"), 4, "1");
  auto r = run("[" + functions + "]");
  ASSERT_FALSE(r);
  const std::string text = r.error().chain_text();
  // Only the start is compared, since the reason for a refused connection differs between systems.
  // The URL in it ends at the path.
  EXPECT_EQ(text.rfind("Error running edge function executable: error sending request for url (http://127.0.0.1:1/echo)", 0), 0u)
      << text;
  // The query may carry resolved credentials, so it must not show up in an error text.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.error().cause(), nullptr);  // one text, the chain joined with "; "
}

}  // namespace
}  // namespace korvel::edge_functions
