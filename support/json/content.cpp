// Buffered values and the reader over them (untagged and internally tagged variants read from these).

#include <fmt/format.h>

#include "support/json/reader.hpp"

namespace korvel::json {

// --- content ---------------------------------------------------------------------------------------

Content Content::null() { return Content(); }

Content Content::of_bool(bool v) {
  Content c;
  c.kind = Kind::Bool;
  c.boolean = v;
  return c;
}
Content Content::of_u64(std::uint64_t v) {
  Content c;
  c.kind = Kind::U64;
  c.u64 = v;
  return c;
}
Content Content::of_i64(std::int64_t v) {
  Content c;
  c.kind = Kind::I64;
  c.i64 = v;
  return c;
}
Content Content::of_f64(double v) {
  Content c;
  c.kind = Kind::F64;
  c.f64 = v;
  return c;
}
Content Content::of_string(std::string v) {
  Content c;
  c.kind = Kind::String;
  c.string = std::move(v);
  return c;
}
Content Content::of_seq(std::vector<Content> v) {
  Content c;
  c.kind = Kind::Seq;
  c.seq = std::move(v);
  return c;
}
Content Content::of_map(std::vector<Member> v) {
  Content c;
  c.kind = Kind::Map;
  c.map = std::move(v);
  return c;
}

std::string Content::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return describe_unsigned(u64);
    case Kind::I64: return describe_signed(i64);
    case Kind::F64: return describe_float(f64);
    case Kind::String: return describe_string(string);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "null";
}

nlohmann::json Content::to_json() const {
  switch (kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return boolean;
    case Kind::U64: return u64;
    case Kind::I64: return i64;
    case Kind::F64: return f64;
    case Kind::String: return string;
    case Kind::Seq: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : seq) a.push_back(e.to_json());
      return a;
    }
    case Kind::Map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, v] : map) o[k] = v.to_json();
      return o;
    }
  }
  return nullptr;
}

// --- the reader over buffered values ---------------------------------------------------------------

namespace {

class ContentSeqAccess final : public SeqAccess {
 public:
  ContentSeqAccess(const std::vector<Content>& items, Deserializer::Mode mode) : items_(items), mode_(mode) {}
  Read<bool> next() override {
    if (index_ >= items_.size()) return false;
    current_.emplace(items_[index_++], mode_);
    return true;
  }
  Deserializer& element() override { return *current_; }
  std::size_t consumed() const { return index_; }
  std::size_t remaining() const { return items_.size() - index_; }

 private:
  const std::vector<Content>& items_;
  Deserializer::Mode mode_;
  std::size_t index_ = 0;
  std::optional<ContentDeserializer> current_;
};

class ContentMapAccess final : public MapAccess {
 public:
  ContentMapAccess(const std::vector<Content::Member>& members, Deserializer::Mode mode)
      : members_(members), mode_(mode) {}
  Read<std::optional<std::string>> next_key() override {
    if (index_ >= members_.size()) return std::optional<std::string>();
    return std::optional<std::string>(members_[index_].first);
  }
  Read<Deserializer*> value() override {
    current_.emplace(members_[index_++].second, mode_);
    return &*current_;
  }

 private:
  const std::vector<Content::Member>& members_;
  Deserializer::Mode mode_;
  std::size_t index_ = 0;
  std::optional<ContentDeserializer> current_;
};

Read<void> visit_content_seq(const Content& c, Deserializer::Mode mode, const SeqVisitor& visit) {
  ContentSeqAccess access(c.seq, mode);
  auto r = visit(access);
  if (!r) return r;
  if (access.remaining() != 0)
    return read_fail(invalid_length(access.consumed() + access.remaining(), elements_in_sequence(access.consumed())));
  return {};
}

Read<void> visit_content_map(const Content& c, Deserializer::Mode mode, const MapVisitor& visit) {
  ContentMapAccess access(c.map, mode);
  return visit(access);
}

class ContentVariantAccess final : public VariantAccess {
 public:
  ContentVariantAccess(const Content* value, Deserializer::Mode mode) : value_(value), mode_(mode) {}
  Read<void> unit() override {
    if (!value_) return {};
    ContentDeserializer d(*value_, mode_);
    return d.unit("unit");
  }
  Read<void> newtype(const ValueVisitor& visit) override {
    if (!value_) return read_fail(invalid_type("unit variant", "newtype variant"));
    ContentDeserializer d(*value_, mode_);
    return visit(d);
  }
  Read<void> struct_variant(std::string_view, const SeqVisitor& seq, const MapVisitor& map) override {
    if (!value_) return read_fail(invalid_type("unit variant", "struct variant"));
    if (value_->kind == Content::Kind::Map) return visit_content_map(*value_, mode_, map);
    if (value_->kind == Content::Kind::Seq) return visit_content_seq(*value_, mode_, seq);
    return read_fail(invalid_type(value_->unexpected(), "struct variant"));
  }

