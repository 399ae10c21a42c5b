/*
 * Finds and replaces $NAME references in texts, and reads, checks and applies the filters whose
 * values carry them. The deserializers pass raw fields through the try_from functions, which
 * enforce the rules for a filter. The variable_ref functions then point at a filter holding a
 * reference, filter_variable_name gives the name to look up, and substitute_filter_variable writes
 * the value in place. The apply functions use a filter's value as it stands, so substitution has
 * to come first.
 */
#include "types/filter.hpp"

#include "support/json/read_helpers.hpp"
#include "types/word.hpp"

namespace korvel::types {

// --- variable references -------------------------------------------------------------------------

namespace {

// The offsets index the searched text and name is a view into it, so that text must stay
// unchanged. In "x$KEY" begin is 1, end is 5 and name is "KEY".
struct Reference {
  std::size_t begin;  // the dollar sign
  std::size_t end;    // after the name
  std::string_view name;
};

// A dollar sign with no name after it is passed over, so "$ $KEY" yields KEY. The returned end
// lies past the name, so callers that continue from there move forward.
std::optional<Reference> next_reference(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    std::size_t end = detail::word_run_end(text, i + 1);
    if (end > i + 1) return Reference{i, end, text.substr(i + 1, end - i - 1)};
  }
  return std::nullopt;
}

// Builds the result in a second string, since the views in each Reference need text unchanged.
// Inserted text is not searched again, so a value that itself contains $NAME stays as it is. With
// "x$A $B" and the value "1", copied goes 0, 3, 6 and the result is "x1 1".
template <typename Replace>
std::string replace_references(std::string text, Replace&& replacement) {
  auto first = next_reference(text, 0);
  if (!first) return text;
  std::string out;
  std::size_t copied = 0;
  for (auto ref = first; ref; ref = next_reference(text, ref->end)) {
    out.append(text, copied, ref->begin - copied);
    replacement(out, *ref, std::string_view(text).substr(ref->begin, ref->end - ref->begin));
    copied = ref->end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

std::optional<std::string_view> extract_variable_name(std::string_view text) {
  auto ref = next_reference(text, 0);
  if (!ref) return std::nullopt;
  return ref->name;
}

std::vector<std::string> variable_names_in_text(std::string_view text) {
  std::vector<std::string> out;
  for (auto ref = next_reference(text, 0); ref; ref = next_reference(text, ref->end)) out.emplace_back(ref->name);
  return out;
}

std::string replace_variable_references(std::string text, std::string_view value) {
  return replace_references(std::move(text),
                            [&](std::string& out, const Reference&, std::string_view) { out.append(value); });
}

// The name comes without the dollar sign and must equal the whole reference name, so replacing KEY
// leaves $KEY2 alone. Other references are written back with their dollar sign.
std::string replace_named_variable(std::string text, std::string_view name, std::string_view value) {
  return replace_references(std::move(text), [&](std::string& out, const Reference& ref, std::string_view whole) {
    out.append(ref.name == name ? value : whole);
  });
}

bool is_edge_function_variable(std::string_view name) { return name.starts_with(EDGE_FUNCTION_VARIABLE_PREFIX); }

// --- filters --------------------------------------------------------------------------------------

std::string_view inject_action_display(InjectAction a) { return a == InjectAction::Replace ? "replace" : "delete"; }

Result<InjectAction> inject_action_from_str(std::string_view text) {
  if (text == "replace") return InjectAction::Replace;
  if (text == "delete") return InjectAction::Delete;
  return fail("Invalid inject action: '" + std::string(text) + "'");
}

namespace {

// The field other than "action" supplies both parts: {"X-Key": "$KEY", "action": "replace"} gives
// the name X-Key and the value $KEY. "action" is therefore reserved and cannot name a header or
// parameter.
template <typename F>
Result<F> name_value_filter(std::map<std::string, std::string> map, std::string_view type) {
  // With exactly two fields, removing "action" leaves one entry, which the dereference of begin()
  // below relies on.
  if (map.size() != 2) return fail("Filter has the wrong number of fields, expected 2, found " + std::to_string(map.size()));
  auto it = map.find("action");
  if (it == map.end()) return fail(std::string(type) + " is missing 'action' field");
  auto action = inject_action_from_str(it->second);
  if (!action) return fail(std::move(action).error());
  // Erase only after the action text has been read, since that text lives in this entry.
  map.erase(it);
  auto& [name, value] = *map.begin();
  return F{name, std::move(value), *action};
}

}  // namespace

Result<HeaderFilter> header_filter_try_from(std::map<std::string, std::string> map) {
  return name_value_filter<HeaderFilter>(std::move(map), "HeaderFilter");
}

Result<QueryParamFilter> query_param_filter_try_from(std::map<std::string, std::string> map) {
  return name_value_filter<QueryParamFilter>(std::move(map), "QueryParamFilter");
}

// A replace filter without a path passes, as text bodies need none; apply_body_filter_to_json
// checks for the path itself. A delete filter may carry a value, which is kept.
Result<BodyFilter> body_filter_try_from(BodyFilterUnchecked u) {
  if (u.action == InjectAction::Delete && !u.path) return fail("BodyFilter requires a 'path' field to perform deletion");
  if (u.action == InjectAction::Replace && !u.value)
    return fail("BodyFilter requires a 'value' field to perform replacement");
  return BodyFilter{std::move(u.value), std::move(u.path), u.action};
}

std::map<std::string, std::string> filter_into_string_map(const HeaderFilter& f) {
  std::map<std::string, std::string> m;
  m[f.name] = f.value;
  m["action"] = std::string(inject_action_display(f.action));
  return m;
}

std::map<std::string, std::string> filter_into_string_map(const QueryParamFilter& f) {
  std::map<std::string, std::string> m;
  m[f.name] = f.value;
  m["action"] = std::string(inject_action_display(f.action));
  return m;
}

std::string json_pointer_from_dotted_path(std::string_view path) {
  // Empty must stay empty: "/" would select the member with an empty key, not the whole document.
  if (path.empty()) return "";
  std::string out = "/";
  for (char c : path) out.push_back(c == '.' ? '/' : c);
  return out;
}

namespace {

// RFC 6901: "~1" is "/", "~0" is "~".
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Both escapes are decoded in one pass, so a decoded "~" does not start another escape: "~01"
    // gives "~1", not "/". A tilde followed by anything else is kept.
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

std::optional<std::size_t> array_index(std::string_view token, std::size_t size) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    // At or below this limit v * 10 + 9 still fits in size_t, so the next line cannot wrap.
    if (v > (SIZE_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  if (v >= size) return std::nullopt;
  return v;
}

// Walks one token at a time and returns a pointer into doc, or nullptr when a step has no target;
// nothing is created on the way. For "/a/0" the tokens are "a", an object key, and "0", an index
// if that member is an array.
nlohmann::json* resolve_pointer(nlohmann::json& doc, std::string_view pointer) {
  nlohmann::json* cur = &doc;
  if (pointer.empty()) return cur;
  // A pointer that does not start with '/' is not valid and selects nothing.
  if (pointer[0] != '/') return nullptr;
  std::size_t at = 1;
  for (;;) {
    std::size_t slash = pointer.find('/', at);
    std::string token = unescape_token(pointer.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto index = array_index(token, cur->size());
      if (!index) return nullptr;
      cur = &(*cur)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    at = slash + 1;
  }
}

}  // namespace

// Splits the path at its last dot: "a.b.c" has the parent "a.b", resolved as "/a/b", and the key
// "c". Without a dot the parent is the body itself. Array positions work in the parent part, as in
// "items.0.name".
Result<void> apply_body_filter_to_json(const BodyFilter& filter, nlohmann::json& body) {
  if (!filter.path) return fail("Tried modifying a JSON body without a 'path' field in the body filter");
  if (filter.action == InjectAction::Replace && !filter.value) return fail("Body filter is missing its value field");
  std::string_view path = *filter.path;
  std::size_t dot = path.rfind('.');
  std::string_view parent_path = dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
  std::string key(dot == std::string_view::npos ? path : path.substr(dot + 1));
  nlohmann::json* parent = resolve_pointer(body, json_pointer_from_dotted_path(parent_path));
  // A missing or non-object parent counts as success and leaves the body alone.
  if (!parent || !parent->is_object()) return {};
  // Deleting an absent key does nothing, while replacing one adds it; the value is stored as a
  // JSON string.
  if (filter.action == InjectAction::Delete) {
    parent->erase(key);
  } else {
    (*parent)[key] = *filter.value;
  }
  return {};
}

// The filter's value takes the place of each reference in the body, whatever its name, and a path
// is ignored.
Result<void> apply_body_filter_to_text(const BodyFilter& filter, std::string& body) {
  if (filter.action == InjectAction::Delete)
    return fail("Unsupported action '" + std::string(inject_action_display(filter.action)) + "' for HTTP text body");
  if (!filter.value) return fail("Body filter is missing its value field");
  body = replace_variable_references(std::move(body), *filter.value);
  return {};
}

// The result holds a pointer to f, so f must outlive it and stay put: growing the vector that
// holds f can leave it dangling.
std::optional<FilterVariableRef> header_filter_variable_ref(HeaderFilter& f) {
  if (!extract_variable_name(f.value)) return std::nullopt;
  return FilterVariableRef(&f);
}

std::optional<FilterVariableRef> query_param_filter_variable_ref(QueryParamFilter& f) {
  if (!extract_variable_name(f.value)) return std::nullopt;
  return FilterVariableRef(&f);
}

std::optional<FilterVariableRef> body_filter_variable_ref(BodyFilter& f) {
  if (!f.value || !extract_variable_name(*f.value)) return std::nullopt;
  return FilterVariableRef(&f);
}

namespace {

// The indexes here and in name_value follow the order of types in FilterVariableRef and must
// change with it.
std::optional<std::string>* body_value(const FilterVariableRef& ref) {
  return ref.index() == 2 ? &std::get<2>(ref)->value : nullptr;
}

std::string* name_value(const FilterVariableRef& ref) {
  if (ref.index() == 0) return &std::get<0>(ref)->value;
  if (ref.index() == 1) return &std::get<1>(ref)->value;
  return nullptr;
}

}  // namespace

std::optional<std::string> filter_variable_name(const FilterVariableRef& ref) {
  std::optional<std::string_view> name;
  if (auto* v = name_value(ref)) {
    name = extract_variable_name(*v);
  } else if (auto* b = body_value(ref); b && *b) {
    name = extract_variable_name(**b);
  }
  if (!name) return std::nullopt;
  return std::string(*name);
}

// After "Bearer $KEY" becomes "Bearer abc", a second call fails because no reference is left. Each
// failure comes before the write, so the filter is then unchanged.
Result<void> substitute_filter_variable(const FilterVariableRef& ref, std::string_view value) {
  std::string* target = name_value(ref);
  if (!target) {
    auto* b = body_value(ref);
    if (!b || !*b) return fail("Body filter has no value to substitute a variable in");
    target = &**b;
  }
  if (!extract_variable_name(*target)) return fail("Filter value holds no variable to substitute");
  *target = replace_variable_references(std::move(*target), value);
  return {};
}

std::optional<std::string> filter_value_variable_name(const HeaderFilter& f) {
  auto n = extract_variable_name(f.value);
  return n ? std::optional<std::string>(*n) : std::nullopt;
}

std::optional<std::string> filter_value_variable_name(const QueryParamFilter& f) {
  auto n = extract_variable_name(f.value);
  return n ? std::optional<std::string>(*n) : std::nullopt;
}

std::optional<std::string> body_filter_variable_name(const BodyFilter& f) {
  if (!f.value) return std::nullopt;
  auto n = extract_variable_name(*f.value);
  return n ? std::optional<std::string>(*n) : std::nullopt;
}

// --- reading --------------------------------------------------------------------------------------

namespace {
// Order matters in both lists: the readers below turn index 0 into the first enumerator and the
// other index into the second.
constexpr std::string_view kActions[] = {"replace", "delete"};
constexpr std::string_view kKnownContentTypes[] = {"application/json", "application/x-www-form-urlencoded"};
}  // namespace

json::Read<InjectAction> deserialize_inject_action(json::Deserializer& d) {
  auto i = json::read_unit_enum(d, kActions);
  if (!i) return json::read_fail(std::move(i).error());
  return *i == 0 ? InjectAction::Replace : InjectAction::Delete;
}

json::Read<HeaderFilter> deserialize_header_filter(json::Deserializer& d) {
  auto m = json::read_string_map(d);
  if (!m) return json::read_fail(std::move(m).error());
  auto f = header_filter_try_from(std::move(*m));
  if (!f) return json::read_fail(f.error().message());
  return std::move(*f);
}

json::Read<QueryParamFilter> deserialize_query_param_filter(json::Deserializer& d) {
  auto m = json::read_string_map(d);
  if (!m) return json::read_fail(std::move(m).error());
  auto f = query_param_filter_try_from(std::move(*m));
  if (!f) return json::read_fail(f.error().message());
  return std::move(*f);
}

json::Read<BodyFilter> deserialize_body_filter(json::Deserializer& d) {
  // The rule linking action, value and path can be tested only once the record is complete, so the
  // fields first land in the unchecked struct.
  BodyFilterUnchecked u;
  auto r = json::read_record(d, "struct BodyFilterUnchecked",
                             {json::optional("value", u.value, json::read_optional_string),
                              json::required("action", u.action, deserialize_inject_action),
                              json::optional("path", u.path, json::read_optional_string)});
  if (!r) return json::read_fail(std::move(r).error());
  auto f = body_filter_try_from(std::move(u));
  if (!f) return json::read_fail(f.error().message());
  return std::move(*f);
}

json::Read<HttpContentType> deserialize_http_content_type(json::Deserializer& d) {
  HttpContentType out;
  // The second alternative reads a plain string, which the known names are too, so it has to stay
  // last.
  const json::ValueVisitor alternatives[] = {
      [&](json::Deserializer& v) -> json::Read<void> {
        auto i = json::read_unit_enum(v, kKnownContentTypes);
        if (!i) return json::read_fail(std::move(i).error());
        out.kind = *i == 0 ? HttpContentType::Kind::ApplicationJson : HttpContentType::Kind::ApplicationFormUrlEncoded;
        return {};
      },
      [&](json::Deserializer& v) -> json::Read<void> {
        auto s = v.string("a string");
        if (!s) return json::read_fail(std::move(s).error());
        out.kind = HttpContentType::Kind::Other;
        out.other = std::move(*s);
        return {};
      },
  };
  auto r = json::read_untagged(d, "HttpContentType", alternatives);
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

// --- HTTP injection settings ----------------------------------------------------------------------

json::Read<AgentProxyDirectiveFiltersInjectHTTP> deserialize_inject_http(json::Deserializer& d) {
  AgentProxyDirectiveFiltersInjectHTTP out;
  auto r = json::read_record(
      d, "struct AgentProxyDirectiveFiltersInjectHTTP",
      {json::defaulted("headers", out.headers, json::list_of(deserialize_header_filter)),
       json::defaulted("queryParameters", out.query_parameters,
                       json::list_of(deserialize_query_param_filter)),
       json::optional("contentType", out.content_type, json::nullable(deserialize_http_content_type)),
       json::defaulted("body", out.body, json::list_of(deserialize_body_filter)),
       json::defaulted("match", out.match, json::read_string_map),
       json::optional("signature", out.signature, json::nullable(deserialize_signature_kind))});
  if (!r) return json::read_fail(std::move(r).error());
  return out;
}

AgentProxyDirectiveFiltersInjectHTTP clone_inject_http_filters(const AgentProxyDirectiveFiltersInjectHTTP& f) {
  return f;  // every member is a value type: the copy shares nothing
}

// The limit applies only when match has the type "path" and also a value. The comparison is exact,
// so "/v1/token" excludes "/v1/token/". Without a value, or with another type, the path is not
// compared.
std::optional<std::vector<BodyFilter>> body_filters_for_path(const AgentProxyDirectiveFiltersInjectHTTP& f,
                                                             std::string_view path) {
  auto type = f.match.find("type");
  auto value = f.match.find("value");
  if (type != f.match.end() && type->second == "path" && value != f.match.end() && value->second != path)
    return std::nullopt;
  // A returned list is a copy and never empty.
  if (f.body.empty()) return std::nullopt;
  return f.body;
}

}  // namespace korvel::types
