#include "support/grpc/framing.hpp"

#include <fmt/format.h>

namespace korvel::grpc {

std::string frame_message(std::string_view encoded) {
  const auto n = static_cast<std::uint32_t>(encoded.size());
  std::string out;
  out.reserve(5 + encoded.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(encoded);
  return out;
}

void MessageDeframer::feed(std::string_view bytes) {
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<tl::expected<std::string, RpcStatus>> MessageDeframer::next() {
  const std::size_t available = buffer_.size() - offset_;
  if (!pending_length_) {
    if (available < 5) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    const unsigned flag = p[0];
    if (flag == 1) {
      return tl::unexpected(RpcStatus(
          RpcCode::Internal, "protocol error: received message with compressed-flag but no grpc-encoding was specified"));
    }
    if (flag != 0) {
      return tl::unexpected(RpcStatus(
          RpcCode::Internal,
          fmt::format("protocol error: received message with invalid compression flag: {} (valid flags are 0 and 1) "
                      "while receiving response with status: {}",
                      flag, http_status_text(http_status_))));
    }
    const std::size_t length = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
    if (length > max_message_) {
      return tl::unexpected(RpcStatus(
          RpcCode::OutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                           length, max_message_)));
    }
    offset_ += 5;
    pending_length_ = length;
  }
  if (buffer_.size() - offset_ < *pending_length_) return std::nullopt;
  std::string message = buffer_.substr(offset_, *pending_length_);
  offset_ += *pending_length_;
  pending_length_.reset();
  return message;
}

std::optional<RpcStatus> status_at_end_of_body(bool partial_message, const std::optional<Metadata>& trailers,
                                               int http_status) {
  if (partial_message) return RpcStatus(RpcCode::Internal, "Unexpected EOF decoding stream.");
  if (trailers) {
    if (auto status = status_from_header_block(*trailers)) {
      if (status->code == RpcCode::Ok) return std::nullopt;
      return status;
    }
  }
  return status_from_http_status(http_status);
}

}  // namespace korvel::grpc