 private:
  const Content* value_;
  Deserializer::Mode mode_;
};

}  // namespace

Read<std::string> ContentDeserializer::string(std::string_view expected) {
  if (content_.kind == Content::Kind::String) return content_.string;
  return read_fail(invalid_type(content_.unexpected(), expected));
}

Read<bool> ContentDeserializer::boolean() {
  if (content_.kind == Content::Kind::Bool) return content_.boolean;
  return read_fail(invalid_type(content_.unexpected(), "a boolean"));
}

Read<std::uint64_t> ContentDeserializer::unsigned_int(std::string_view type, std::uint64_t max) {
  switch (content_.kind) {
    case Content::Kind::U64:
      if (content_.u64 > max) return read_fail(invalid_value(describe_unsigned(content_.u64), type));
      return content_.u64;
    case Content::Kind::I64:
      if (content_.i64 < 0) return read_fail(invalid_value(describe_signed(content_.i64), type));
      if (static_cast<std::uint64_t>(content_.i64) > max)
        return read_fail(invalid_value(describe_signed(content_.i64), type));
      return static_cast<std::uint64_t>(content_.i64);
    default:
      return read_fail(invalid_type(content_.unexpected(), type));
  }
}

Read<bool> ContentDeserializer::null() { return content_.kind == Content::Kind::Null; }

Read<void> ContentDeserializer::unit(std::string_view expected) {
  if (content_.kind == Content::Kind::Null) return {};
  if (mode_ == Mode::Owned && content_.kind == Content::Kind::Map && content_.map.empty()) return {};
  return read_fail(invalid_type(content_.unexpected(), expected));
}

Read<Content> ContentDeserializer::content() { return content_; }

Read<void> ContentDeserializer::ignore() { return {}; }

Read<void> ContentDeserializer::seq(std::string_view expected, const SeqVisitor& visit) {
  if (content_.kind != Content::Kind::Seq) return read_fail(invalid_type(content_.unexpected(), expected));
  return visit_content_seq(content_, mode_, visit);
}

Read<void> ContentDeserializer::map(std::string_view expected, const MapVisitor& visit) {
  if (content_.kind != Content::Kind::Map) return read_fail(invalid_type(content_.unexpected(), expected));
  return visit_content_map(content_, mode_, visit);
}

Read<void> ContentDeserializer::compound(std::string_view expected, const SeqVisitor& seq, const MapVisitor& map) {
  if (content_.kind == Content::Kind::Seq) return visit_content_seq(content_, mode_, seq);
  if (content_.kind == Content::Kind::Map) return visit_content_map(content_, mode_, map);
  return read_fail(invalid_type(content_.unexpected(), expected));
}

Read<void> ContentDeserializer::enumeration(std::span<const std::string_view> variants, const EnumVisitor& visit) {
  const Content* value = nullptr;
  std::string_view name;
  if (content_.kind == Content::Kind::Map) {
    if (content_.map.size() != 1) return read_fail(invalid_value("map", "map with a single key"));
    name = content_.map[0].first;
    value = &content_.map[0].second;
  } else if (content_.kind == Content::Kind::String) {
    name = content_.string;
  } else {
    return read_fail(invalid_type(content_.unexpected(), "string or map"));
  }
  auto index = variant_by_name(name, variants);
  if (!index) return read_fail(std::move(index).error());
  ContentVariantAccess access(value, mode_);
  return visit(*index, access);
}

Read<std::size_t> ContentDeserializer::variant_identifier(std::span<const std::string_view> variants) {
  if (content_.kind == Content::Kind::String) return variant_by_name(content_.string, variants);
  if (content_.kind == Content::Kind::U64) {
    if (content_.u64 < variants.size()) return static_cast<std::size_t>(content_.u64);
    return read_fail(invalid_value(describe_unsigned(content_.u64),
                                   fmt::format("variant index 0 <= i < {}", variants.size())));
  }
  return read_fail(invalid_type(content_.unexpected(), "variant identifier"));
}

}  // namespace korvel::json
