/*
 * Exercises credential resolution against a fake clock, a cache driven by that clock and a fake
 * control plane. The ResolutionTest fixture joins them in one ResolutionInputs. A test seeds the
 * cache, queues the replies it needs, runs a resolution, and then checks the requests made, the
 * values filled in, the cache and the log. Replies have to be queued before the resolution that
 * uses them. Later sections cover the signature flow, the filter holders on their own, and whole
 * HTTP injection settings, where several resolutions share one cache.
 */
#include "credential_resolver/credentials/credentials.hpp"

#include <gtest/gtest.h>

#include "credential_resolver/credentials/http/filters.hpp"
#include "credential_resolver/credentials/http/inject_http.hpp"
#include "credential_resolver/credentials/http/signature.hpp"
#include "credential_resolver/testing/fake_control_plane.hpp"
#include "support/log/log.hpp"

namespace korvel::credential_resolver {
namespace {

using namespace std::chrono_literals;
using controlplane::ControlPlaneClientError;
using testing::CredentialsReply;
using testing::FakeControlPlane;
using types::Credential;

// A nullopt value makes a record that has a name but nothing to inject, which several failure
// cases rely on.
Credential cred(std::string name, std::optional<std::string> value) { return Credential{std::move(name), std::move(value), false}; }

// A holder that lists given names and keeps what it is handed.
class RecordingHolder : public VariableResolving {
 public:
  explicit RecordingHolder(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> variables_to_resolve() const override { return names_; }
  // Succeeds whatever it is given, so a failure in a test using this holder comes from
  // resolve_variables itself. The counter tells "never called" apart from "called with an empty
  // list".
  Result<void> resolve(std::vector<Credential> credentials) override {
    ++resolve_calls;
    received = std::move(credentials);
    return {};
  }
  int resolve_calls = 0;
  std::vector<Credential> received;

 private:
  std::vector<std::string> names_;
};

// The inputs hold a raw pointer to the assessments member and a handle to the same cache the tests
// inspect, so entries written by a resolution are visible through `cache`. The clock is declared
// before the cache because the cache is built from it.
struct ResolutionTest : ::testing::Test {
  ResolutionTest() {
    assessments.agent_assessment.os.environment = {{"PATH", "/bin"}};
    inputs.directive_id = "dir-1";
    inputs.control_plane = control_plane;
    inputs.client_request = [] { return std::string(R"({"network":{},"version":"1.0.0"})"); };
    inputs.assessments = &assessments;
    inputs.cache = cache;
  }

