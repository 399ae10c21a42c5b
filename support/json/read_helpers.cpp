#include "support/json/read_helpers.hpp"

#include <vector>

namespace korvel::json {

Read<void> visit_record_map(MapAccess& m, std::span<const Row> rows) {
  std::vector<bool> seen(rows.size(), false);
  for (;;) {
    auto key = m.next_key();
    if (!key) return read_fail(std::move(key).error());
    if (!*key) break;
    std::size_t index = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].key == **key) {
        index = i;
        break;
      }
    }
    if (index < rows.size() && seen[index]) return read_fail(duplicate_field(rows[index].key));
    auto v = m.value();
    if (!v) return read_fail(std::move(v).error());
    if (index == rows.size()) {
      if (auto r = (*v)->ignore(); !r) return r;
      continue;
    }
    seen[index] = true;
    if (auto r = rows[index].read(**v); !r) return r;
  }
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!seen[i] && rows[i].presence == Presence::Required) return read_fail(missing_field(rows[i].key));
  return {};
}

Read<void> visit_record_seq(SeqAccess& s, std::string_view expected, std::span<const Row> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto more = s.next();
    if (!more) return read_fail(std::move(more).error());
    if (!*more) {
      if (rows[i].presence == Presence::Defaulted) continue;
      return read_fail(invalid_length(i, with_elements(expected, rows.size())));
    }
    if (auto r = rows[i].read(s.element()); !r) return r;
  }
  return {};
}

Read<void> read_record(Deserializer& d, std::string_view expected, std::span<const Row> rows) {
  return d.compound(
      expected, [&](SeqAccess& s) { return visit_record_seq(s, expected, rows); },
      [&](MapAccess& m) { return visit_record_map(m, rows); });
}

Read<void> read_seq(Deserializer& d, const ValueVisitor& read_element) {
  return d.seq("a sequence", [&](SeqAccess& s) -> Read<void> {
    for (;;) {
      auto more = s.next();
      if (!more) return read_fail(std::move(more).error());
      if (!*more) return {};
      if (auto r = read_element(s.element()); !r) return r;
    }
  });
}

Read<std::map<std::string, std::string>> read_string_map(Deserializer& d) {
  std::map<std::string, std::string> out;
  auto r = d.map("a map", [&](MapAccess& m) -> Read<void> {
    for (;;) {
      auto key = m.next_key();
      if (!key) return read_fail(std::move(key).error());
      if (!*key) return {};
      auto v = m.value();
      if (!v) return read_fail(std::move(v).error());
      auto s = (*v)->string("a string");
      if (!s) return read_fail(std::move(s).error());
      out[std::move(**key)] = std::move(*s);
    }
  });
  if (!r) return read_fail(std::move(r).error());
  return out;
}

Read<std::string> read_string(Deserializer& d) { return d.string("a string"); }

Read<std::optional<std::string>> read_optional_string(Deserializer& d) {
  return read_optional<std::string>(d, read_string);
}

Read<bool> read_bool(Deserializer& d) { return d.boolean(); }

Read<std::uint16_t> read_u16(Deserializer& d) {
  auto n = d.unsigned_int("u16", 65535);
  if (!n) return read_fail(std::move(n).error());
  return static_cast<std::uint16_t>(*n);
}

Read<std::uint64_t> read_u64(Deserializer& d) { return d.unsigned_int("u64", UINT64_MAX); }

Read<std::int64_t> read_i64(Deserializer& d) {
  auto c = d.content();
  if (!c) return read_fail(std::move(c).error());
  switch (c->kind) {
    case Content::Kind::I64: return c->i64;
    case Content::Kind::U64:
      if (c->u64 > static_cast<std::uint64_t>(INT64_MAX)) {
        return read_fail(invalid_value(describe_unsigned(c->u64), "i64"));
      }
      return static_cast<std::int64_t>(c->u64);
    default: return read_fail(invalid_type(c->unexpected(), "i64"));
  }
}

Read<std::size_t> read_unit_enum(Deserializer& d, std::span<const std::string_view> names) {
  std::size_t out = 0;
  auto r = d.enumeration(names, [&](std::size_t index, VariantAccess& v) -> Read<void> {
    out = index;
    return v.unit();
  });
  if (!r) return read_fail(std::move(r).error());
  return out;
}

Read<Tagged> read_internally_tagged(Deserializer& d, std::string_view expected, std::string_view tag,
                                    std::span<const std::string_view> variants) {
  std::optional<std::size_t> index;
  Content rest;
  auto r = d.compound(
      expected,
      [&](SeqAccess& s) -> Read<void> {
        auto more = s.next();
        if (!more) return read_fail(std::move(more).error());
        if (!*more) return read_fail(missing_field(tag));
        auto i = s.element().variant_identifier(variants);
        if (!i) return read_fail(std::move(i).error());
        index = *i;
        rest.kind = Content::Kind::Seq;
        for (;;) {
          auto again = s.next();
          if (!again) return read_fail(std::move(again).error());
          if (!*again) return {};
          auto c = s.element().content();
          if (!c) return read_fail(std::move(c).error());
          rest.seq.push_back(std::move(*c));
        }
      },
      [&](MapAccess& m) -> Read<void> {
        rest.kind = Content::Kind::Map;
        for (;;) {
          auto key = m.next_key();
          if (!key) return read_fail(std::move(key).error());
          if (!*key) break;
          if (**key == tag) {
            if (index) return read_fail(duplicate_field(tag));
            auto v = m.value();
            if (!v) return read_fail(std::move(v).error());
            auto i = (*v)->variant_identifier(variants);
            if (!i) return read_fail(std::move(i).error());
            index = *i;
            continue;
          }
          auto v = m.value();
          if (!v) return read_fail(std::move(v).error());
          auto c = (*v)->content();
          if (!c) return read_fail(std::move(c).error());
          rest.map.push_back(Content::Member{std::move(**key), std::move(*c)});
        }
        if (!index) return read_fail(missing_field(tag));
        return {};
      });
  if (!r) return read_fail(std::move(r).error());
  return Tagged{*index, std::move(rest)};
}

Read<void> read_tagged_record(const Content& rest, std::string_view expected, std::span<const Row> rows) {
  ContentDeserializer d(rest, Deserializer::Mode::Owned);
  return read_record(d, expected, rows);
}

Read<void> read_untagged(Deserializer& d, std::string_view name, std::span<const ValueVisitor> alternatives) {
  auto content = d.content();
  if (!content) return read_fail(std::move(content).error());
  for (const auto& alternative : alternatives) {
    ContentDeserializer c(*content, Deserializer::Mode::Borrowed);
    if (alternative(c)) return {};
  }
  return read_fail("data did not match any variant of untagged enum " + std::string(name));
}

Read<nlohmann::json> read_json_value(Deserializer& d) {
  auto c = d.content();
  if (!c) return read_fail(std::move(c).error());
  return c->to_json();
}

}  // namespace korvel::json
