#pragma once
// Readers for the common shapes: records, lists, text maps, enumerations, tagged and untagged
// variants. Each is written once against `Deserializer`, so text and buffered reads agree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json/reader.hpp"

namespace korvel::json {

enum class Presence {
  Required,  // absent: "missing field `key`"; short array: "invalid length"
  Optional,  // absent key: none; short array: "invalid length"
  Defaulted  // absent key or short array: the default the caller set beforehand
};

// One declared field of a record: its key, what its absence means, and the reader that puts its value
// where it belongs (most rows are bound to one member of the record the caller fills).
struct Row {
  std::string_view key;
  Presence presence = Presence::Required;
  std::function<Read<void>(Deserializer&)> read;
};

// A reader that moves what `read` gives (Read<T> from a Deserializer&) into `member`.
template <typename M, typename F>
std::function<Read<void>(Deserializer&)> into(M& member, F read) {
  return [&member, read = std::move(read)](Deserializer& d) -> Read<void> {
    auto v = read(d);
    if (!v) return read_fail(std::move(v).error());
    member = std::move(*v);
    return {};
  };
}

// The rows of a record, bound to `member`. `read` treats null itself where null is allowed.
template <typename M, typename F>
Row required(std::string_view key, M& member, F read) {
  return Row{key, Presence::Required, into(member, std::move(read))};
}
template <typename M, typename F>
Row optional(std::string_view key, M& member, F read) {
  return Row{key, Presence::Optional, into(member, std::move(read))};
}
template <typename M, typename F>
Row defaulted(std::string_view key, M& member, F read) {
  return Row{key, Presence::Defaulted, into(member, std::move(read))};
}
// Rows whose value fills more than one member, or depends on what was read before.
inline Row required(std::string_view key, std::function<Read<void>(Deserializer&)> read) {
  return Row{key, Presence::Required, std::move(read)};
}
inline Row optional(std::string_view key, std::function<Read<void>(Deserializer&)> read) {
  return Row{key, Presence::Optional, std::move(read)};
}

// A record in object form (declared keys, each read by its own row wherever it stands, others skipped,
// duplicates refused, missing keys tested in row order) or array form (values in row order). So the
// rows are listed in the record's declaration order: it decides the array form and which missing field
// is named first. `expected` is "struct Name" or "struct variant Name::Alt". The caller presets
// defaults.
[[nodiscard]] Read<void> read_record(Deserializer& d, std::string_view expected, std::span<const Row> rows);
[[nodiscard]]
inline Read<void> read_record(Deserializer& d, std::string_view expected, std::initializer_list<Row> rows) {
  return read_record(d, expected, std::span<const Row>(rows.begin(), rows.size()));
}

// The record part of `read_record` for a map or seq already opened (struct variants).
[[nodiscard]] Read<void> visit_record_map(MapAccess& m, std::span<const Row> rows);
[[nodiscard]] Read<void> visit_record_seq(SeqAccess& s, std::string_view expected, std::span<const Row> rows);
[[nodiscard]] inline Read<void> visit_record_map(MapAccess& m, std::initializer_list<Row> rows) {
  return visit_record_map(m, std::span<const Row>(rows.begin(), rows.size()));
}

// A JSON array ("a sequence"), each element read by `read_element` in order.
[[nodiscard]] Read<void> read_seq(Deserializer& d, const ValueVisitor& read_element);

template <typename T, typename F>
[[nodiscard]] Read<std::vector<T>> read_vec(Deserializer& d, F&& read_element) {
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

// A reader of T made into one of std::vector<T>, for a JSON array.
template <typename F>
auto list_of(F read) {
  using T = typename std::invoke_result_t<F&, Deserializer&>::value_type;
  return [read = std::move(read)](Deserializer& d) { return read_vec<T>(d, read); };
}

// A JSON object of strings ("a map"); of a key given twice the last value stays.
[[nodiscard]] Read<std::map<std::string, std::string>> read_string_map(Deserializer& d);

// An enumeration without data: the index of the name in `names`.
[[nodiscard]] Read<std::size_t> read_unit_enum(Deserializer& d, std::span<const std::string_view> names);

// An optional value: null gives none, anything else goes to `read`.
template <typename T, typename F>
[[nodiscard]] Read<std::optional<T>> read_optional(Deserializer& d, F&& read) {
  auto n = d.null();
  if (!n) return read_fail(std::move(n).error());
  if (*n) return std::optional<T>();
  auto v = read(d);
  if (!v) return read_fail(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

// Moves a value read into `target`, or passes its failure on: the body of most field readers.
template <typename T>
[[nodiscard]] Read<void> assign(T& target, Read<T> value) {
  if (!value) return read_fail(std::move(value).error());
  target = std::move(*value);
  return {};
}

// A reader of T made into one of std::optional<T>: null gives none.
template <typename F>
auto nullable(F read) {
  using T = typename std::invoke_result_t<F&, Deserializer&>::value_type;
  return [read = std::move(read)](Deserializer& d) { return read_optional<T>(d, read); };
}

// A string ("a string"), and one that may be null.
[[nodiscard]] Read<std::string> read_string(Deserializer& d);
[[nodiscard]] Read<std::optional<std::string>> read_optional_string(Deserializer& d);

// A boolean; integers of the unsigned types "u16" and "u64".
[[nodiscard]] Read<bool> read_bool(Deserializer& d);
[[nodiscard]] Read<std::uint16_t> read_u16(Deserializer& d);
[[nodiscard]] Read<std::uint64_t> read_u64(Deserializer& d);

// A signed 64-bit integer: a float, a quoted number or a value above the range is refused.
[[nodiscard]] Read<std::int64_t> read_i64(Deserializer& d);

// An internally tagged value: an object holding `tag` among its keys, or an array whose first
// element is the tag. Gives the variant's index and the rest (a map without the tag, or the
// elements after it). `expected` is "internally tagged enum Name".
struct Tagged {
  std::size_t index = 0;
  Content rest;
};
[[nodiscard]]
Read<Tagged> read_internally_tagged(Deserializer& d, std::string_view expected, std::string_view tag,
                                    std::span<const std::string_view> variants);

// The struct variant of an internally tagged value, from its rest.
[[nodiscard]] Read<void> read_tagged_record(const Content& rest, std::string_view expected, std::span<const Row> rows);
[[nodiscard]]
inline Read<void> read_tagged_record(const Content& rest, std::string_view expected, std::initializer_list<Row> rows) {
  return read_tagged_record(rest, expected, std::span<const Row>(rows.begin(), rows.size()));
}

// An untagged choice: the value is buffered and each alternative tried in turn on it; the first
// that reads wins, the errors of the others are dropped.
[[nodiscard]]
Read<void> read_untagged(Deserializer& d, std::string_view name, std::span<const ValueVisitor> alternatives);

// Any JSON value (members sorted; of duplicate keys the last one wins).
[[nodiscard]] Read<nlohmann::json> read_json_value(Deserializer& d);

}  // namespace korvel::json
