#pragma once
// Credential variable references ($NAME inside texts), the injection filters that carry them, and
// the HTTP injection settings of a directive or a credential function.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error/error.hpp"
#include "support/json/reader.hpp"
#include "types/signature.hpp"

namespace korvel::types {

// --- variable references -------------------------------------------------------------------------

// Credential names with this prefix name edge-function outputs; they are never asked of the control plane.
inline constexpr std::string_view EDGE_FUNCTION_VARIABLE_PREFIX = "PROXY_";

// The name of the first reference in `text` (a view into it).
std::optional<std::string_view> extract_variable_name(std::string_view text);
// The names of all references, in order, repeats included.
std::vector<std::string> variable_names_in_text(std::string_view text);
// Every reference replaced by `value`, inserted unchanged. A text without references comes back as is.
std::string replace_variable_references(std::string text, std::string_view value);
// Only the references to `name` replaced.
std::string replace_named_variable(std::string text, std::string_view name, std::string_view value);
bool is_edge_function_variable(std::string_view name);

// --- filters --------------------------------------------------------------------------------------

enum class InjectAction { Replace, Delete };

// "replace" / "delete"
std::string_view inject_action_display(InjectAction a);
[[nodiscard]] Result<InjectAction> inject_action_from_str(std::string_view text);

struct HeaderFilter {
  std::string name;
  std::string value;
  InjectAction action = InjectAction::Replace;
  friend bool operator==(const HeaderFilter&, const HeaderFilter&) = default;
};

struct QueryParamFilter {
  std::string name;
  std::string value;
  InjectAction action = InjectAction::Replace;
  friend bool operator==(const QueryParamFilter&, const QueryParamFilter&) = default;
};

struct BodyFilterUnchecked {
  std::optional<std::string> value;
  InjectAction action = InjectAction::Replace;
  std::optional<std::string> path;
};

// A delete filter has a path; a replace filter has a value.
struct BodyFilter {
  std::optional<std::string> value;
  std::optional<std::string> path;
  InjectAction action = InjectAction::Replace;
  friend bool operator==(const BodyFilter&, const BodyFilter&) = default;
};

struct HttpContentType {
  enum class Kind { ApplicationJson, ApplicationFormUrlEncoded, Other };
  Kind kind = Kind::ApplicationJson;
  std::string other;  // the text of an Other content type
  friend bool operator==(const HttpContentType&, const HttpContentType&) = default;
};

// The filter whose value holds a credential variable; it points into the filter's list.
using FilterVariableRef = std::variant<HeaderFilter*, QueryParamFilter*, BodyFilter*>;

[[nodiscard]] Result<HeaderFilter> header_filter_try_from(std::map<std::string, std::string> map);
[[nodiscard]] Result<QueryParamFilter> query_param_filter_try_from(std::map<std::string, std::string> map);
[[nodiscard]] Result<BodyFilter> body_filter_try_from(BodyFilterUnchecked unchecked);
// The name mapped to the value, then "action" mapped to the action's text.
std::map<std::string, std::string> filter_into_string_map(const HeaderFilter& f);
std::map<std::string, std::string> filter_into_string_map(const QueryParamFilter& f);

// "" → "", "a.b" → "/a/b" (segments joined as they are).
std::string json_pointer_from_dotted_path(std::string_view path);
[[nodiscard]] Result<void> apply_body_filter_to_json(const BodyFilter& filter, nlohmann::json& body);
[[nodiscard]] Result<void> apply_body_filter_to_text(const BodyFilter& filter, std::string& body);

std::optional<FilterVariableRef> header_filter_variable_ref(HeaderFilter& f);
std::optional<FilterVariableRef> query_param_filter_variable_ref(QueryParamFilter& f);
std::optional<FilterVariableRef> body_filter_variable_ref(BodyFilter& f);
// The first variable of the designated filter's value; none when (against the designation's
// contract) it holds none.
std::optional<std::string> filter_variable_name(const FilterVariableRef& ref);
// Replaces every variable of the designated filter's value by `value`.
[[nodiscard]] Result<void> substitute_filter_variable(const FilterVariableRef& ref, std::string_view value);
std::optional<std::string> filter_value_variable_name(const HeaderFilter& f);
std::optional<std::string> filter_value_variable_name(const QueryParamFilter& f);
std::optional<std::string> body_filter_variable_name(const BodyFilter& f);

[[nodiscard]] json::Read<InjectAction> deserialize_inject_action(json::Deserializer& d);
[[nodiscard]] json::Read<HeaderFilter> deserialize_header_filter(json::Deserializer& d);
[[nodiscard]] json::Read<QueryParamFilter> deserialize_query_param_filter(json::Deserializer& d);
[[nodiscard]] json::Read<BodyFilter> deserialize_body_filter(json::Deserializer& d);
[[nodiscard]] json::Read<HttpContentType> deserialize_http_content_type(json::Deserializer& d);

// --- HTTP injection settings ----------------------------------------------------------------------

struct AgentProxyDirectiveFiltersInjectHTTP {
  std::vector<HeaderFilter> headers;
  std::vector<QueryParamFilter> query_parameters;
  std::optional<HttpContentType> content_type;
  std::vector<BodyFilter> body;
  std::map<std::string, std::string> match;
  std::optional<SignatureKind> signature;
  friend bool operator==(const AgentProxyDirectiveFiltersInjectHTTP&,
                         const AgentProxyDirectiveFiltersInjectHTTP&) = default;
};

[[nodiscard]] json::Read<AgentProxyDirectiveFiltersInjectHTTP> deserialize_inject_http(json::Deserializer& d);
AgentProxyDirectiveFiltersInjectHTTP clone_inject_http_filters(const AgentProxyDirectiveFiltersInjectHTTP& f);
// None when `match` limits the body filters to another path, or when there are none.
std::optional<std::vector<BodyFilter>> body_filters_for_path(const AgentProxyDirectiveFiltersInjectHTTP& f,
                                                             std::string_view path);

}  // namespace korvel::types
