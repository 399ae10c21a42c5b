/*
 * Compares two JSON trees side by side, or hashes one, after sorting each node into a kind in
 * which signed and unsigned integers are one and floats another. json_equal stops at the first
 * difference, while json_hash folds kind, sizes and leaves into one seed in stored order. Both
 * take kinds and integers from the same two helpers, so a change to what counts as equal must
 * reach the hash as well.
 */
#include "caching/json_identity.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace korvel::caching {

using nlohmann::ordered_json;
using value_t = ordered_json::value_t;

namespace {

// The position of a kind seeds the hash, so 1 starts from 4 and 1.0 from 5.
enum class Kind { Null, Boolean, String, Integer, Float, Array, Object, Binary, Discarded };

Kind kind_of(const ordered_json& j) {
  switch (j.type()) {
    case value_t::null: return Kind::Null;
    case value_t::boolean: return Kind::Boolean;
    case value_t::string: return Kind::String;
    case value_t::number_integer:
    case value_t::number_unsigned: return Kind::Integer;
    case value_t::number_float: return Kind::Float;
    case value_t::array: return Kind::Array;
    case value_t::object: return Kind::Object;
    case value_t::binary: return Kind::Binary;
    case value_t::discarded: break;
  }
  return Kind::Discarded;
}

// An integer as (is negative, two's complement bits), the same for a signed and an unsigned holder of one value.
std::pair<bool, uint64_t> integer_of(const ordered_json& j) {
  if (j.is_number_unsigned()) return {false, j.get<uint64_t>()};
  int64_t v = j.get<int64_t>();
  // The sign flag is needed because -1 has the same 64 bits as the unsigned 18446744073709551615.
  return {v < 0, uint64_t(v)};
}

}  // namespace

bool json_equal(const ordered_json& a, const ordered_json& b) {
  const Kind k = kind_of(a);
  if (k != kind_of(b)) return false;
  switch (k) {
    case Kind::Null:
    case Kind::Discarded: return true;
    case Kind::Boolean: return a.get<bool>() == b.get<bool>();
    case Kind::String: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::Integer: return integer_of(a) == integer_of(b);
    case Kind::Float: return a.get<double>() == b.get<double>();
    case Kind::Binary: return a.get_binary() == b.get_binary();
    case Kind::Array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      if (a.size() != b.size()) return false;
      // Only `a` is checked for its end, which the equal sizes make enough. Members are paired by
      // position, so {"a":1,"b":2} and {"b":2,"a":1} are not equal.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
  }
  return false;
}

size_t json_hash(const ordered_json& j) {
  const Kind k = kind_of(j);
  size_t seed = size_t(k) + 1;
  switch (k) {
    case Kind::Null:
    case Kind::Discarded: break;
    case Kind::Boolean: hash_combine(seed, j.get<bool>() ? 1 : 2); break;
    case Kind::String: hash_combine(seed, std::hash<std::string>{}(j.get_ref<const std::string&>())); break;
    case Kind::Integer: {
      auto [negative, bits] = integer_of(j);
      hash_combine(seed, negative ? 1 : 2);
      hash_combine(seed, std::hash<uint64_t>{}(bits));
      break;
    }
    case Kind::Float: {
      double d = j.get<double>();
      if (d == 0.0) d = 0.0;  // -0.0 equals 0.0, so it must hash alike
      hash_combine(seed, std::hash<double>{}(d));
      break;
    }
    case Kind::Binary:
      for (uint8_t byte : j.get_binary()) hash_combine(seed, byte);
      break;
    case Kind::Array:
      hash_combine(seed, j.size());
      for (const auto& e : j) hash_combine(seed, json_hash(e));
      break;
    case Kind::Object:
      // For an empty object this adds the same zero as for an empty array, so only the starting
      // seed separates the two.
      hash_combine(seed, j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        hash_combine(seed, std::hash<std::string>{}(it.key()));
        hash_combine(seed, json_hash(it.value()));
      }
      break;
  }
  return seed;
}

}  // namespace korvel::caching
