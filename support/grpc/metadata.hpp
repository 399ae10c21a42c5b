#pragma once
// gRPC metadata: an ordered multimap of lower-case field names to values, and the request
// header fields a call sends.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::grpc {

struct MetadataField {
  std::string name;
  std::string value;
  friend bool operator==(const MetadataField&, const MetadataField&) = default;
};

class Metadata {
 public:
  Metadata() = default;
  explicit Metadata(std::vector<MetadataField> fields) : fields_(std::move(fields)) {}

  const std::vector<MetadataField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  // The first value under `name`, or null.
  const std::string* get(std::string_view name) const;
  void append(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Replaces every value under `name` with the one given.
  void insert(std::string name, std::string value);
  void remove(std::string_view name);
  // For each name in `other`, its values replace this map's values under that name.
  void merge(const Metadata& other);

  // {"name": "value", ...} with the names and values quoted as debug texts, long ones cut
  // (debug::clipped_str), so a log line or status text stays short whatever the peer sent.
  std::string debug() const;

  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::vector<MetadataField> fields_;
};

// Names a caller may not set: the call writes "te" and "content-type" itself, the status fields
// belong to the server, and the user agent is the channel's.
bool is_reserved_request_field(std::string_view name);

// The header fields of a call: the caller's metadata without the reserved names, then
// "te: trailers" and "content-type: application/grpc".
std::vector<MetadataField> request_header_fields(const Metadata& metadata);

// "grpc-timeout" values: the finest unit (n, u, m, S, M, H) whose count fits in eight digits.
std::string encode_grpc_timeout(std::chrono::nanoseconds timeout);
// None for a value that is not one to eight digits followed by a unit letter.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

}  // namespace korvel::grpc
