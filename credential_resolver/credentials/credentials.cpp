/*
 * Resolution takes a fixed path: list the holder's names, look them up in the cache, refuse
 * edge-function names that are still missing, ask the control plane for the rest in one call,
 * cache the reply, then give cached and received records to the holder together. Lookup and
 * storage build their cache context from the same directive id, assessments and collected data,
 * which is what lets a later resolution find earlier replies. Signature values are filled by a
 * separate function that names the field that failed.
 */
#include "credential_resolver/credentials/credentials.hpp"

#include "support/log/log.hpp"

namespace korvel::credential_resolver {

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  return out + "]";
}

std::vector<types::Credential> get_cached_credentials(std::vector<std::string> names, const std::string& directive_id,
                                                      const assessment::Assessments& assessments,
                                                      const caching::CollectedData& collected_data,
                                                      const caching::CredentialsCache& cache) {
  // One context is built per call and shared by the keys of all names, so it is not rebuilt or
  // copied for each lookup.
  auto context = std::make_shared<const caching::CredentialsCacheContext>(
      caching::credentials_cache_context_new(directive_id, assessments, collected_data));
  std::vector<types::Credential> found;
  for (auto& name : names) {
    if (auto c = cache->get(caching::CredentialsCacheKey{context, std::move(name)})) found.push_back(std::move(*c));
  }
  return found;
}

std::vector<std::string> drop_cached_variable_names(std::vector<std::string> names,
                                                    const std::vector<types::Credential>& credentials) {
  std::vector<std::string> out;
  for (auto& name : names) {
    bool cached = false;
    // Only the exact name counts: a cached record without a value still removes its name, and one
    // record removes all repeats of it.
    for (const auto& c : credentials) cached = cached || c.name == name;
    if (!cached) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> collect_edge_function_variables(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (types::is_edge_function_variable(name)) out.push_back(name);
  }
  return out;
}

void cache_received_credentials(const std::vector<types::Credential>& received, uint32_t lifetime_seconds,
                                const std::string& directive_id, const assessment::Assessments& assessments,
                                const caching::CollectedData& collected_data, const caching::CredentialsCache& cache) {
  auto context = std::make_shared<const caching::CredentialsCacheContext>(
      caching::credentials_cache_context_new(directive_id, assessments, collected_data));
  // Taken once, so the records of one reply expire at the same moment.
  const auto expires_at = caching::expires_after(cache->clock().wall_now(), lifetime_seconds);
  for (const auto& c : received) cache->insert(caching::CredentialsCacheKey{context, c.name}, c, expires_at);
}

Result<void> resolve_variables(VariableResolving& holder, const ResolutionInputs& inputs,
                               const caching::CollectedData& collected_data) {
  std::vector<std::string> names = holder.variables_to_resolve();
  if (names.empty()) return {};
  log::debug(kLogTarget, "Variables to be resolved: {}", quoted_name_list(names));

  // Must be non-null once there are names to resolve; a holder without variables has already
  // returned above.
  const auto& assessments = *inputs.assessments;
  std::vector<types::Credential> cached =
      get_cached_credentials(names, inputs.directive_id, assessments, collected_data, inputs.cache);
  // Comparing counts is enough because a lookup yields at most one record per listed name, repeats
  // included: A, B, A fully cached gives 3 == 3.
  if (cached.size() == names.size()) return holder.resolve(std::move(cached));

  std::vector<std::string> missing = drop_cached_variable_names(std::move(names), cached);
  std::vector<std::string> proxy = collect_edge_function_variables(missing);
  // Checked before the request, so one such name stops the whole resolution with nothing sent or
  // cached.
  if (!proxy.empty()) {
    std::string joined;
    for (size_t i = 0; i < proxy.size(); ++i) joined += (i > 0 ? ", " : "") + proxy[i];
    return fail("Found unresolved edge function variables in filter: " + joined);
  }

  auto reply = inputs.control_plane->get_credentials(
      controlplane::request_documents(inputs.client_request(), assessments), inputs.directive_id, missing,
      collected_data);
  if (!reply) {
    std::string text = kInjectErrorPrefix + reply.error().to_string();
    log::error(kLogTarget, "{}", text);
    return fail(std::move(text));
  }
  // Must come before the loop below, which moves the records out of the reply. It also precedes
  // the holder's resolve, so values stay cached even if that fails.
  cache_received_credentials(reply->credentials, reply->lifetime_secs, inputs.directive_id, assessments,
                             collected_data, inputs.cache);
  for (auto& c : reply->credentials) cached.push_back(std::move(c));
  return holder.resolve(std::move(cached));
}

// Stops at the first failure and leaves earlier fields filled: given only the access key's
// credential, access_key_id is resolved and the secret key fails. One record fills one field, so
// two fields naming the same variable cannot share it.
Result<void> resolve_signature_credentials(types::ResolvableValue& access_key_id, types::ResolvableValue& secret_access_key,
                                           types::ResolvableValue& session_token,
                                           std::vector<types::Credential> credentials) {
  if (auto r = types::resolve_variable(access_key_id, credentials); !r) {
    return fail("Error resolving access key id: " + r.error().message());
  }
  if (auto r = types::resolve_variable(secret_access_key, credentials); !r) {
    return fail("Error resolving secret key: " + r.error().message());
  }
  if (auto r = types::resolve_variable(session_token, credentials); !r) {
    return fail("Error resolving session token: " + r.error().message());
  }
  return {};
}

}  // namespace korvel::credential_resolver
