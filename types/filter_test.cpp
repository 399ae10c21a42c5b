/*
 * Exercises three layers: finding and replacing $NAME references in text, reading filters from
 * JSON, and applying filters to bodies or matching them to a request path. Reading tests are
 * tables of JSON input and expected text. The read and read_buffered helpers turn a result, or its
 * error, into one string through a show function, so a row can expect either outcome. read works
 * straight from the text, while read_buffered parses the text into a content tree first and then
 * runs the same reader on it. The later tests build filters by hand and check the text, the JSON
 * or the filter value that was changed in place.
 */
#include "types/filter.hpp"

#include <gtest/gtest.h>

#include "support/json/read_helpers.hpp"
#include "support/json/writer.hpp"

namespace korvel::types {
namespace {

// --- variable references -------------------------------------------------------------------------

TEST(VariableReferences, Names) {
  // A name is the run of letters, digits and underscores after a dollar sign, and letters outside
  // ASCII count too. Any other character ends it, so "$AB.c" gives AB. A dollar with no name
  // behind it is passed over: in "$$X" the first one is skipped and the second starts X. Repeated
  // names are kept in text order, as in A, B, A.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Bearer $TOKEN", {"TOKEN"}},
      {"$A then $B then $A", {"A", "B", "A"}},
      {"$A_B", {"A_B"}},
      {"$AB.c", {"AB"}},
      {"$1", {"1"}},
      {"$\xC3\xA9", {"\xC3\xA9"}},
      {"x$Y", {"Y"}},
      {"$$X", {"X"}},
      {"end$", {}},
      {"$ x", {}},
      {"plain", {}},
      {"$A.$B", {"A", "B"}},
      {"$A-$B", {"A", "B"}},
      {"$USERNAME:$CREDENTIAL", {"USERNAME", "CREDENTIAL"}},
  };
  for (const auto& [text, names] : cases) {
    EXPECT_EQ(variable_names_in_text(text), names) << text;
    // The single-name lookup has to agree with the list: the first entry, or no value where the
    // list is empty.
    auto first = extract_variable_name(text);
    if (names.empty()) {
      EXPECT_FALSE(first.has_value()) << text;
    } else {
      EXPECT_EQ(first, names[0]) << text;
    }
  }
}

TEST(VariableReferences, Replacing) {
  EXPECT_EQ(replace_variable_references("Bearer $TOKEN", "v"), "Bearer v");
  // Just the reference "$X" is replaced, so the dollar in front of it stays in the output.
  EXPECT_EQ(replace_variable_references("$$X", "v"), "$v");
  EXPECT_EQ(replace_variable_references("$A $B", "v"), "v v");
  EXPECT_EQ(replace_named_variable("$A $B", "A", "v"), "v $B");
  // A name is matched whole. Replacing A leaves "$AB" alone, although it begins with the same
  // characters.
  EXPECT_EQ(replace_named_variable("$AB $A", "A", "v"), "$AB v");
  // The new value goes in literally. Dollar sequences such as "$$a" or "$1" are neither expanded
  // as replacement patterns nor scanned again as variables.
  EXPECT_EQ(replace_variable_references("a=$U&b=$C", "$$a"), "a=$$a&b=$$a");
  EXPECT_EQ(replace_named_variable("$A", "A", "$1 $-"), "$1 $-");
  EXPECT_EQ(replace_variable_references("end$", "v"), "end$");
  EXPECT_EQ(replace_variable_references("", "v"), "");
}

// The prefix test is case-sensitive and anchored at the start. The bare prefix "PROXY_" already
// counts, but without its underscore it does not.
TEST(VariableReferences, EdgeFunctionPrefix) {
  EXPECT_TRUE(is_edge_function_variable("PROXY_TOKEN"));
  EXPECT_TRUE(is_edge_function_variable("PROXY_"));
  EXPECT_FALSE(is_edge_function_variable("PROXY"));
  EXPECT_FALSE(is_edge_function_variable("Proxy_TOKEN"));
  EXPECT_FALSE(is_edge_function_variable("MY_PROXY_TOKEN"));
}

// --- filters --------------------------------------------------------------------------------------

template <typename T, typename F>
std::string read(std::string_view text, F&& reader, std::string (*show)(const T&)) {
  // Reads directly from the text, so an error found while parsing can carry a line and column,
  // which the expected strings include.
  auto r = json::from_text<T>(text, reader);
  return r ? show(*r) : r.error().text();
}

// Runs the reader on an already parsed tree. Some outcomes differ from direct reading: an empty
// object can pass for null in an enumeration, and a length error has no position. A reader used
// both ways needs both helpers to cover it.
template <typename T, typename F>
std::string read_buffered(std::string_view text, F&& reader, std::string (*show)(const T&)) {
  auto c = json::parse_content(text);
  if (!c) return c.error().text();
  json::ContentDeserializer d(*c, json::Deserializer::Mode::Owned);
  auto r = reader(d);
  return r ? show(*r) : r.error().text();
}

std::string show_header(const HeaderFilter& f) {
  return std::string(inject_action_display(f.action)) + " " + f.name + "=" + f.value;
}
std::string show_query(const QueryParamFilter& f) {
  return std::string(inject_action_display(f.action)) + " " + f.name + "=" + f.value;
}
// A dash marks an absent optional, which keeps a missing path ("path=-") apart from an empty one
// ("path=").
std::string show_body(const BodyFilter& f) {
  return std::string(inject_action_display(f.action)) + " value=" + f.value.value_or("-") + " path=" + f.path.value_or("-");
}
std::string show_content_type(const HttpContentType& c) {
  switch (c.kind) {
    case HttpContentType::Kind::ApplicationJson: return "ApplicationJson";
    case HttpContentType::Kind::ApplicationFormUrlEncoded: return "ApplicationFormUrlEncoded";
    // Other prints the text it kept, so the table can check that an unrecognised type survives
    // unchanged.
    default: return "Other(" + c.other + ")";
  }
}

TEST(HeaderFilter, Reading) {
  // The number of fields is checked before the action is looked up, so a lone "Authorization"
  // reports one field found and not a missing action. A repeated key counts once and its last
  // value wins: "action" given as delete and then replace, plus "a", makes two fields with action
  // replace. For a value of the wrong type the column is that of its last character: null occupies
  // columns 28 to 31, hence 31.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action": "replace", "Authorization": "Bearer $CREDENTIAL"})", "replace Authorization=Bearer $CREDENTIAL"},
      {R"({"action": "delete", "Authorization": ""})", "delete Authorization="},
      {R"({"Authorization": "x"})", "Filter has the wrong number of fields, expected 2, found 1"},
      {R"({"a": "1", "b": "2", "action": "delete"})", "Filter has the wrong number of fields, expected 2, found 3"},
      {R"({})", "Filter has the wrong number of fields, expected 2, found 0"},
      {R"({"a": "1", "b": "2"})", "HeaderFilter is missing 'action' field"},
      {R"({"Action": "replace", "a": "1"})", "HeaderFilter is missing 'action' field"},
      {R"({"action": "Replace", "a": "1"})", "Invalid inject action: 'Replace'"},
      {R"({"action": "replace", "a": null})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"action": "replace", "a": 5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"action": "delete", "action": "replace", "a": "1"})", "replace a=1"},
      {R"({"action": "replace", "": "v"})", "replace =v"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(read<HeaderFilter>(text, deserialize_header_filter, show_header), expected) << text;
  // Two fields pass the count check, and the missing action is then reported under the query
  // filter's own type name.
  EXPECT_EQ(read<QueryParamFilter>(R"({"a": "1", "b": "2"})", deserialize_query_param_filter, show_query),
            "QueryParamFilter is missing 'action' field");
  // Reading keeps "$X" as plain text; substitution is a separate, later step.
  EXPECT_EQ(read<QueryParamFilter>(R"({"action": "delete", "q": "$X"})", deserialize_query_param_filter, show_query),
            "delete q=$X");
}

TEST(HeaderFilter, IntoStringMap) {
  EXPECT_EQ(filter_into_string_map(HeaderFilter{"a", "1", InjectAction::Delete}),
            (std::map<std::string, std::string>{{"a", "1"}, {"action", "delete"}}));
  // The filter name and the key "action" share one map. A filter that is itself named "action"
  // loses its value to the real action and leaves a single entry, which the reader would then
  // refuse because it expects two.
  EXPECT_EQ(filter_into_string_map(QueryParamFilter{"action", "1", InjectAction::Replace}),
            (std::map<std::string, std::string>{{"action", "replace"}}));
}

// Action text is compared exactly. A leading space is enough to refuse it, and the message quotes
// the text untrimmed.
TEST(InjectAction, FromText) {
  EXPECT_EQ(inject_action_from_str("delete").value(), InjectAction::Delete);
  EXPECT_EQ(inject_action_from_str(" delete").error().message(), "Invalid inject action: ' delete'");
}

TEST(BodyFilter, Reading) {
  // Deletion needs a path and replacement needs a value; the other field is optional. An empty
  // path satisfies deletion because presence is what counts, while null counts as absent. Unknown
  // fields such as "other" are skipped. The array form takes value, action and path in that order
  // and must have all three, so ["x", "replace"] fails with length 2.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action": "replace", "path": "data.LOGIN_NAME", "value": "$USERNAME"})",
       "replace value=$USERNAME path=data.LOGIN_NAME"},
      {R"({"action": "delete"})", "BodyFilter requires a 'path' field to perform deletion"},
      {R"({"action": "replace", "path": "a.b"})", "BodyFilter requires a 'value' field to perform replacement"},
      {R"({"value": "x", "path": "a"})", "missing field `action` at line 1 column 27"},
      {R"({"action": "replace", "value": "x", "path": null})", "replace value=x path=-"},
      {R"({"action": "delete", "path": "", "value": "v", "other": [1]})", "delete value=v path="},
      {R"({"action": {"delete": null}, "path": "p"})", "delete value=- path=p"},
      {R"({"action": "Delete", "path": "p"})",
       "unknown variant `Delete`, expected `replace` or `delete` at line 1 column 19"},
      {R"(["x", "replace", "p"])", "replace value=x path=p"},
      {R"(["x", "replace"])", "invalid length 2, expected struct BodyFilterUnchecked with 3 elements at line 1 column 16"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(read<BodyFilter>(text, deserialize_body_filter, show_body), expected) << text;
  // Only a buffered value takes an empty object for the null of an enumeration.
  EXPECT_EQ(read<BodyFilter>(R"({"action": {"delete": {}}, "path": "p"})", deserialize_body_filter, show_body),
            "invalid type: map, expected unit at line 1 column 22");
  EXPECT_EQ(read_buffered<BodyFilter>(R"({"action": {"delete": {}}, "path": "p"})", deserialize_body_filter, show_body),
            "delete value=- path=p");
}

TEST(HttpContentType, Reading) {
  // The two known types are matched on the whole string and with case, so "application/json;
  // charset=utf-8" becomes Other. An object with a null inside is accepted for a known name, but
  // Other can be given just as a string. Input that fits no form gets one general message instead
  // of the reason each form failed.
  const std::pair<const char*, const char*> cases[] = {
      {R"("application/json")", "ApplicationJson"},
      {R"({"application/json": null})", "ApplicationJson"},
      {R"("application/x-www-form-urlencoded")", "ApplicationFormUrlEncoded"},
      {R"("text/plain")", "Other(text/plain)"},
      {R"("Application/JSON")", "Other(Application/JSON)"},
      {R"("application/json; charset=utf-8")", "Other(application/json; charset=utf-8)"},
      {"5", "data did not match any variant of untagged enum HttpContentType"},
      {"true", "data did not match any variant of untagged enum HttpContentType"},
      {"[]", "data did not match any variant of untagged enum HttpContentType"},
      {R"({"text/plain": null})", "data did not match any variant of untagged enum HttpContentType"},
      {R"({"application/json": {}})", "data did not match any variant of untagged enum HttpContentType"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(read<HttpContentType>(text, deserialize_http_content_type, show_content_type), expected) << text;
}

// Takes the path first, although the braces of BodyFilter list value, path and action. Passing no
// path builds the kind of filter used on text bodies.
BodyFilter replace(std::optional<std::string> path, std::string value) {
  return BodyFilter{std::move(value), std::move(path), InjectAction::Replace};
}
BodyFilter remove(std::string path) { return BodyFilter{std::nullopt, std::move(path), InjectAction::Delete}; }

// The filter edits doc in place, so success is shown by serialising doc again. nlohmann::json
// sorts object keys, and the expected strings follow that order rather than the order of the
// input.
std::string apply_json(const BodyFilter& f, const char* body) {
  auto doc = nlohmann::json::parse(body);
  auto r = apply_body_filter_to_json(f, doc);
  return r ? json::write_compact(doc) : r.error().message();
}

TEST(BodyFilter, ApplyToJson) {
  EXPECT_EQ(apply_json(replace("data.LOGIN_NAME", "x"), R"({"data": {"LOGIN_NAME": "y", "z": 1}})"),
            R"({"data":{"LOGIN_NAME":"x","z":1}})");
  // A missing parent is not created and is not an error: without "data" there is nowhere to put
  // LOGIN_NAME, and the document stays as it was.
  EXPECT_EQ(apply_json(replace("data.LOGIN_NAME", "x"), R"({"z": 1})"), R"({"z":1})");
  EXPECT_EQ(apply_json(replace("data.LOGIN_NAME", "x"), R"({"data": [1]})"), R"({"data":[1]})");
  // A missing last key is added when its parent is an object. Under an array, as in the next case,
  // nothing happens.
  EXPECT_EQ(apply_json(replace("z", "x"), R"({"a": 1})"), R"({"a":1,"z":"x"})");
  EXPECT_EQ(apply_json(replace("z", "x"), R"([1])"), R"([1])");
  // A segment can index an array if it is a plain decimal number. "00" and "+0" are refused as
  // indexes and 1 is out of range here, so those cases leave the document unchanged.
  EXPECT_EQ(apply_json(replace("items.0.name", "x"), R"({"items": [{"name": 1}]})"), R"({"items":[{"name":"x"}]})");
  EXPECT_EQ(apply_json(replace("items.00.name", "x"), R"({"items": [{"name": 1}]})"), R"({"items":[{"name":1}]})");
  EXPECT_EQ(apply_json(replace("items.+0.name", "x"), R"({"items": [{"name": 1}]})"), R"({"items":[{"name":1}]})");
  EXPECT_EQ(apply_json(replace("items.1.name", "x"), R"({"items": [{"name": 1}]})"), R"({"items":[{"name":1}]})");
  // A trailing dot gives an empty last segment, which is a valid key. The empty path likewise
  // means the key "" at the root.
  EXPECT_EQ(apply_json(replace("a.", "x"), R"({"a": {}})"), R"({"a":{"":"x"}})");
  EXPECT_EQ(apply_json(replace("", "x"), R"({"a": 1})"), R"({"":"x","a":1})");
  // The new value is stored as a JSON string whatever was there before: "42" replaces a whole
  // object and does not become a number.
  EXPECT_EQ(apply_json(replace("a", "42"), R"({"a": {"b": 1}})"), R"({"a":"42"})");
  EXPECT_EQ(apply_json(replace("a", "true"), R"({"a": 5})"), R"({"a":"true"})");
  // The parent path follows JSON Pointer rules, where "~1" means a slash inside a key. An
  // unescaped slash separates segments just as a dot does, so "a/b.c" reaches c inside b inside a.
  EXPECT_EQ(apply_json(replace("a~1b.c", "x"), R"({"a/b": {}})"), R"({"a/b":{"c":"x"}})");
  EXPECT_EQ(apply_json(replace("a/b.c", "x"), R"({"a": {"b": {}}})"), R"({"a":{"b":{"c":"x"}}})");
  // Removing a key that does not exist succeeds and changes nothing.
  EXPECT_EQ(apply_json(remove("a.b"), R"({"a": {"c": 1}})"), R"({"a":{"c":1}})");
  EXPECT_EQ(apply_json(remove("a"), R"({"a": 1, "b": 2})"), R"({"b":2})");
  // On a JSON body a missing path is an error, unlike a path that leads nowhere.
  EXPECT_EQ(apply_json(replace(std::nullopt, "x"), R"({})"),
            "Tried modifying a JSON body without a 'path' field in the body filter");
  EXPECT_EQ(apply_json(BodyFilter{std::nullopt, "a", InjectAction::Replace}, R"({})"),
            "Body filter is missing its value field");
}

TEST(BodyFilter, ApplyToText) {
  std::string body = "a=$USERNAME&b=$CREDENTIAL";
  // On a text body the filter's value replaces every variable reference, whatever its name, so
  // both $USERNAME and $CREDENTIAL become x.
  ASSERT_TRUE(apply_body_filter_to_text(replace(std::nullopt, "x"), body));
  EXPECT_EQ(body, "a=x&b=x");
  // The references are gone after the first run. A second filter finds nothing to replace and
  // still succeeds.
  ASSERT_TRUE(apply_body_filter_to_text(replace(std::nullopt, "y"), body));
  EXPECT_EQ(body, "a=x&b=x");
  // Text has no paths to delete by, so the action is refused and the body keeps its content.
  auto r = apply_body_filter_to_text(remove("a"), body);
  EXPECT_EQ(r.error().message(), "Unsupported action 'delete' for HTTP text body");
  EXPECT_EQ(body, "a=x&b=x");
  EXPECT_EQ(apply_body_filter_to_text(BodyFilter{std::nullopt, "a", InjectAction::Replace}, body).error().message(),
            "Body filter is missing its value field");
}

TEST(FilterVariables, DesignateAndSubstitute) {
  HeaderFilter h{"Authorization", "Bearer $CREDENTIAL", InjectAction::Replace};
  // The designation refers to h itself and not to a copy. Substituting through it changes h.value,
  // so h has to outlive it.
  auto ref = header_filter_variable_ref(h);
  ASSERT_TRUE(ref);
  EXPECT_EQ(filter_variable_name(*ref), "CREDENTIAL");
  ASSERT_TRUE(substitute_filter_variable(*ref, "tok"));
  EXPECT_EQ(h.value, "Bearer tok");

  // With two variables the reported name is the first one, but substitution fills both with the
  // same value and gives "x:x".
  QueryParamFilter q{"q", "$USERNAME:$CREDENTIAL", InjectAction::Delete};
  EXPECT_EQ(filter_value_variable_name(q), "USERNAME");
  auto qref = query_param_filter_variable_ref(q);
  ASSERT_TRUE(qref);
  ASSERT_TRUE(substitute_filter_variable(*qref, "x"));
  EXPECT_EQ(q.value, "x:x");

  // A designation is handed out only for a value that contains a variable.
  HeaderFilter plain{"a", "no variable", InjectAction::Replace};
  EXPECT_FALSE(header_filter_variable_ref(plain));
  EXPECT_EQ(filter_value_variable_name(plain), std::nullopt);
  // Against the designation's contract: reported, not fatal.
  FilterVariableRef bad(&plain);
  EXPECT_EQ(filter_variable_name(bad), std::nullopt);
  EXPECT_FALSE(substitute_filter_variable(bad, "x"));
  EXPECT_EQ(plain.value, "no variable");

  // A body filter may have no value at all, and that counts as having no variable rather than as
  // an error.
  BodyFilter without_value{std::nullopt, "a", InjectAction::Delete};
  EXPECT_FALSE(body_filter_variable_ref(without_value));
  EXPECT_EQ(body_filter_variable_name(without_value), std::nullopt);
  BodyFilter with_value{"$U", "a", InjectAction::Replace};
  auto bref = body_filter_variable_ref(with_value);
  ASSERT_TRUE(bref);
  EXPECT_EQ(filter_variable_name(*bref), "U");
  ASSERT_TRUE(substitute_filter_variable(*bref, "u"));
  EXPECT_EQ(with_value.value, "u");
}

// --- HTTP injection settings ----------------------------------------------------------------------

std::string show_inject(const AgentProxyDirectiveFiltersInjectHTTP& f) {
  // Lists are reduced to their sizes and the signature to yes or a dash, while match entries are
  // printed in full so a test can see which duplicate won.
  std::string out = "headers=" + std::to_string(f.headers.size()) + " query=" + std::to_string(f.query_parameters.size()) +
                    " body=" + std::to_string(f.body.size()) + " match=" + std::to_string(f.match.size()) +
                    " content=" + (f.content_type ? show_content_type(*f.content_type) : "-") +
                    " signature=" + (f.signature ? "yes" : "-");
  for (const auto& [k, v] : f.match) out += " " + k + ":" + v;
  return out;
}

std::string inject(std::string_view text) {
  return read<AgentProxyDirectiveFiltersInjectHTTP>(text, deserialize_inject_http, show_inject);
}
std::string inject_buffered(std::string_view text) {
  return read_buffered<AgentProxyDirectiveFiltersInjectHTTP>(text, deserialize_inject_http, show_inject);
}

TEST(InjectHttp, Reading) {
  const std::string empty = "headers=0 query=0 body=0 match=0 content=- signature=-";
  // Left-out fields take their defaults. Null is accepted for contentType and signature but
  // refused for the lists and the map. A null contentType still counts as seen, so a second one is
  // a duplicate, reported at column 33 where the repeated key ends. In array form the nulls in
  // third and sixth place fall on the two nullable fields. The length in the message is the index
  // of the first element that cannot be left out: 2 for an empty array, since the first two may be
  // absent.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", empty},
      {R"({"headers":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"queryParameters":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"body":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"headers":[]})", empty},
      {R"({"contentType":null})", empty},
      {R"({"contentType":null,"contentType":"a/b"})", "duplicate field `contentType` at line 1 column 33"},
      {R"({"signature":null})", empty},
      {R"({"match":{"a":"1","a":"2"}})", "headers=0 query=0 body=0 match=1 content=- signature=- a:2"},
      {R"({"match":null})", "invalid type: null, expected a map at line 1 column 13"},
      {R"({"match":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"Headers":null,"x":{"y":[{}]}})", empty},
      {R"([])", "invalid length 2, expected struct AgentProxyDirectiveFiltersInjectHTTP with 6 elements at line 1 column 2"},
      {R"([[],[],null,[],{}])",
       "invalid length 5, expected struct AgentProxyDirectiveFiltersInjectHTTP with 6 elements at line 1 column 18"},
      {R"([[],[],null,[],{},null])", empty},
      {R"([[],[],null,[],{},null,1])", "trailing characters at line 1 column 24"},
      {R"([[],[],null,[],{},null,])", "trailing comma at line 1 column 24"},
      {"null", "invalid type: null, expected struct AgentProxyDirectiveFiltersInjectHTTP at line 1 column 4"},
      {R"({"headers":[{"action":"replace","a":"$X"}],"body":[{"action":"delete","path":"p"}],"contentType":"text/plain"})",
       "headers=1 query=0 body=1 match=0 content=Other(text/plain) signature=-"},
      // a validation error carries the position where the reader stopped after the element
      {R"({"headers":[{"a":"1"},{}]})", "Filter has the wrong number of fields, expected 2, found 1 at line 1 column 22"},
      {R"({"headers":[{"a":"1"}  ]})", "Filter has the wrong number of fields, expected 2, found 1 at line 1 column 24"},
      {R"({"headers":[{"a":"1"} , {}]})", "Filter has the wrong number of fields, expected 2, found 1 at line 1 column 24"},
      {R"({"contentType":5 })", "data did not match any variant of untagged enum HttpContentType at line 1 column 18"},
  };
  // Filter validation errors gain a position once the filter is nested. It is the last character
  // consumed after the element: in the three spacing cases these are the comma at column 22, the
  // closing bracket at 24 and the blank after the comma at 24.
  for (const auto& [text, expected] : cases) EXPECT_EQ(inject(text), expected) << text;
  // A buffered array is already complete, so its full length of 7 can be reported. Direct reading
  // stops at the seventh element and reports trailing characters.
  EXPECT_EQ(inject_buffered(R"([[],[],null,[],{},null,1])"), "invalid length 7, expected 6 elements in sequence");
  EXPECT_EQ(inject_buffered(R"([[],[],null,[],{},null])"), empty);
}

TEST(InjectHttp, BodyFiltersForPath) {
  AgentProxyDirectiveFiltersInjectHTTP f;
  f.body.push_back(BodyFilter{"$X", "a", InjectAction::Replace});
  f.match = {{"type", "path"}, {"value", "/a"}};
  // A path condition compares the whole path with case, so "/A" does not match "/a".
  EXPECT_FALSE(body_filters_for_path(f, "/b"));
  EXPECT_FALSE(body_filters_for_path(f, "/A"));
  EXPECT_EQ(body_filters_for_path(f, "/a"), f.body);
  // The condition restricts the filters only if its type is "path" and it has a value. With
  // another type, no value or no condition, the filters apply to any path.
  f.match = {{"type", "header"}, {"value", "/a"}};
  EXPECT_EQ(body_filters_for_path(f, "/b"), f.body);
  f.match = {{"type", "path"}};
  EXPECT_EQ(body_filters_for_path(f, "/b"), f.body);
  f.match.clear();
  EXPECT_EQ(body_filters_for_path(f, "/b"), f.body);
  // Without body filters the result is empty even where the path would be accepted, so callers
  // need not test for an empty list.
  f.body.clear();
  EXPECT_FALSE(body_filters_for_path(f, "/b"));
}

// Changes are made on both sides in turn, so sharing in either direction would show up.
TEST(InjectHttp, CloneSharesNothing) {
  AgentProxyDirectiveFiltersInjectHTTP f;
  f.headers.push_back(HeaderFilter{"a", "$X", InjectAction::Replace});
  auto copy = clone_inject_http_filters(f);
  f.headers[0].value = "changed";
  EXPECT_EQ(copy.headers[0].value, "$X");
  copy.headers[0].value = "other";
  EXPECT_EQ(f.headers[0].value, "changed");
}

}  // namespace
}  // namespace korvel::types
