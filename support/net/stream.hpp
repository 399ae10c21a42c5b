#pragma once
// A connected byte stream as a connector hands it over: TCP, with a TLS session on it unless the
// peer speaks plain http.

#include <memory>
#include <string_view>

#include "support/error/error.hpp"
#include "support/net/socket.hpp"
#include "support/net/tls.hpp"

namespace korvel::net {

struct Stream {
  Fd fd;
  std::unique_ptr<TlsSession> tls;  // null on a plain TCP stream
};

// Blocking use of a stream, for a client that sends one request and reads one reply.
// Writes every byte (encrypted first when the stream has TLS).
[[nodiscard]]
Result<void> stream_write(Stream& stream, std::string_view bytes, Deadline deadline, const Cancellation* cancel);
// Reads at least one byte into `out`; 0 means the peer closed (or sent close_notify).
[[nodiscard]]
Result<size_t> stream_read(Stream& stream, char* out, size_t capacity, Deadline deadline, const Cancellation* cancel);

}  // namespace korvel::net
