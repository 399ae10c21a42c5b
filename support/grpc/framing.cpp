/*
 * Frames outgoing messages with the five-byte gRPC prefix, and takes arriving body bytes apart
 * again into whole messages. Bytes enter through `feed` in chunks of arbitrary size, and `next` is
 * then called until it returns none. Between calls the deframer remembers a prefix it has already
 * consumed, so a message may be spread over many feeds. When the body is over,
 * `status_at_end_of_body` decides whether the stream ended well.
 */
#include "support/grpc/framing.hpp"

#include <algorithm>
#include <cstring>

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

namespace {

constexpr std::size_t kPieceBytes = 16 * 1024;

}  // namespace

void MessageDeframer::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // Small pieces of body share one: a peer's tiny frames cost no more than large ones.
    if (pieces_.empty() || pieces_.back().size() >= kPieceBytes) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::min(kPieceBytes, std::max(bytes.size(), std::size_t{64})));
    }
    std::string& last = pieces_.back();
    // This cannot underflow, as a full last piece was replaced above. 20000 bytes fed when empty
    // make pieces of 16384 and 3616, and the next feed tops up the second.
    const std::size_t n = std::min(bytes.size(), kPieceBytes - last.size());
    last.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    available_ += n;
  }
}

void MessageDeframer::copy_front(std::size_t n, char* out, bool drop) {
  std::size_t piece = 0;
  std::size_t at = front_taken_;
  while (n > 0) {
    const std::string& p = pieces_[piece];
    const std::size_t k = std::min(n, p.size() - at);
    std::memcpy(out, p.data() + at, k);
    out += k;
    n -= k;
    at += k;
    if (at == p.size()) {
      ++piece;
      at = 0;
    }
  }
  // A peek stops here with nothing changed, so the same bytes can be read again.
  if (!drop) return;
  // Fully read pieces go first, then the offset into the new front is set. With 5 of 10 bytes
  // taken from the front piece, dropping 8 subtracts 5, pops it, then subtracts 3 and leaves
  // `front_taken_` at 3.
  for (std::size_t i = 0; i < piece; ++i) {
    available_ -= pieces_.front().size() - front_taken_;
    pieces_.pop_front();
    front_taken_ = 0;
  }
  available_ -= at - front_taken_;
  front_taken_ = at;
}

std::optional<tl::expected<std::string, RpcStatus>> MessageDeframer::next() {
  if (!pending_length_) {
    if (available_ < 5) return std::nullopt;
    unsigned char p[5];
    // Only a peek: a bad prefix stays in place, so later calls report the same error.
    copy_front(5, reinterpret_cast<char*>(p), false);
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
    // Consuming the prefix and setting `pending_length_` go together, or a later call would read
    // body bytes as a prefix.
    copy_front(5, reinterpret_cast<char*>(p), true);
    pending_length_ = length;
  }
  if (available_ < *pending_length_) return std::nullopt;
  std::string message(*pending_length_, '\0');
  copy_front(message.size(), message.data(), true);
  pending_length_.reset();
  return message;
}

std::optional<RpcStatus> status_at_end_of_body(bool partial_message, const std::optional<Metadata>& trailers,
                                               int http_status) {
  // Checked first, so a cut-off message is an error even if the trailers say OK.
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
