/*
 * Turns what a reply carries into an RpcStatus, and statuses into text. status_from_header_block
 * reads the code, decodes the message and the binary details, and keeps the remaining fields as
 * metadata; status_from_http_status covers a reply that has no "grpc-status". Malformed fields
 * still yield a status: a bad code or message makes it Unknown, and bad details are left empty.
 */
#include "support/grpc/status.hpp"

#include <fmt/format.h>

#include "support/debug/debug.hpp"
#include "support/text/base64.hpp"
#include "support/text/form_urlencoded.hpp"
#include "support/text/reason_phrase.hpp"
#include "support/text/utf8.hpp"

namespace korvel::grpc {

std::string_view rpc_code_name(RpcCode code) {
  switch (code) {
    case RpcCode::Ok: return "Ok";
    case RpcCode::Cancelled: return "Cancelled";
    case RpcCode::Unknown: return "Unknown";
    case RpcCode::InvalidArgument: return "InvalidArgument";
    case RpcCode::DeadlineExceeded: return "DeadlineExceeded";
    case RpcCode::NotFound: return "NotFound";
    case RpcCode::AlreadyExists: return "AlreadyExists";
    case RpcCode::PermissionDenied: return "PermissionDenied";
    case RpcCode::ResourceExhausted: return "ResourceExhausted";
    case RpcCode::FailedPrecondition: return "FailedPrecondition";
    case RpcCode::Aborted: return "Aborted";
    case RpcCode::OutOfRange: return "OutOfRange";
    case RpcCode::Unimplemented: return "Unimplemented";
    case RpcCode::Internal: return "Internal";
    case RpcCode::Unavailable: return "Unavailable";
    case RpcCode::DataLoss: return "DataLoss";
    case RpcCode::Unauthenticated: return "Unauthenticated";
  }
  // Reached only by a value outside the enum, such as a cast from an arbitrary integer. Having no
  // default case lets the compiler warn when a new code is not handled.
  return "Unknown";
}

std::string RpcStatus::to_string() const {
  return fmt::format("status: {}, message: {}, details: {}, metadata: {}", rpc_code_name(code),
                     debug::quote(message), debug::byte_list(details).compact(), metadata.debug());
}

std::string RpcStatus::chain_text() const {
  std::string out = to_string();
  if (cause) {
    out += "; ";
    out += cause->chain_text("; ");
  }
  return out;
}

// Branches on the length first, so leading zeros and spaces are rejected: "16" gives 10 + 6 in the
// second branch, while "013" and "17" fall through to Unknown.
RpcCode parse_grpc_status_code(std::string_view v) {
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '9') return static_cast<RpcCode>(v[0] - '0');
  if (v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '6') return static_cast<RpcCode>(10 + v[1] - '0');
  return RpcCode::Unknown;
}

tl::expected<std::string, std::string> decode_grpc_message(std::string_view value) {
  // The UTF-8 check has to follow the decoding, because escapes can produce any byte: "%FF" is
  // plain ASCII before this step and invalid after it.
  std::string out = text::percent_decode(value);
  if (auto valid = text::from_utf8(out); !valid) return tl::unexpected(valid.error().message());
  return out;
}

std::optional<RpcStatus> status_from_header_block(const Metadata& block) {
  const std::string* code = block.get("grpc-status");
  // No code is kept apart from an unreadable code, so a caller can fall back on the HTTP status.
  if (code == nullptr) return std::nullopt;
  RpcStatus status;
  status.code = parse_grpc_status_code(*code);
  if (const std::string* message = block.get("grpc-message")) {
    auto decoded = decode_grpc_message(*message);
    if (decoded) {
      status.message = std::move(*decoded);
    } else {
      // The received code is overwritten as well: a "5" with an undecodable message is reported as
      // Unknown, not NotFound.
      status.code = RpcCode::Unknown;
      status.message = "Error deserializing status message header: " + decoded.error();
    }
  }
  // Binary header values come padded or not (servers mostly leave the padding out). Details that
  // are not base64 stay empty: the status itself still holds.
  if (const std::string* details = block.get("grpc-status-details-bin")) {
    std::string padded = *details;
    // Fills up the last group of four: "AQ" gets two signs, "AQI" gets one.
    if (padded.size() % 4 != 0) padded.append(4 - padded.size() % 4, '=');
    if (auto bytes = text::base64_decode(padded)) status.details = std::move(*bytes);
  }
  // The three fields consumed above are left out. The others keep their order and duplicates,
  // since append does not replace.
  for (const auto& f : block.fields()) {
    if (f.name == "grpc-status" || f.name == "grpc-message" || f.name == "grpc-status-details-bin") continue;
    status.metadata.append(f.name, f.value);
  }
  return status;
}

std::optional<RpcStatus> status_from_http_status(int http_status) {
  RpcCode code = RpcCode::Unknown;
  switch (http_status) {
    case 200: return std::nullopt;
    case 400: code = RpcCode::Internal; break;
    case 401: code = RpcCode::Unauthenticated; break;
    case 403: code = RpcCode::PermissionDenied; break;
    case 404: code = RpcCode::Unimplemented; break;
    case 429:
    case 502:
    case 503:
    case 504: code = RpcCode::Unavailable; break;
    default: break;
  }
  return RpcStatus(code, fmt::format("grpc-status header missing, mapped from HTTP status code {}", http_status));
}

std::string http_status_text(int s) {
  std::optional<std::string_view> reason;
  // Without the range check the cast would wrap, and 65940 would get the phrase of 404.
  if (s >= 0 && s <= 0xFFFF) reason = text::reason_phrase(static_cast<std::uint16_t>(s));
  return fmt::format("{} {}", s, reason.value_or("<unknown status code>"));
}

}  // namespace korvel::grpc
