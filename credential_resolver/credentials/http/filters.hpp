#pragma once
// The header, query-parameter and body filter lists of HTTP injection settings as VariableResolving
// holders: each filter names one credential, the first reference of its value, and every reference
// in that value gets the credential's value.

#include <string>
#include <vector>

#include "credential_resolver/credentials/variable_resolving.hpp"
#include "types/filter.hpp"

namespace korvel::credential_resolver {

class HeaderFiltersResolver : public VariableResolving {
 public:
  explicit HeaderFiltersResolver(std::vector<types::HeaderFilter>& filters) : filters_(filters) {}
  std::vector<std::string> variables_to_resolve() const override;
  [[nodiscard]] Result<void> resolve(std::vector<types::Credential> credentials) override;

 private:
  std::vector<types::HeaderFilter>& filters_;
};

class QueryParamFiltersResolver : public VariableResolving {
 public:
  explicit QueryParamFiltersResolver(std::vector<types::QueryParamFilter>& filters) : filters_(filters) {}
  std::vector<std::string> variables_to_resolve() const override;
  [[nodiscard]] Result<void> resolve(std::vector<types::Credential> credentials) override;

 private:
  std::vector<types::QueryParamFilter>& filters_;
};

class BodyFiltersResolver : public VariableResolving {
 public:
  explicit BodyFiltersResolver(std::vector<types::BodyFilter>& filters) : filters_(filters) {}
  std::vector<std::string> variables_to_resolve() const override;
  [[nodiscard]] Result<void> resolve(std::vector<types::Credential> credentials) override;

 private:
  std::vector<types::BodyFilter>& filters_;
};

std::vector<std::string> header_filter_variables(const std::vector<types::HeaderFilter>& filters);
std::vector<std::string> query_param_filter_variables(const std::vector<types::QueryParamFilter>& filters);
std::vector<std::string> body_filter_variables(const std::vector<types::BodyFilter>& filters);

}  // namespace korvel::credential_resolver
