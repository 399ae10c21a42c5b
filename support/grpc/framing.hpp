#pragma once
// gRPC length-prefixed messages: a compressed-flag byte, a 4-byte big-endian length, the message.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/grpc/status.hpp"

namespace korvel::grpc {

// The largest reply message a client accepts.
inline constexpr std::size_t kMaxReplyMessageBytes = 4 * 1024 * 1024;

// One uncompressed message, framed.
std::string frame_message(std::string_view encoded);

// Splits a reply body into messages as its bytes arrive. The prefix is checked as soon as its
// five bytes are there, before the message body is waited for or stored. Waiting bytes are kept
// in pieces of at most 16 KiB, so what it holds stays close to what is waiting.
class MessageDeframer {
 public:
  // `http_status` of the reply head, shown in the invalid-flag message.
  explicit MessageDeframer(int http_status, std::size_t max_message = kMaxReplyMessageBytes)
      : http_status_(http_status), max_message_(max_message) {}

  void feed(std::string_view bytes);
  // The next whole message, a status for a bad prefix, or none while more bytes are needed.
  std::optional<tl::expected<std::string, RpcStatus>> next();
  // Bytes of an unfinished message (prefix or body) are waiting.
  bool has_partial() const { return pending_length_.has_value() || available_ > 0; }

 private:
  // Copies the first `n` waiting bytes (n <= available_) to `out`; `drop` also removes them.
  void copy_front(std::size_t n, char* out, bool drop);

  int http_status_;
  std::size_t max_message_;
  std::deque<std::string> pieces_;
  std::size_t front_taken_ = 0;  // bytes of the first piece already taken
  std::size_t available_ = 0;    // bytes waiting over all pieces
  std::optional<std::size_t> pending_length_;  // of the message whose prefix was read
};

// What ends a reply stream once its body has ended without a transport error: none for a clean
// end, else the status ("Unexpected EOF decoding stream.", the trailers' status, or the one mapped
// from the HTTP status when no "grpc-status" came).
std::optional<RpcStatus> status_at_end_of_body(bool partial_message, const std::optional<Metadata>& trailers,
                                               int http_status);

}  // namespace korvel::grpc
