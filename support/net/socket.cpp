#include "support/net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/error/errno_text.hpp"
#include "support/net/resolver.hpp"

namespace korvel::net {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Cancellation::Wake::operator()() const noexcept {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

Cancellation::Cancellation(std::stop_token stop) : stop_(std::move(stop)) {
  if (!stop_.stop_possible()) return;
  event_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without the descriptor a stop is still seen, only at the next wake-up.
  if (event_.valid()) callback_.emplace(stop_, Wake{event_.get()});
}

namespace {

int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 1000 * 3600) return 1000 * 3600;
  return static_cast<int>(left.count()) + 1;
}

// A non-blocking connect to `address`: the socket, connected or still connecting, or the error.
Result<Fd> start_connect(const SocketAddress& address, bool& connected) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return fail(errno_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
  if (!connected && errno != EINPROGRESS) return fail(errno_text(errno));
  return fd;
}

}  // namespace

Result<void> still_in_time(Deadline deadline, const Cancellation* cancel) {
  if (cancel != nullptr && cancel->requested()) return fail(std::string(kCanceled));
  if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kTimedOut));
  return {};
}

Result<void> wait_ready(int fd, bool for_write, Deadline deadline, const Cancellation* cancel) {
  for (;;) {
    if (auto in_time = still_in_time(deadline, cancel); !in_time) return in_time;
    pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (p[0].revents != 0) return still_in_time(deadline, cancel);
    // A time-out or the stop request: seen at the top.
  }
}

Result<Fd> connect_race(const std::vector<SocketAddress>& addresses, Deadline deadline, const Cancellation* cancel,
                        std::chrono::milliseconds attempt_delay) {
  using Clock = std::chrono::steady_clock;
  std::vector<Fd> pending;
  std::vector<pollfd> polled;
  size_t next = 0;
  Clock::time_point next_start = Clock::now();
  Error last("could not resolve to any address");
  for (;;) {
    if (auto in_time = still_in_time(deadline, cancel); !in_time) return fail(std::move(in_time).error());
    Clock::time_point now = Clock::now();
    while (next < addresses.size() && (pending.empty() || now >= next_start)) {
      bool connected = false;
      auto fd = start_connect(addresses[next++], connected);
      if (!fd) {
        last = std::move(fd).error();
        continue;  // the next address at once
      }
      if (connected) return fd;
      pending.push_back(std::move(*fd));
      next_start = now + attempt_delay;
      break;
    }
    if (pending.empty()) return fail(std::move(last));

    polled.clear();
    for (const Fd& fd : pending) polled.push_back({fd.get(), POLLOUT, 0});
    const bool cancelable = cancel != nullptr && cancel->fd() >= 0;
    if (cancelable) polled.push_back({cancel->fd(), POLLIN, 0});
    int ms = remaining_ms(deadline);
    if (next < addresses.size()) {
      auto until_next = std::chrono::duration_cast<std::chrono::milliseconds>(next_start - now).count() + 1;
      ms = std::min(ms, static_cast<int>(std::max<long long>(until_next, 0)));
    }
    int n = ::poll(polled.data(), polled.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    for (size_t i = pending.size(); i-- > 0;) {
      if (polled[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(pending[i].get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) {
        if (auto in_time = still_in_time(deadline, cancel); !in_time) return fail(std::move(in_time).error());
        return std::move(pending[i]);  // the other attempts close with `pending`
      }
      last = Error(errno_text(err));
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      next_start = Clock::now();
    }
  }
}

Result<Fd> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline, const Cancellation* cancel) {
  auto addresses = resolve(host, port, deadline, cancel);
  if (!addresses) return fail(std::move(addresses).error());
  return connect_race(interleave_families(std::move(*addresses)), deadline, cancel);
}

Result<void> write_all(int fd, std::string_view bytes, Deadline deadline, const Cancellation* cancel) {
  while (!bytes.empty()) {
    if (auto in_time = still_in_time(deadline, cancel); !in_time) return in_time;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_ready(fd, true, deadline, cancel); !ready) return ready;
      continue;
    }
    return fail(errno_text(errno));
  }
  return {};
}

Result<size_t> read_into(int fd, char* out, size_t capacity, Deadline deadline, const Cancellation* cancel) {
  for (;;) {
    if (auto in_time = still_in_time(deadline, cancel); !in_time) return fail(std::move(in_time).error());
    ssize_t n = ::recv(fd, out, capacity, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_ready(fd, false, deadline, cancel); !ready) return fail(std::move(ready).error());
      continue;
    }
    return fail(errno_text(errno));
  }
}

Result<std::string> read_some(int fd, Deadline deadline, const Cancellation* cancel) {
  char buf[16384];
  auto n = read_into(fd, buf, sizeof buf, deadline, cancel);
  if (!n) return fail(std::move(n).error());
  return std::string(buf, *n);
}

}  // namespace korvel::net
