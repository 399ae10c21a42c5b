/*
 * Fills the three values of an AWS signature from the cache first and from the control plane for
 * whatever the cache lacks. Both sources are merged into one list before any value is written.
 */
#include "credential_resolver/credentials/http/signature.hpp"

namespace korvel::credential_resolver {

Result<void> resolve_signature_variables(types::AwsSignature& signature, const ResolutionInputs& inputs,
                                         const caching::CollectedData& collected_data) {
  auto names = types::signature_variables_to_resolve(signature.access_key_id, signature.secret_access_key,
                                                     signature.session_token);
  if (!names) return fail(names.error().chain_text());
  // The assessments pointer must be set, as it is dereferenced even when the cache answers
  // everything.
  const auto& assessments = *inputs.assessments;
  std::vector<types::Credential> cached =
      get_cached_credentials(*names, inputs.directive_id, assessments, collected_data, inputs.cache);
  // Equal counts mean nothing is missing. With three names and one cached, a single request asks
  // for the other two.
  if (cached.size() != names->size()) {
    std::vector<std::string> missing = drop_cached_variable_names(std::move(*names), cached);
    auto reply = inputs.control_plane->get_credentials(
        controlplane::request_documents(inputs.client_request(), assessments), inputs.directive_id, missing,
        collected_data);
    if (!reply) return fail(kInjectErrorPrefix + reply.error().to_string());
    // Caching has to come before the loop below, which moves the credentials out of the reply.
    cache_received_credentials(reply->credentials, reply->lifetime_secs, inputs.directive_id, assessments,
                               collected_data, inputs.cache);
    for (auto& c : reply->credentials) cached.push_back(std::move(c));
  }
  auto filled = resolve_signature_credentials(signature.access_key_id, signature.secret_access_key,
                                              signature.session_token, std::move(cached));
  if (!filled) return fail(kInjectErrorPrefix + filled.error().chain_text());
  return {};
}

}  // namespace korvel::credential_resolver