  // Stores `c` as a previous resolution of this run would have.
  void cache_value(const Credential& c, std::chrono::seconds lifetime, caching::CollectedData collected = nullptr) {
    // The context has to be built from the same directive id, assessments and collected data as
    // the resolution under test, or the seeded entry will not be found.
    auto ctx = std::make_shared<const caching::CredentialsCacheContext>(
        caching::credentials_cache_context_new(inputs.directive_id, assessments, std::move(collected)));
    cache->insert({ctx, c.name}, c, clock->wall_now() + lifetime);
  }
  // Looks up without collected data at the clock's current time. An outer nullopt means absent or
  // expired; a record that was cached without a value still comes back as a record.
  std::optional<Credential> cached(const std::string& name) {
    return get_cached_credentials({name}, inputs.directive_id, assessments, nullptr, cache).empty()
               ? std::nullopt
               : std::optional<Credential>(get_cached_credentials({name}, inputs.directive_id, assessments, nullptr, cache)[0]);
  }

  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  caching::CredentialsCache cache = caching::new_credentials_cache(clock);
  std::shared_ptr<FakeControlPlane> control_plane = std::make_shared<FakeControlPlane>();
  assessment::Assessments assessments;
  ResolutionInputs inputs;
  // Captures from Trace up, so the debug line with the names is seen as well as errors.
  log::ScopedCapture capture{log::LevelFilter::Trace};
};

// An empty name list returns before the debug line, hence the check that the log is empty too.
TEST_F(ResolutionTest, HolderWithoutVariablesTouchesNothing) {
  RecordingHolder holder({});
  ASSERT_TRUE(resolve_variables(holder, inputs, nullptr));
  EXPECT_EQ(holder.resolve_calls, 0);
  EXPECT_TRUE(control_plane->calls.empty());
  EXPECT_TRUE(capture.sink().messages(kLogTarget).empty());
}

// B is stored before A to show that the result follows the holder's name order and not the order
// of insertion. The repeated A yields a second copy, so three records match three names and no
// request is made.
TEST_F(ResolutionTest, AllCachedGoesStraightToResolveInNameOrder) {
  cache_value(cred("B", "b"), 60s);
  cache_value(cred("A", "a"), 60s);
  RecordingHolder holder({"A", "B", "A"});
  ASSERT_TRUE(resolve_variables(holder, inputs, nullptr));
  EXPECT_TRUE(control_plane->calls.empty());
  EXPECT_EQ(holder.received, (std::vector<Credential>{cred("A", "a"), cred("B", "b"), cred("A", "a")}));
  EXPECT_EQ(capture.sink().messages(kLogTarget), (std::vector<std::string>{R"(Variables to be resolved: ["A", "B", "A"])"}));
}

// The holder lists B first, but A is cached and B is not, so A is handed over first. EXTRA was
// never asked for and is still passed on and cached.
TEST_F(ResolutionTest, OnlyMissingNamesAreAskedAndTheReplyIsCachedForItsLifetime) {
  cache_value(cred("A", "a"), 60s);
  control_plane->push(CredentialsReply{{cred("B", "b"), cred("EXTRA", "x")}, 30});
  RecordingHolder holder({"B", "A"});
  ASSERT_TRUE(resolve_variables(holder, inputs, nullptr));
  ASSERT_EQ(control_plane->calls.size(), 1u);
  const auto& call = control_plane->calls[0];
  EXPECT_EQ(call.names, (std::vector<std::string>{"B"}));
  EXPECT_EQ(call.directive_id, "dir-1");
  EXPECT_EQ(call.client_request, R"({"network":{},"version":"1.0.0"})");
  EXPECT_EQ(call.agent_assessment, assessment::agent_assessment_to_json(assessments));
  EXPECT_EQ(call.workload_assessment, "");
  EXPECT_TRUE(call.collected_data == nullptr);
  // Cached records first (in name order), then the reply in reply order.
  EXPECT_EQ(holder.received, (std::vector<Credential>{cred("A", "a"), cred("B", "b"), cred("EXTRA", "x")}));
  // Every received record is cached, asked for or not, until now + 30 s.
  clock->advance(30s - 1ns);
  // At 1 ns before the 30 s mark the reply's entries are still live; the last nanosecond makes the
  // time equal to the expiry, and that already counts as expired.
  EXPECT_EQ(cached("B"), cred("B", "b"));
  EXPECT_EQ(cached("EXTRA"), cred("EXTRA", "x"));
  clock->advance(1ns);
  EXPECT_EQ(cached("B"), std::nullopt);
}

// A zero lifetime puts the expiry exactly at the current time. Receiving "A-value" from the echoed
// reply, and not the seeded "a", shows the old entry was not used.
TEST_F(ResolutionTest, EntryExpiringNowCountsAsMissing) {
  cache_value(cred("A", "a"), 0s);
  control_plane->echo_next(10);
  RecordingHolder holder({"A"});
  ASSERT_TRUE(resolve_variables(holder, inputs, nullptr));
  ASSERT_EQ(control_plane->calls.size(), 1u);
  EXPECT_EQ(holder.received, (std::vector<Credential>{cred("A", "A-value")}));
}

// Repeats are not merged on the way to the control plane: both missing entries go into the single
// request.
TEST_F(ResolutionTest, RepeatedMissingNameIsAskedTwice) {
  control_plane->echo_next(10);
  RecordingHolder holder({"A", "A"});
  ASSERT_TRUE(resolve_variables(holder, inputs, nullptr));
  ASSERT_EQ(control_plane->calls.size(), 1u);
  EXPECT_EQ(control_plane->calls[0].names, (std::vector<std::string>{"A", "A"}));
}

// A is an ordinary missing name, yet it is not requested either, because the edge-function check
// rejects the whole set before the call. The error lists both offending names.
TEST_F(ResolutionTest, EdgeFunctionNamesAreNeverAsked) {
  RecordingHolder holder({"A", "PROXY_B", "PROXY_C"});
  auto r = resolve_variables(holder, inputs, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Found unresolved edge function variables in filter: PROXY_B, PROXY_C");
  EXPECT_TRUE(control_plane->calls.empty());
  EXPECT_EQ(holder.resolve_calls, 0);
  EXPECT_EQ(cache->size(), 0u);
}

// Only names still missing after the cache lookup are checked for the prefix, so a cached PROXY_B
// is accepted. The prefix is case-sensitive, which makes proxy_a an ordinary name to request.
// PROXY_B is received first although listed second, since cached records lead.
TEST_F(ResolutionTest, CachedEdgeFunctionNameIsUsedAndLowerCasePrefixIsAsked) {
  cache_value(Credential{"PROXY_B", "from-edge", true}, 60s);
  control_plane->echo_next(10);
  RecordingHolder holder({"proxy_a", "PROXY_B"});
  ASSERT_TRUE(resolve_variables(holder, inputs, nullptr));
  ASSERT_EQ(control_plane->calls.size(), 1u);
  EXPECT_EQ(control_plane->calls[0].names, (std::vector<std::string>{"proxy_a"}));
  EXPECT_EQ(holder.received[0], (Credential{"PROXY_B", "from-edge", true}));
}

TEST_F(ResolutionTest, ControlPlaneFailureIsLoggedAndReturnedWithOneText) {
  control_plane->push(tl::unexpected(ControlPlaneClientError::unexpected_number_of_credentials(2, 1)));
  RecordingHolder holder({"A", "B"});
  auto r = resolve_variables(holder, inputs, nullptr);
  ASSERT_FALSE(r);
  const std::string text =
      "Korvel encountered an error when trying to inject HTTP credentials: Either no Access Policy was matched or the "
      "Access Policy failed to provide the requested credential. Requested 2 credentials but received 1.";
  EXPECT_EQ(r.error().chain_text(), text);
  auto records = capture.sink().records();
  // Record 0 is the debug line with the names and record 1 the error, whose message is the same
  // text the caller gets back.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, log::Level::Error);
  EXPECT_EQ(records[1].target, kLogTarget);
  EXPECT_EQ(records[1].message, text);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(holder.resolve_calls, 0);
}

// Compares pointers to show that the caller's own object reaches the request. The same name looked
// up without collected data is a miss, because that data is part of the cache key.
TEST_F(ResolutionTest, CollectedDataGoesIntoTheRequestAndTheKeys) {
  auto collected = std::make_shared<const std::vector<types::CollectedHttpData>>();
  control_plane->echo_next(10);
  RecordingHolder holder({"A"});
  ASSERT_TRUE(resolve_variables(holder, inputs, collected));
  EXPECT_TRUE(control_plane->calls[0].collected_data == collected);
  EXPECT_EQ(cached("A"), std::nullopt);  // stored under a context with collected data
  EXPECT_EQ(get_cached_credentials({"A"}, "dir-1", assessments, collected, cache).size(), 1u);
}

// The reply is cached before the holder sees it, so the record without a value remains. Another
// attempt within its 10 s would find it, make no request and fail the same way.
TEST_F(ResolutionTest, FailingResolveKeepsWhatWasCached) {
  control_plane->push(CredentialsReply{{cred("A", std::nullopt)}, 10});
  std::vector<types::HeaderFilter> headers = {{"X", "$A", types::InjectAction::Replace}};
  HeaderFiltersResolver holder(headers);
  auto r = resolve_variables(holder, inputs, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Credential \"A\" not received from the backend.");
  EXPECT_EQ(cached("A"), cred("A", std::nullopt));
}

// One A record removes both A entries while C and B keep their order. For edge-function names the
// bare prefix "PROXY_" already counts, but "PROXY" without the underscore and "XPROXY_" with the
// prefix further in do not.
TEST(DropCachedVariableNames, KeepsOrderOfUncachedNames) {
  EXPECT_EQ(drop_cached_variable_names({"C", "A", "B", "A"}, {cred("A", "1")}), (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(collect_edge_function_variables({"PROXY_", "PROXY_X", "PROXY", "proxy_y", "XPROXY_"}),
            (std::vector<std::string>{"PROXY_", "PROXY_X"}));
}

// The first row lists its credentials in reverse, showing that matching goes by name and not by
// position. In the row with the same variable twice, the single K record fills the access key and
// nothing is left for the secret key.
TEST(ResolveSignatureCredentials, OrderAndTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    std::vector<Credential> credentials;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"all three", {"$K", "$S", "$T"}, {cred("T", "t"), cred("S", "s"), cred("K", "k")}, ""},
      {"same variable twice", {"$K", "$K", "$T"}, {cred("K", "k"), cred("T", "t")},
       "Error resolving secret key: Missing credential when trying to resolve variable"},
      {"access key without value", {"$K", "$S", "$T"}, {cred("K", std::nullopt)},
       "Error resolving access key id: Credential to replace variable with is unresolved"},
      {"token missing", {"$K", "$S", "$T"}, {cred("K", "k"), cred("S", "s")},
       "Error resolving session token: Missing credential when trying to resolve variable"},
      {"already resolved", {"lit", "$S", "$T"}, {}, "Error resolving access key id: Tried to resolve an already resolved variable"},
  };
  for (const auto& c : cases) {
    auto k = types::resolvable_from_string(c.refs[0]);
    auto s = types::resolvable_from_string(c.refs[1]);
    auto t = types::resolvable_from_string(c.refs[2]);
    // The credentials are copied out of the const table, since the function takes its own vector.
    auto r = resolve_signature_credentials(k, s, t, c.credentials);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(k, (types::ResolvableValue{types::ResolvableValue::Kind::Resolved, "k"}));
      EXPECT_EQ(s.text, "s");
      EXPECT_EQ(t.text, "t");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
    }
  }
  // Fields resolved before a failure stay resolved.
  auto k = types::resolvable_from_string("$K");
  auto s = types::resolvable_from_string("$K");
  auto t = types::resolvable_from_string("$T");
  // The one K record goes to the first field, so the second reference to it fails.
  ASSERT_FALSE(resolve_signature_credentials(k, s, t, {cred("K", "k")}));
  EXPECT_EQ(k.kind, types::ResolvableValue::Kind::Resolved);
  EXPECT_EQ(s.kind, types::ResolvableValue::Kind::Unresolved);
}

// --- the signature flow ---------------------------------------------------------------------------

types::AwsSignature signature(const char* k, const char* s, const char* t) {
  types::AwsSignature sig;
  sig.service_name.name = "s3";
  sig.region = "eu-west-1";
  // Text starting with "$" becomes an unresolved reference, while plain text such as "AKIA"
  // becomes an already resolved value, which SignatureErrors uses.
  sig.access_key_id = types::resolvable_from_string(k);
  sig.secret_access_key = types::resolvable_from_string(s);
  sig.session_token = types::resolvable_from_string(t);
  return sig;
}

// The three values differ, so a mix-up between the fields would show.
TEST_F(ResolutionTest, SignatureAllCachedAsksNothing) {
  cache_value(cred("K", "k"), 60s);
  cache_value(cred("S", "s"), 60s);
  cache_value(cred("T", "t"), 60s);
  auto sig = signature("$K", "$S", "$T");
  ASSERT_TRUE(resolve_signature_variables(sig, inputs, nullptr));
  EXPECT_TRUE(control_plane->calls.empty());
  EXPECT_EQ(sig.access_key_id.text, "k");
  EXPECT_EQ(sig.secret_access_key.text, "s");
  EXPECT_EQ(sig.session_token.text, "t");
  EXPECT_TRUE(capture.sink().messages(kLogTarget).empty());  // no DEBUG line in this flow
}

// This flow does not refuse edge-function names: PROXY_S is missing from the cache and is simply
// requested along with T. K is left out because it is cached.
TEST_F(ResolutionTest, SignatureAsksForMissingIncludingEdgeFunctionNames) {
  cache_value(cred("K", "k"), 60s);
  control_plane->echo_next(40);
  auto sig = signature("$K", "$PROXY_S", "$T");
  ASSERT_TRUE(resolve_signature_variables(sig, inputs, nullptr));
  ASSERT_EQ(control_plane->calls.size(), 1u);
  EXPECT_EQ(control_plane->calls[0].names, (std::vector<std::string>{"PROXY_S", "T"}));
  EXPECT_EQ(sig.secret_access_key.text, "PROXY_S-value");
  EXPECT_EQ(sig.session_token.text, "T-value");
  // A second resolution with equal inputs finds all three.
  clock->advance(39s);
  // At 39 s both the 60 s entry for K and the 40 s entries from the reply are live, so the call
  // count stays at one.
  auto again = signature("$K", "$PROXY_S", "$T");
  ASSERT_TRUE(resolve_signature_variables(again, inputs, nullptr));
  EXPECT_EQ(control_plane->calls.size(), 1u);
  EXPECT_EQ(again.session_token.text, "T-value");
}

// Three failures in turn on one fixture: a literal where a reference is needed, rejected before
// any request; a control-plane error, which leaves the cache empty; and a reply that lacks one of
// the requested credentials.
TEST_F(ResolutionTest, SignatureErrors) {
  auto literal = signature("AKIA", "$S", "$T");
  auto r = resolve_signature_variables(literal, inputs, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Variables to resolve was called, but this type already has resolved variables");
  EXPECT_TRUE(control_plane->calls.empty());

  control_plane->push(tl::unexpected(ControlPlaneClientError::grpc_ttl_header_missing()));
  auto sig = signature("$K", "$S", "$T");
  r = resolve_signature_variables(sig, inputs, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(),
            "Korvel encountered an error when trying to inject HTTP credentials: TTL missing from gRPC header of "
            "credentials response.");
  EXPECT_TRUE(capture.sink().messages(kLogTarget).empty());  // not logged in this flow
  EXPECT_EQ(cache->size(), 0u);

  // T is absent from this reply, so the request succeeds and the failure comes from filling the
  // session token. Its text gets the same prefix as a control-plane error.
  control_plane->push(CredentialsReply{{cred("K", "k"), cred("S", "s")}, 10});
  sig = signature("$K", "$S", "$T");
  r = resolve_signature_variables(sig, inputs, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(),
            "Korvel encountered an error when trying to inject HTTP credentials: Error resolving session token: Missing "
            "credential when trying to resolve variable");
}

// --- filter holders -------------------------------------------------------------------------------

TEST(FilterHolders, VariablesAreTheFirstReferenceOfEachValue) {
  std::vector<types::HeaderFilter> headers = {{"A", "Bearer $TOKEN and $OTHER", types::InjectAction::Replace},
                                              {"B", "plain", types::InjectAction::Replace},
                                              {"C", "$X", types::InjectAction::Delete}};
  // OTHER is left out because a filter contributes only the first reference in its value. "plain"
  // contributes nothing, and a Delete filter's reference is listed like that of a Replace.
  EXPECT_EQ(header_filter_variables(headers), (std::vector<std::string>{"TOKEN", "X"}));
  std::vector<types::BodyFilter> body = {{std::nullopt, std::string("a.b"), types::InjectAction::Delete},
                                         {std::string("$B1"), std::string("x"), types::InjectAction::Replace}};
  // The first body filter has no value at all and is skipped.
  EXPECT_EQ(body_filter_variables(body), (std::vector<std::string>{"B1"}));
  TemplateResolver none = [] {
    // The resolver works on the caller's string and does not copy it, so the text is static to
    // outlive the lambda that returns the resolver.
    static std::string t = "x $A y $B $A";
    return TemplateResolver(t);
  }();
  // A template lists all its references, repeats included, unlike a filter value.
  EXPECT_EQ(none.variables_to_resolve(), (std::vector<std::string>{"A", "B", "A"}));
}

TEST(FilterHolders, ResolveTexts) {
  struct Case {
    const char* name;
    std::function<Result<void>(std::vector<Credential>)> run;
    std::vector<Credential> credentials;
    std::string error;
  };
  std::vector<types::HeaderFilter> headers;
  std::vector<types::QueryParamFilter> query;
  std::vector<types::BodyFilter> body;
  std::string text;
  // Resolving rewrites these strings in place, so the starting values have to be restored before
  // each run; otherwise a later case would find its references already replaced.
  auto reset = [&] {
    headers = {{"H", "Bearer $A!", types::InjectAction::Replace}, {"N", "none", types::InjectAction::Replace}};
    query = {{"q", "$A", types::InjectAction::Replace}};
    body = {{std::string("$A-$B"), std::string("p"), types::InjectAction::Replace}};
    text = "$A:$B";
  };
  // The holder is a temporary, but it refers to the outer variables, so the results can be read
  // from them afterwards.
  auto on_headers = [&](std::vector<Credential> c) { return HeaderFiltersResolver(headers).resolve(std::move(c)); };
  auto on_query = [&](std::vector<Credential> c) { return QueryParamFiltersResolver(query).resolve(std::move(c)); };
  auto on_body = [&](std::vector<Credential> c) { return BodyFiltersResolver(body).resolve(std::move(c)); };
  auto on_text = [&](std::vector<Credential> c) { return TemplateResolver(text).resolve(std::move(c)); };
  const std::vector<Case> cases = {
      {"header missing", on_headers, {cred("B", "b")}, "Couldn't find credential for header filter variable: A"},
      {"query missing", on_query, {}, "Couldn't find credential for query param filter variable: A"},
      {"body missing", on_body, {cred("B", "b")}, "Couldn't find credential for body filter variable: A"},
      {"header no value", on_headers, {cred("A", std::nullopt)}, "Credential \"A\" not received from the backend."},
      {"query no value", on_query, {cred("A", std::nullopt)}, "Credential \"A\" not received from the backend."},
      {"body no value", on_body, {cred("A", std::nullopt)}, "Credential \"A\" not received from the backend."},
      {"template extra without value", on_text, {cred("A", "a"), cred("Z", std::nullopt)}, "Variable Z has no value in cache"},
  };
  // The rows cover a reference with no matching credential and a credential without a value. In
  // the template row the failing Z does not even occur in the text: the template goes through the
  // credentials it is given.
  for (const auto& c : cases) {
    reset();
    auto r = c.run(c.credentials);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.name;
  }
  // Replacements made before the failure stay.
  EXPECT_EQ(text, "a:$B");

  reset();
  ASSERT_TRUE(on_headers({cred("A", "tok")}));
  EXPECT_EQ(headers[0].value, "Bearer tok!");
  EXPECT_EQ(headers[1].value, "none");
  // A filter names one credential: every reference in its value takes that value.
  ASSERT_TRUE(on_body({cred("A", "1"), cred("B", "2")}));
  // The value "$A-$B" takes its variable from the first reference, A, so the credential for B goes
  // unused.
  EXPECT_EQ(body[0].value, "1-1");
  // The credentials come in reverse order, and each reference still gets its own value, since a
  // template replaces by name. The same pair of references in a body filter gave one value twice.
  ASSERT_TRUE(on_text({cred("B", "2"), cred("A", "1")}));
  EXPECT_EQ(text, "1:2");
}

// --- HTTP injection settings ----------------------------------------------------------------------

TEST_F(ResolutionTest, HttpSettingsWithoutVariablesAskNothing) {
  types::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.headers = {{"H", "plain", types::InjectAction::Replace}};
  // A full copy, so the comparison after the run covers the other settings as well as the header.
  auto before = filters;
  ASSERT_TRUE(resolve_http_inject_filters(filters, inputs, nullptr));
  EXPECT_EQ(filters, before);
  EXPECT_TRUE(control_plane->calls.empty());
}

// Three replies are queued for four groups of settings. Headers, signature and query parameters
// each need one request, in that order. The body reuses SHARED, which the header step cached for
// 60 s, so it makes no fourth.
TEST_F(ResolutionTest, HttpSettingsResolveHeadersSignatureQueryBodyInOrder) {
  types::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.headers = {{"H", "$SHARED", types::InjectAction::Replace}};
  filters.query_parameters = {{"q", "$Q", types::InjectAction::Replace}};
  filters.body = {{std::string("$SHARED"), std::string("a"), types::InjectAction::Replace}};
  filters.signature = types::SignatureKind{signature("$K", "$S", "$T")};
  control_plane->echo_next(60);
  control_plane->echo_next(60);
  control_plane->echo_next(60);
  ASSERT_TRUE(resolve_http_inject_filters(filters, inputs, nullptr));
  ASSERT_EQ(control_plane->calls.size(), 3u);
  EXPECT_EQ(control_plane->calls[0].names, (std::vector<std::string>{"SHARED"}));
  EXPECT_EQ(control_plane->calls[1].names, (std::vector<std::string>{"K", "S", "T"}));
  EXPECT_EQ(control_plane->calls[2].names, (std::vector<std::string>{"Q"}));
  // The body's variable came from the cache, filled by the header resolution.
  EXPECT_EQ(filters.body[0].value, "SHARED-value");
  EXPECT_EQ(filters.signature->aws.access_key_id.text, "K-value");
}

// The reply holds a credential other than the one requested, and it is accepted and cached all the
// same. The mismatch only surfaces when the header holder looks for A. The query parameter keeps
// its "$Q" because its step never starts.
TEST_F(ResolutionTest, HttpSettingsStopAtTheFirstFailure) {
  types::AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.headers = {{"H", "$A", types::InjectAction::Replace}};
  filters.query_parameters = {{"q", "$Q", types::InjectAction::Replace}};
  control_plane->push(CredentialsReply{{cred("OTHER", "o")}, 10});
  auto r = resolve_http_inject_filters(filters, inputs, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "Couldn't find credential for header filter variable: A");
  EXPECT_EQ(control_plane->calls.size(), 1u);
  EXPECT_EQ(filters.query_parameters[0].value, "$Q");
}

}  // namespace
}  // namespace korvel::credential_resolver
