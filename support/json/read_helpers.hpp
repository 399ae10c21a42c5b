#pragma once
// Readers for the common shapes: records, lists, text maps, enumerations, tagged and untagged
// variants. Each is written once against `Deserializer`, so text and buffered reads agree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/reader.hpp"

namespace korvel::json {

enum class Presence {
  Required,  // absent: "missing field `key`"; short array: "invalid length"
  Optional,  // absent key: none; short array: "invalid length"
  Defaulted  // absent key or short array: the default the caller set beforehand
};

struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
};

// A record in object form (declared keys, others skipped, duplicates refused, missing keys tested
// in declaration order) or array form (values in declaration order). `expected` is "struct Name"
// or "struct variant Name::Alt". `read_field` reads the value of field i; the caller presets
// defaults and treats null for optional fields.
Read<void> read_record(Deserializer& d, std::string_view expected, std::span<const Field> fields,
                       const std::function<Read<void>(std::size_t, Deserializer&)>& read_field);

// The record part of `read_record` for a map or seq already opened (struct variants).
Read<void> visit_record_map(MapAccess& m, std::span<const Field> fields,
                            const std::function<Read<void>(std::size_t, Deserializer&)>& read_field);
Read<void> visit_record_seq(SeqAccess& s, std::string_view expected, std::span<const Field> fields,
                            const std::function<Read<void>(std::size_t, Deserializer&)>& read_field);

// A JSON array ("a sequence"), each element read by `read_element` in order.
Read<void> read_seq(Deserializer& d, const ValueVisitor& read_element);

template <typename T, typename F>
Read<std::vector<T>> read_vec(Deserializer& d, F&& read_element) {
  std::vector<T> out;
  auto r = read_seq(d, [&](Deserializer& e) -> Read<void> {
    auto v = read_element(e);
    if (!v) return read_fail(std::move(v).error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!r) return read_fail(std::move(r).error());
  return out;
}

// A JSON object of strings ("a map"); of a key given twice the last value stays.
Read<std::map<std::string, std::string>> read_string_map(Deserializer& d);

// An enumeration without data: the index of the name in `names`.
Read<std::size_t> read_unit_enum(Deserializer& d, std::span<const std::string_view> names);

// An optional value: null gives none, anything else goes to `read`.
template <typename T, typename F>
Read<std::optional<T>> read_optional(Deserializer& d, F&& read) {
  auto n = d.null();
  if (!n) return read_fail(std::move(n).error());
  if (*n) return std::optional<T>();
  auto v = read(d);
  if (!v) return read_fail(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// Moves a value read into `target`, or passes its failure on: the body of most field readers.
template <typename T>
Read<void> assign(T& target, Read<T> value) {
  if (!value) return read_fail(std::move(value).error());
  target = std::move(*value);
  return {};
}

// A string ("a string"), and one that may be null.
Read<std::string> read_string(Deserializer& d);
Read<std::optional<std::string>> read_optional_string(Deserializer& d);

// A signed 64-bit integer: a float, a quoted number or a value above the range is refused.
Read<std::int64_t> read_i64(Deserializer& d);

// An internally tagged value: an object holding `tag` among its keys, or an array whose first
// element is the tag. Gives the variant's index and the rest (a map without the tag, or the
// elements after it). `expected` is "internally tagged enum Name".
struct Tagged {
  std::size_t index = 0;
  Content rest;
};
Read<Tagged> read_internally_tagged(Deserializer& d, std::string_view expected, std::string_view tag,
                                    std::span<const std::string_view> variants);

// The struct variant of an internally tagged value, from its rest.
Read<void> read_tagged_record(const Content& rest, std::string_view expected, std::span<const Field> fields,
                              const std::function<Read<void>(std::size_t, Deserializer&)>& read_field);

// An untagged choice: the value is buffered and each alternative tried in turn on it; the first
// that reads wins, the errors of the others are dropped.
Read<void> read_untagged(Deserializer& d, std::string_view name, std::span<const ValueVisitor> alternatives);

// Any JSON value (members sorted; of duplicate keys the last one wins).
Read<nlohmann::json> read_json_value(Deserializer& d);


}  // namespace korvel::json
