#include "support/net/stream.hpp"

namespace korvel::net {

Result<void> stream_write(Stream& stream, std::string_view bytes, Deadline deadline, const Cancellation* cancel) {
  if (!stream.tls) return write_all(stream.fd.get(), bytes, deadline, cancel);
  if (auto w = stream.tls->write(bytes); !w) return w;
  return write_all(stream.fd.get(), stream.tls->take_output(), deadline, cancel);
}

Result<size_t> stream_read(Stream& stream, char* out, size_t capacity, Deadline deadline, const Cancellation* cancel) {
  if (!stream.tls) return read_into(stream.fd.get(), out, capacity, deadline, cancel);
  for (;;) {
    // Plaintext may wait decrypted already: the limits still come first.
    if (auto in_time = still_in_time(deadline, cancel); !in_time) return fail(std::move(in_time).error());
    auto got = stream.tls->read(out, capacity);
    if (!got) return got;
    // A read may owe the peer bytes (a key update's answer).
    if (std::string owed = stream.tls->take_output(); !owed.empty()) {
      if (auto w = write_all(stream.fd.get(), owed, deadline, cancel); !w) return fail(std::move(w).error());
    }
    if (*got > 0 || stream.tls->closed()) return got;
    char cipher[16384];
    auto n = read_into(stream.fd.get(), cipher, sizeof cipher, deadline, cancel);
    if (!n) return n;
    if (*n == 0) return size_t{0};  // closed without close_notify: the framing decides whether that is an error
    stream.tls->feed(std::string_view(cipher, *n));
  }
}

}  // namespace korvel::net
