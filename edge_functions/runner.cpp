/*
 * Runs a directive's edge functions one after another and passes values between them through the
 * credentials cache. An encode function fills in the variables of its input and caches the base64
 * of the result. A credential function resolves its inject filters, builds and, if asked, signs an
 * HTTP request, sends it and caches the values its queries pick from the reply. Order matters:
 * filters come before signing, and a function's values are all collected before the first is
 * stored. The cache also supplies the clock for signing and expiry times.
 */
#include "edge_functions/runner.hpp"

#include "caching/credentials_cache.hpp"
#include "credential_resolver/credentials/variable_resolving.hpp"
#include "edge_functions/cache_time.hpp"
#include "support/log/log.hpp"
#include "support/text/base64.hpp"
#include "types/edge_functions/credential/request_builder.hpp"
#include "types/filter.hpp"
#include "types/signing/aws_signing.hpp"

namespace korvel::edge_functions {

namespace {

// `prefix` and the error's own text as one message; the causes below it stay.
Error wrapped(const std::string& prefix, const Error& error) {
  // The prefix joins the top message instead of becoming a layer of its own, so the chain keeps
  // its depth. The cause is handed over separately to keep the texts below.
  if (error.cause() != nullptr) return Error(prefix + error.message(), *error.cause());
  return Error(prefix + error.message());
}

credential_resolver::ResolutionInputs resolution_inputs(const EdgeFunctionRun& run) {
  credential_resolver::ResolutionInputs inputs;
  inputs.directive_id = run.directive->id;
  inputs.control_plane = run.control_plane;
  // The lambda captures the pointer, not the request, so the client request must outlive the
  // returned inputs. The display text is built only when the function is called.
  const directive::DirectiveRequest* request = run.client_request;
  inputs.client_request = [request] { return directive::directive_request_display(*request); };
  inputs.assessments = run.assessments;
  inputs.cache = run.cache;
  return inputs;
}

// Makes the context half of the cache key. A lookup has to build its context from the same
// directive id and assessments to meet the values stored here.
std::shared_ptr<const caching::CredentialsCacheContext> run_context(const EdgeFunctionRun& run) {
  return std::make_shared<const caching::CredentialsCacheContext>(
      caching::credentials_cache_context_new(run.directive->id, *run.assessments, nullptr));
}

types::signing::SigningAlgorithm signing_algorithm(types::AwsSignatureVersion v) {
  return v == types::AwsSignatureVersion::V4 ? types::signing::SigningAlgorithm::V4
                                             : types::signing::SigningAlgorithm::V4a;
}

}  // namespace

Result<void> run_edge_functions(const EdgeFunctionRun& run) {
  const auto& functions = run.directive->edge_functions;
  // A directive without the list and one with an empty list are treated alike: both succeed and
  // leave the cache untouched.
  if (!functions || functions->empty()) {
    log::debug(kLogTarget, "No edge functions to process.");
    return {};
  }
  for (const auto& f : *functions) {
    // Each function starts only after the one before has stored its values, which lets it use
    // them. What earlier functions cached is not rolled back on failure.
    if (auto r = execute_edge_function(run, f); !r) return r;
  }
  return {};
}

Result<void> run_edge_functions(const directive::AgentProxyDirective& directive,
                                const directive::DirectiveRequest& client_request,
                                credential_resolver::ControlPlaneHandle control_plane, caching::CredentialsCache cache,
                                const assessment::Assessments& assessments,
                                const assessment::helper::AssessmentGatheringParameters& params,
                                std::optional<assessment::host::TimestampedPid> client_process,
                                const credential_resolver::InjectionGathering& gather) {
  EdgeFunctionRun run;
  // The run holds plain pointers to the directive, request and assessments, which is enough
  // because it lives only for this call.
  run.directive = &directive;
  run.client_request = &client_request;
  run.control_plane = std::move(control_plane);
  run.cache = std::move(cache);
  run.assessments = &assessments;
  run.gather = gather ? gather : credential_resolver::injection_gathering(params);
  run.client_process = std::move(client_process);
  return run_edge_functions(run);
}

Result<void> execute_edge_function(const EdgeFunctionRun& run, const types::EdgeFunction& function) {
  const std::string name = types::edge_function_display(function);
  if (function.is_credential()) return execute_credential_function(run, function.credential(), name);
  return execute_encode_function(run, function.encode(), name);
}

Result<void> execute_encode_function(const EdgeFunctionRun& run, const types::EncodeFunction& function,
                                     const std::string& name) {
  log::debug(kLogTarget, "EdgeFunction - starting {}.", name);
  // The resolver rewrites this copy through the holder, since the function itself is const and
  // must keep its template.
  std::string text = function.input;
  credential_resolver::TemplateResolver holder(text);
  if (auto r = credential_resolver::resolve_variables(holder, resolution_inputs(run), nullptr); !r) return r;
  std::string encoded = text::base64_encode(text);
  // Only the variable's name is taken from the template: "Basic $PROXY_BASIC!" gives PROXY_BASIC.
  // The check precedes the insert, so a template without a variable caches nothing, though the
  // input has been resolved by then.
  auto variable = types::extract_variable_name(function.field_template);
  if (!variable) {
    return fail("Invalid field template '" + function.field_template + "' in edge function " + name +
                ". Expected '$VARIABLE_NAME' format");
  }
  std::string variable_name(*variable);
  const auto expires_at = caching::expires_after(run.cache->clock().wall_now(), function.cache_duration);
  // The name serves both as part of the key and as a field of the credential; `true` is the
  // edge-function flag.
  run.cache->insert({run_context(run), variable_name}, types::Credential{variable_name, std::move(encoded), true},
                    expires_at);
  log::info(kLogTarget, "EdgeFunction - finished {}.", name);
  return {};
}

Result<void> execute_credential_function(const EdgeFunctionRun& run, const types::CredentialFunction& function,
                                         const std::string& name) {
  log::debug(kLogTarget, "EdgeFunction - starting {}.", name);
  const auto& parts = function.http_request;

  // Stays empty when the function has no inject filters, and then nothing is gathered.
  std::optional<types::AgentProxyDirectiveFiltersInjectHTTP> filters;
  if (parts.http_inject_filters) {
    // The resolver takes the general inject type, so the HTTP settings are wrapped here and taken
    // out again below. std::get relies on getting the HTTP alternative back and throws otherwise.
    directive::AgentProxyDirectiveFiltersInject inject;
    inject.protocol = directive::AgentProxyDirectiveFiltersInject::Protocol::Http;
    inject.settings = *parts.http_inject_filters;
    auto resolved = credential_resolver::resolve_inject_filters(*run.directive, *run.client_request, run.client_process,
                                                                run.control_plane, run.cache, nullptr, std::move(inject),
                                                                run.gather);
    if (!resolved) return fail(wrapped("Variable resolution failed when executing edge function: ", resolved.error()));
    filters = std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(std::move(resolved->settings));
  }

  auto request = build_resolved_request(parts, filters, run.cache->clock());
  if (!request) return fail(wrapped("Error creating resolved request from edge function: ", request.error()));

  auto outcome = http::send(*request);
  // A body failure is kept apart because the peer did answer. Any other failure ends the function
  // here, its chain joined by "; " into one message.
  const bool body_failed = !outcome && outcome.error().kind == http::Failure::Kind::kBody;
  if (!outcome && !body_failed) {
    return fail("Error running edge function executable: " + outcome.error().error.chain_text("; "));
  }
  // A reply whose body could not be read still counts as a reply; only a query needs the body.
  if (outcome) log::info(kLogTarget, "{} response code: {}", name, http::status_text(outcome->status));

  // This test has to precede the one for a failed body, so that a function without queries
  // succeeds even when the body could not be read.
  if (function.response_query.empty()) {
    log::info(kLogTarget, "{} has no response query - no credentials to cache.", name);
    log::info(kLogTarget, "EdgeFunction - finished {}.", name);
    return {};
  }
  if (body_failed) {
    return fail("Error processing response from edge function: Couldn't get body from edge function HTTP response: " +
                outcome.error().error.chain_text("; "));
  }

  // All queries are evaluated before anything is inserted, so one failing query leaves none of
  // this function's values in the cache.
  auto entries = collect_response_values(*outcome, function.response_query, run.cache->clock());
  if (!entries) return fail(wrapped("Error processing response from edge function: ", entries.error()));

  auto context = run_context(run);
  for (auto& e : *entries) {
    run.cache->insert({context, e.name}, types::Credential{e.name, std::move(e.value), true}, e.expires_at);
  }
  log::info(kLogTarget, "EdgeFunction - finished {}.", name);
  return {};
}

Result<http::Request> build_resolved_request(const types::HttpRequestFunctionParts& definition,
                                             const std::optional<types::AgentProxyDirectiveFiltersInjectHTTP>& filters,
                                             const runtime::Clock& clock) {
  // Filters change this copy, and the directive's own definition stays as it was.
  types::HttpRequestFunctionParts parts = definition;
  if (filters) {
    // Filters apply in list order, each to the result of the one before. Body filters need a
    // template to work on and are skipped without one.
    for (const auto& f : filters->headers) types::apply_filter_to_pairs(f, parts.headers);
    for (const auto& f : filters->query_parameters) types::apply_filter_to_pairs(f, parts.query_params);
    if (parts.body_template) {
      for (const auto& f : filters->body) {
        auto& body = *parts.body_template;
        auto r = body.kind == types::HttpBodyTemplate::Kind::Json ? types::apply_body_filter_to_json(f, body.json)
                                                                  : types::apply_body_filter_to_text(f, body.text);
        if (!r) return fail(std::move(r).error());
      }
    }
  }
  // Building comes after the filters and before the signing, because the signature must cover the
  // request as it is sent.
  auto built = types::build_credential_http_request(parts);
  if (!built) return fail(std::move(built).error());
  auto request = built->request.build();
  if (!request) return fail(std::move(request).error());
  if (!filters || !filters->signature) return request;

  const auto& sig = filters->signature->aws;
  types::signing::AwsCredentials identity{sig.access_key_id.text, sig.secret_access_key.text, sig.session_token.text,
                                          "korvel-provider"};
  auto params = types::signing::aws_signing_params(signing_algorithm(sig.version), sig.service_name.name, sig.region,
                                                   std::move(identity), clock.wall_now(), clock);
  auto signed_request = types::signing::sign_request_sigv4(params, std::move(*request));
  if (!signed_request) {
    return tl::unexpected(wrapped("Error signing for " + sig.service_name.name + " " +
                                      std::string(types::aws_signature_version_display(sig.version)) + ": ",
                                  signed_request.error()));
  }
  return signed_request;
}

Result<std::vector<CollectedEntry>> collect_response_values(const http::Response& response,
                                                            const std::vector<types::ResponseQuery>& queries,
                                                            const runtime::Clock& clock) {
  const types::CollectableResponse collectable{response.headers, response.text()};
  std::vector<CollectedEntry> out;
  for (const auto& q : queries) {
    auto variable = types::extract_variable_name(q.field_template);
    if (!variable) return fail("Couldn't extract variable name from template " + q.field_template);
    auto value = types::collect_ordered_request_chain(q.value_collect, collectable);
    if (!value) return fail(std::move(value).error());
    // The fixed duration holds unless the query is of kind CacheWith; then a number read from the
    // reply replaces it, so a header value of "+120" gives 120 seconds.
    uint64_t seconds = q.cache.cache_duration;
    if (q.cache.kind == types::ResponseQueryCache::Kind::CacheWith) {
      auto text = types::collect_ordered_request_chain(q.cache.cache_with, collectable);
      if (!text) return fail(std::move(text).error());
      auto parsed = parse_cache_seconds(*text);
      if (!parsed) return fail("Couldn't parse cache time from edge function HTTP response: " + parsed.error().message());
      seconds = *parsed;
    }
    out.push_back({std::string(*variable), std::move(*value), caching::expires_after(clock.wall_now(), seconds)});
  }
  return out;
}

}  // namespace korvel::edge_functions
