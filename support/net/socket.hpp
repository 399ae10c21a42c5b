#pragma once
// TCP sockets shared by the HTTP/1.1 client and the HTTP/2 transport: an owning descriptor, a
// connect that races the resolved addresses, and blocking reads and writes bounded by a deadline
// and, where a caller can cancel, woken by its stop token.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"
#include "support/net/poll_loop.hpp"

namespace korvel::net {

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

// Turns a stop request into a readable descriptor, so a wait in poll wakes at once instead of at
// its deadline. Without a stop token that can fire it costs nothing.
class Cancellation {
 public:
  Cancellation() = default;
  explicit Cancellation(std::stop_token stop);
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool requested() const { return stop_.stop_requested(); }
  // -1 when nothing can cancel.
  int fd() const { return event_.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };
  std::stop_token stop_;
  Fd event_;
  std::optional<std::stop_callback<Wake>> callback_;
};

// Why a wait gave up, so callers can tell time-outs and cancellation from socket errors.
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kCanceled = "canceled";

// "timed out" once the deadline has passed, "canceled" once a stop was requested.
[[nodiscard]] Result<void> still_in_time(Deadline deadline, const Cancellation* cancel);

// One address to connect to: an IPv4 or IPv6 socket address with its port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// How long an attempt has before the next address gets its own (RFC 8305).
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// Connects to one of `addresses`: attempts start in order, the next one `attempt_delay` after the
// previous or at once when it fails; the first to complete wins and the others are closed. The
// socket is left non-blocking. Errors: the text of the attempt that failed last, "could not resolve
// to any address" for no address, "timed out", "canceled".
[[nodiscard]]
Result<Fd> connect_race(const std::vector<SocketAddress>& addresses, Deadline deadline,
                        const Cancellation* cancel = nullptr, std::chrono::milliseconds attempt_delay = kAttemptDelay);

// connect_race as a polled operation (poll_loop.hpp); the first attempt starts at construction.
// Ends with the connected socket or the error.
class ConnectRace final : public PolledResult<Result<Fd>> {
 public:
  ConnectRace(std::vector<SocketAddress> addresses, Deadline deadline, const Cancellation* cancel = nullptr,
              std::chrono::milliseconds attempt_delay = kAttemptDelay);

  Deadline wants(std::vector<pollfd>& fds) const override;
  void advance(std::span<const pollfd> ready) override;
  void wait_failed(const Error& cause) override;

 private:
  void start_due();
  void finish(Result<Fd> result);

  std::vector<SocketAddress> addresses_;
  Deadline deadline_;
  const Cancellation* cancel_;
  std::chrono::milliseconds attempt_delay_;
  std::vector<Fd> pending_;  // attempts still connecting, in the order they started
  std::size_t next_ = 0;
  Deadline next_start_;
  Error last_{"could not resolve to any address"};
};

// Resolves `host` (a name or an IP literal, IPv6 with or without brackets) within the deadline and
// races its addresses, the families interleaved. Errors: as `resolve` and `connect_race`.
[[nodiscard]]
Result<Fd> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline,
                       const Cancellation* cancel = nullptr);

class NameLookup;

// tcp_connect as a polled operation: the name's lookup (a literal's ends at once), then the race
// of its addresses, in the same wait. Ends with the connected socket or the error.
class TcpConnect final : public PolledResult<Result<Fd>> {
 public:
  TcpConnect(const std::string& host, std::uint16_t port, Deadline deadline, const Cancellation* cancel = nullptr);
  ~TcpConnect() override;

  Deadline wants(std::vector<pollfd>& fds) const override;
  void advance(std::span<const pollfd> ready) override;
  void wait_failed(const Error& cause) override;

 private:
  void settle();

  Deadline deadline_;
  const Cancellation* cancel_;
  std::unique_ptr<NameLookup> lookup_;  // while the name is looked up
  std::optional<ConnectRace> race_;
};

// Waits until `fd` is readable (`for_write` false) or writable. Fails with "timed out" at the
// deadline and "canceled" on a stop request, also when the descriptor is ready then. write_all and
// read_into below look at both before every write or read, so a peer that keeps bytes coming (or
// keeps taking them) cannot hold a call past its deadline.
[[nodiscard]] Result<void> wait_ready(int fd, bool for_write, Deadline deadline, const Cancellation* cancel = nullptr);

// Writes all of `bytes` to the non-blocking socket before the deadline.
[[nodiscard]]
Result<void> write_all(int fd, std::string_view bytes, Deadline deadline, const Cancellation* cancel = nullptr);

// Reads what is available (at least one byte, at most `capacity`) before the deadline; 0 means
// the peer closed the connection.
[[nodiscard]]
Result<size_t> read_into(int fd, char* out, size_t capacity, Deadline deadline, const Cancellation* cancel = nullptr);

// The same into a new string; an empty result means the peer closed the connection.
[[nodiscard]] Result<std::string> read_some(int fd, Deadline deadline, const Cancellation* cancel = nullptr);

}  // namespace korvel::net
