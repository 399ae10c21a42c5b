/*
 * Lists the credential variables that header, query-parameter and body filters refer to, and
 * writes credential values into those filters. The three kinds share two templates and differ only
 * in the callbacks that find a filter's name or reference, and in the error text. The resolvers
 * hold references to the caller's vectors, so resolving edits the caller's filters in place and
 * the vectors must outlive the resolver.
 */
#include "credential_resolver/credentials/http/filters.hpp"

#include <optional>

namespace korvel::credential_resolver {

namespace {

// Gives at most one name per filter, in filter order, and keeps repeats: two headers that both use
// $TOKEN yield TOKEN twice.
template <typename Filter, typename NameOf>
std::vector<std::string> variables_of(const std::vector<Filter>& filters, NameOf name_of) {
  std::vector<std::string> out;
  for (const auto& f : filters) {
    if (auto name = name_of(f)) out.push_back(std::move(*name));
  }
  return out;
}

// `missing_text` names the filter kind in the text for a variable without a credential.
template <typename Filter, typename RefOf>
Result<void> resolve_filters(std::vector<Filter>& filters, const std::vector<types::Credential>& credentials,
                             RefOf ref_of, const char* missing_text) {
  // Filters are filled one by one, so an error at the third leaves the first two already
  // substituted.
  for (auto& f : filters) {
    auto ref = ref_of(f);
    // A filter with no reference, such as a header with plain text, is left as it is and needs no
    // credential.
    if (!ref) continue;
    auto name = types::filter_variable_name(*ref);
    if (!name) continue;
    const types::Credential* found = nullptr;
    // The first credential with the name wins; later duplicates and credentials that no filter
    // names are ignored without an error.
    for (const auto& c : credentials) {
      if (c.name == *name) {
        found = &c;
        break;
      }
    }
    // A name absent from the list and a name present without a value are separate failures with
    // separate texts.
    if (found == nullptr) return fail(missing_text + *name);
    if (!found->value) return fail(credential_not_received_text(found->name));
    if (auto r = types::substitute_filter_variable(*ref, *found->value); !r) return r;
  }
  return {};
}

}  // namespace

std::vector<std::string> header_filter_variables(const std::vector<types::HeaderFilter>& filters) {
  return variables_of(filters, [](const types::HeaderFilter& f) { return types::filter_value_variable_name(f); });
}

std::vector<std::string> query_param_filter_variables(const std::vector<types::QueryParamFilter>& filters) {
  return variables_of(filters, [](const types::QueryParamFilter& f) { return types::filter_value_variable_name(f); });
}

std::vector<std::string> body_filter_variables(const std::vector<types::BodyFilter>& filters) {
  return variables_of(filters, [](const types::BodyFilter& f) { return types::body_filter_variable_name(f); });
}

std::vector<std::string> HeaderFiltersResolver::variables_to_resolve() const { return header_filter_variables(filters_); }
std::vector<std::string> QueryParamFiltersResolver::variables_to_resolve() const {
  return query_param_filter_variables(filters_);
}
std::vector<std::string> BodyFiltersResolver::variables_to_resolve() const { return body_filter_variables(filters_); }

Result<void> HeaderFiltersResolver::resolve(std::vector<types::Credential> credentials) {
  return resolve_filters(filters_, credentials, types::header_filter_variable_ref,
                         "Couldn't find credential for header filter variable: ");
}

Result<void> QueryParamFiltersResolver::resolve(std::vector<types::Credential> credentials) {
  return resolve_filters(filters_, credentials, types::query_param_filter_variable_ref,
                         "Couldn't find credential for query param filter variable: ");
}

Result<void> BodyFiltersResolver::resolve(std::vector<types::Credential> credentials) {
  return resolve_filters(filters_, credentials, types::body_filter_variable_ref,
                         "Couldn't find credential for body filter variable: ");
}

}  // namespace korvel::credential_resolver
