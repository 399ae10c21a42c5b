#pragma once
// Equality and hash of JSON values by kind and value, for cache keys: an integer never equals a
// floating-point number (nlohmann's own == says 1 == 1.0), signed and unsigned integers compare by
// value, floating-point numbers numerically (0.0 == -0.0), arrays and objects member by member in
// their order. json_equal(a, b) implies json_hash(a) == json_hash(b).

#include <cstddef>

#include <nlohmann/json.hpp>

namespace korvel::caching {

bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
size_t json_hash(const nlohmann::ordered_json& value);

// Mixes `value` into `seed`.
inline void hash_combine(size_t& seed, size_t value) {
  uint64_t h = uint64_t(seed) ^ (uint64_t(value) + 0x9e3779b97f4a7c15ull + (uint64_t(seed) << 6) + (uint64_t(seed) >> 2));
  h = (h ^ (h >> 31)) * 0x7fb5d329728ea185ull;
  seed = size_t(h ^ (h >> 27));
}

}  // namespace korvel::caching
