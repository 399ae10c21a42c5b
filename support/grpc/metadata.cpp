/*
 * Keeps metadata as a flat list of name and value pairs, builds the header fields of a call from
 * it, and converts timeouts to and from header text. Names are matched by a linear, case-sensitive
 * comparison, so callers have to pass them in the stored lower case. insert and merge both drop
 * old values through remove and then append, so a replaced name moves to the end of the list.
 */
#include "support/grpc/metadata.hpp"

#include <algorithm>
#include <array>

#include "support/debug/debug.hpp"

namespace korvel::grpc {

const std::string* Metadata::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return &f.value;
  return nullptr;
}

void Metadata::insert(std::string name, std::string value) {
  remove(name);
  fields_.push_back({std::move(name), std::move(value)});
}

void Metadata::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const MetadataField& f) { return f.name == name; }),
                fields_.end());
}

void Metadata::merge(const Metadata& other) {
  // All old values go before any new one is appended; done field by field, a name that occurs
  // twice in `other` would lose its first value.
  for (const auto& f : other.fields_) remove(f.name);
  for (const auto& f : other.fields_) fields_.push_back(f);
}

std::string Metadata::debug() const {
  std::vector<std::pair<debug::Node, debug::Node>> entries;
  entries.reserve(fields_.size());
  for (const auto& f : fields_) entries.emplace_back(debug::clipped_str(f.name), debug::clipped_str(f.value));
  return debug::Node::map(std::move(entries)).compact();
}

bool is_reserved_request_field(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kReserved = {"te",           "user-agent",        "content-type",
                                                                "grpc-message", "grpc-message-type", "grpc-status"};
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

std::vector<MetadataField> request_header_fields(const Metadata& metadata) {
  std::vector<MetadataField> out;
  // Filtering first leaves the two fields added below as the only "te" and "content-type".
  for (const auto& f : metadata.fields())
    if (!is_reserved_request_field(f.name)) out.push_back(f);
  out.push_back({"te", "trailers"});
  out.push_back({"content-type", "application/grpc"});
  return out;
}

std::string encode_grpc_timeout(std::chrono::nanoseconds timeout) {
  constexpr long long kMax = 99'999'999;
  // A negative timeout is clamped and comes out as "0n".
  long long n = std::max<long long>(timeout.count(), 0);
  struct Unit {
    long long per_next;
    char letter;
  };
  // Each unit and how many of it make the next one.
  static constexpr std::array<Unit, 6> kUnits = {
      {{1000, 'n'}, {1000, 'u'}, {1000, 'm'}, {60, 'S'}, {60, 'M'}, {0, 'H'}}};
  for (const auto& u : kUnits) {
    // The zero in the hour row ends the search before it could become a divisor. The division
    // below drops the remainder, so timeouts round down: 100,000,001 ns becomes "100000u".
    if (n <= kMax || u.per_next == 0) return std::to_string(std::min(n, kMax)) + u.letter;
    n /= u.per_next;
  }
  return std::to_string(kMax) + "H";
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  // At most eight digits keeps n at 99,999,999 or less, so the accumulation below cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  long long n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  long long per_unit = 0;  // nanoseconds
  switch (value.back()) {
    case 'H': per_unit = 3'600'000'000'000; break;
    case 'M': per_unit = 60'000'000'000; break;
    case 'S': per_unit = 1'000'000'000; break;
    case 'm': per_unit = 1'000'000; break;
    case 'u': per_unit = 1'000; break;
    case 'n': per_unit = 1; break;
    default: return std::nullopt;
  }
  // Eight digits of hours do not fit in 64-bit nanoseconds: saturate.
  if (n > std::chrono::nanoseconds::max().count() / per_unit) return std::chrono::nanoseconds::max();
  // Cannot overflow after the check above: "99999999H" is beyond the 2,562,047 whole hours that
  // fit and has already returned the maximum.
  return std::chrono::nanoseconds(n * per_unit);
}

}  // namespace korvel::grpc
