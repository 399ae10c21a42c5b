#pragma once
// The outcome of a failed gRPC call: code, message, details, metadata and the transport error it
// came from; how a status is read from a reply's header block; the HTTP status mapping.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/error/error.hpp"
#include "support/grpc/metadata.hpp"

namespace korvel::grpc {

enum class RpcCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

std::string_view rpc_code_name(RpcCode code);

struct RpcStatus {
  RpcCode code = RpcCode::Unknown;
  std::string message;
  std::string details;  // the decoded "grpc-status-details-bin"
  Metadata metadata;
  std::optional<Error> cause;  // the transport error the status was made from

  RpcStatus() = default;
  RpcStatus(RpcCode c, std::string m) : code(c), message(std::move(m)) {}

  // status: Internal, message: "text", details: [1, 2], metadata: {"name": "value"}
  std::string to_string() const;
  // The text form, then "; " and the text of each cause in turn.
  std::string chain_text() const;
};

// "grpc-status": "0".."9" or "10".."16"; anything else is Unknown.
RpcCode parse_grpc_status_code(std::string_view value);

// Percent-decoding of "grpc-message" ("%" and two hex digits; anything else is taken as it is),
// then strict UTF-8. The error is the UTF-8 decoder's text.
[[nodiscard]] tl::expected<std::string, std::string> decode_grpc_message(std::string_view value);

// The status a header block (a head or trailers) carries, or none without "grpc-status".
std::optional<RpcStatus> status_from_header_block(const Metadata& block);

// The status of a reply without "grpc-status": none for HTTP 200 (the stream simply ends).
std::optional<RpcStatus> status_from_http_status(int http_status);

// "404 Not Found"; unknown codes get "<unknown status code>".
std::string http_status_text(int http_status);

}  // namespace korvel::grpc
