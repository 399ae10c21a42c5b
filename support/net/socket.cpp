#include "support/net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "support/error/errno_text.hpp"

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

Result<Fd> connect_one(const addrinfo& ai, Deadline deadline, const Cancellation* cancel) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return fail(errno_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    if (auto ready = wait_ready(fd.get(), true, deadline, cancel); !ready) return fail(std::move(ready).error());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(errno_text(err));
  }
  return fd;
}

}  // namespace

Result<void> wait_ready(int fd, bool for_write, Deadline deadline, const Cancellation* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->requested()) return fail(std::string(kCanceled));
    pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    int ms = remaining_ms(deadline);
    if (ms == 0) return fail(std::string(kTimedOut));
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (p[1].fd >= 0 && p[1].revents != 0) continue;  // the stop request is seen at the top
    if (n > 0) return {};
  }
}

Result<Fd> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline, const Cancellation* cancel) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME || rc == EAI_NODATA) {
    // A literal of a family without a configured address still deserves an attempt.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  }
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return fail("could not resolve to any address");
    return fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  Error last("could not resolve to any address");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(*ai, deadline, cancel);
    if (fd) return fd;
    last = std::move(fd).error();
    if (std::chrono::steady_clock::now() >= deadline || (cancel != nullptr && cancel->requested())) break;
  }
  return fail(std::move(last));
}

Result<void> write_all(int fd, std::string_view bytes, Deadline deadline, const Cancellation* cancel) {
  while (!bytes.empty()) {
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
