#pragma once
// TCP sockets for the gRPC transport: an owning descriptor, a connect that tries every
// resolved address in turn, and blocking reads and writes bounded by a deadline.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error/error.hpp"

namespace korvel::grpc {

using Deadline = std::chrono::steady_clock::time_point;

// Owns one file descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Resolves `host` (a name or an IP literal, IPv6 with or without brackets) and connects to
// each address in turn until one accepts. The socket is left non-blocking. Errors: the last
// attempt's text, or "could not resolve to any address".
Result<Fd> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline);

// Waits until `fd` is readable (`for_write` false) or writable. Fails with "timed out" at the
// deadline.
Result<void> wait_ready(int fd, bool for_write, Deadline deadline);

// Writes all of `bytes` to the non-blocking socket before the deadline.
Result<void> write_all(int fd, std::string_view bytes, Deadline deadline);

// Reads what is available (at least one byte) before the deadline; an empty result means the
// peer closed the connection.
Result<std::string> read_some(int fd, Deadline deadline);

// The text of an errno value ("Connection refused (os error 111)").
std::string os_error_text(int err);

}  // namespace korvel::grpc
