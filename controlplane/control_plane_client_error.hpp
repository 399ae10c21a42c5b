#pragma once
// The error of every ControlPlaneClient operation: seven kinds with fixed texts.

#include <cstdint>
#include <optional>
#include <string>

#include "support/error/error.hpp"

namespace korvel::controlplane {

class ControlPlaneClientError {
 public:
  enum class Kind {
    BrokenChannel,
    NoControlPlaneClientAvailable,
    EmptyCredentialsList,
    UnexpectedNumberOfCredentials,
    GrpcTtlHeaderMissing,
    PayloadParseFailure,
    GrpcResponseError,
  };

  static ControlPlaneClientError broken_channel() { return ControlPlaneClientError(Kind::BrokenChannel); }
  static ControlPlaneClientError no_control_plane_client(std::optional<std::string> detail = std::nullopt) {
    ControlPlaneClientError e(Kind::NoControlPlaneClientAvailable);
    e.detail_ = std::move(detail);
    return e;
  }
  static ControlPlaneClientError empty_credentials_list() { return ControlPlaneClientError(Kind::EmptyCredentialsList); }
  static ControlPlaneClientError unexpected_number_of_credentials(std::uint64_t requested, std::uint64_t returned) {
    ControlPlaneClientError e(Kind::UnexpectedNumberOfCredentials);
    e.num_requested_ = requested;
    e.num_returned_ = returned;
    return e;
  }
  static ControlPlaneClientError grpc_ttl_header_missing() { return ControlPlaneClientError(Kind::GrpcTtlHeaderMissing); }
  static ControlPlaneClientError payload_parse_failure(std::string text) {
    ControlPlaneClientError e(Kind::PayloadParseFailure);
    e.detail_ = std::move(text);
    return e;
  }
  static ControlPlaneClientError grpc_response_error(std::string text) {
    ControlPlaneClientError e(Kind::GrpcResponseError);
    e.detail_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // NoControlPlaneClientAvailable: the optional detail; PayloadParseFailure, GrpcResponseError: the text.
  const std::optional<std::string>& detail() const { return detail_; }
  std::uint64_t num_requested() const { return num_requested_; }
  std::uint64_t num_returned() const { return num_returned_; }

  // The display text.
  std::string to_string() const;
  // BrokenChannel, NoControlPlaneClientAvailable(None), PayloadParseFailure("..."),
  // UnexpectedNumberOfCredentials { num_requested: 2, num_returned: 1 }
  std::string debug() const;
  Error to_error() const { return Error(to_string()); }

  friend bool operator==(const ControlPlaneClientError&, const ControlPlaneClientError&) = default;

 private:
  explicit ControlPlaneClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<std::string> detail_;
  std::uint64_t num_requested_ = 0;
  std::uint64_t num_returned_ = 0;
};

// Gives NoControlPlaneClientAvailable a context text: the detail becomes the context, or the
// context, one blank and the old detail. Every other kind is returned unchanged.
ControlPlaneClientError add_no_client_context(ControlPlaneClientError error, std::string_view context);

}  // namespace korvel::controlplane
