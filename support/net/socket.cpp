/*
 * Opens TCP connections and moves bytes over non-blocking sockets, with each wait bounded by a
 * deadline and an optional stop request. TcpConnect looks a name up, then hands the interleaved
 * addresses to ConnectRace, which keeps several connects pending and takes one that succeeds. Both
 * are state machines: wants lists descriptors and a wake-up time, advance consumes the poll
 * results, and drive runs them to the end for the blocking calls. Reads and writes try the socket
 * first and poll only when it would block.
 */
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

// The descriptor held so far is closed before the new one is taken. Without the self-check, a
// self-move would close the descriptor and then keep its number.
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

// An eventfd takes writes of eight bytes, hence the uint64_t. Nothing in this file reads the
// counter back, so the descriptor stays readable and later polls return at once too.
void Cancellation::Wake::operator()() const noexcept {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

// A stop requested earlier runs the callback inside emplace. callback_ is declared after event_
// and so destroyed first, and its destructor waits for a callback running on another thread, so
// Wake does not write to a closed descriptor.
Cancellation::Cancellation(std::stop_token stop) : stop_(std::move(stop)) {
  if (!stop_.stop_possible()) return;
  event_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Without the descriptor a stop is still seen, only at the next wake-up.
  if (event_.valid()) callback_.emplace(stop_, Wake{event_.get()});
}

namespace {

// A non-blocking connect to `address`: the socket, connected or still connecting, or the error.
Result<Fd> start_connect(const SocketAddress& address, bool& connected) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return fail(errno_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A result of 0 means connected already. EINPROGRESS means the outcome comes later, when the
  // socket turns writable and SO_ERROR holds it.
  connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
  if (!connected && errno != EINPROGRESS) return fail(errno_text(errno));
  return fd;
}

}  // namespace

Result<void> still_in_time(Deadline deadline, const Cancellation* cancel) {
  // The stop is looked at before the clock, so when both apply the error is "canceled".
  if (cancel != nullptr && cancel->requested()) return fail(std::string(kCanceled));
  if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kTimedOut));
  return {};
}

Result<void> wait_ready(int fd, bool for_write, Deadline deadline, const Cancellation* cancel) {
  for (;;) {
    if (auto in_time = still_in_time(deadline, cancel); !in_time) return in_time;
    // With no stop descriptor the second entry holds -1 and poll is given only the first.
    pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, poll_timeout_ms(deadline));
    if (n < 0) {
      // Going round again works out the remaining time afresh, so repeated signals do not stretch
      // the deadline.
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // Any event counts, POLLERR and POLLHUP included: the caller's next send or recv then reports
    // the actual error.
    if (p[0].revents != 0) return still_in_time(deadline, cancel);
    // A time-out or the stop request: seen at the top.
  }
}

Result<Fd> connect_race(const std::vector<SocketAddress>& addresses, Deadline deadline, const Cancellation* cancel,
                        std::chrono::milliseconds attempt_delay) {
  ConnectRace race(addresses, deadline, cancel, attempt_delay);
  drive(race);
  return race.take();
}

ConnectRace::ConnectRace(std::vector<SocketAddress> addresses, Deadline deadline, const Cancellation* cancel,
                         std::chrono::milliseconds attempt_delay)
    : addresses_(std::move(addresses)),
      deadline_(deadline),
      cancel_(cancel),
      attempt_delay_(attempt_delay),
      next_start_(std::chrono::steady_clock::now()) {
  // Runs last, once all members are set. The race may already be finished when the constructor
  // returns, by an immediate connect, a passed deadline or an empty list.
  start_due();
}

void ConnectRace::finish(Result<Fd> result) {
  result_ = std::move(result);
  pending_.clear();  // the other attempts close
}

// Starts the attempts that are due: the first, the next once its delay has passed, and the one after
// an attempt that failed at once.
void ConnectRace::start_due() {
  if (auto in_time = still_in_time(deadline_, cancel_); !in_time) return finish(fail(std::move(in_time).error()));
  const Deadline now = std::chrono::steady_clock::now();
  // With nothing pending the delay is ignored. For addresses A, B and C and a delay of 250 ms, the
  // starts are at 0, 250 and 500 ms; if A fails at 10 ms, B starts then and C 250 ms after B.
  while (next_ < addresses_.size() && (pending_.empty() || now >= next_start_)) {
    bool connected = false;
    auto fd = start_connect(addresses_[next_++], connected);
    if (!fd) {
      last_ = std::move(fd).error();
      continue;  // the next address at once
    }
    if (connected) return finish(std::move(fd));
    pending_.push_back(std::move(*fd));
    next_start_ = now + attempt_delay_;
    break;
  }
  // The loop leaves pending_ empty only after using up the list, so last_ is the latest failure,
  // or its initial text when there was no address.
  if (pending_.empty()) finish(fail(last_));
}

// The pending sockets go first and in order, because advance pairs ready[i] with pending_[i]. The
// stop descriptor comes after them and only wakes the poll; start_due then sees the request.
Deadline ConnectRace::wants(std::vector<pollfd>& fds) const {
  for (const Fd& fd : pending_) fds.push_back({fd.get(), POLLOUT, 0});
  if (cancel_ != nullptr && cancel_->fd() >= 0) fds.push_back({cancel_->fd(), POLLIN, 0});
  return next_ < addresses_.size() ? std::min(deadline_, next_start_) : deadline_;
}

void ConnectRace::advance(std::span<const pollfd> ready) {
  // Counting down keeps the indexes aligned with ready: if attempt 1 of 0, 1 and 2 is erased, 2
  // moves into its place but was already handled, and 0 has not moved.
  for (std::size_t i = pending_.size(); i-- > 0;) {
    if (ready[i].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect makes the socket writable as well, so only SO_ERROR tells success from
    // failure.
    if (::getsockopt(pending_[i].get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
      if (auto in_time = still_in_time(deadline_, cancel_); !in_time) return finish(fail(std::move(in_time).error()));
      // Taken out of pending_ first, because finish clears that list and closes what is left in
      // it.
      Fd won = std::move(pending_[i]);
      return finish(std::move(won));
    }
    last_ = Error(errno_text(err));
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    // Makes the next address due now, even while other attempts are still pending.
    next_start_ = std::chrono::steady_clock::now();
  }
  start_due();
}

void ConnectRace::wait_failed(const Error& cause) { finish(fail(cause)); }

Result<Fd> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline, const Cancellation* cancel) {
  TcpConnect connect(host, port, deadline, cancel);
  drive(connect);
  return connect.take();
}

TcpConnect::TcpConnect(const std::string& host, std::uint16_t port, Deadline deadline, const Cancellation* cancel)
    : deadline_(deadline), cancel_(cancel), lookup_(std::make_unique<NameLookup>(host, port, deadline, cancel)) {
  settle();
}

// Defined here because the header only declares NameLookup, and unique_ptr needs the complete type
// to delete it.
TcpConnect::~TcpConnect() = default;

// Moves on from a lookup that ended to the race of its addresses, and from a race that ended to the result.
void TcpConnect::settle() {
  // Two separate ifs, not an else: a race can finish in its own constructor, and its result must
  // be taken in the same call. The lookup is dropped first, as wants and advance choose the stage
  // by whether lookup_ is set.
  if (lookup_ && lookup_->finished()) {
    auto addresses = lookup_->take();
    lookup_.reset();
    if (!addresses) {
      result_ = fail(std::move(addresses).error());
      return;
    }
    race_.emplace(interleave_families(std::move(*addresses)), deadline_, cancel_);
  }
  if (race_ && race_->finished()) {
    result_ = race_->take();
    race_.reset();
  }
}

// Must not be called after the end: by then both lookup_ and race_ are empty.
Deadline TcpConnect::wants(std::vector<pollfd>& fds) const {
  return lookup_ ? lookup_->wants(fds) : race_->wants(fds);
}

void TcpConnect::advance(std::span<const pollfd> ready) {
  if (lookup_) {
    lookup_->advance(ready);
  } else {
    race_->advance(ready);
  }
  settle();
}

void TcpConnect::wait_failed(const Error& cause) {
  if (lookup_) {
    lookup_->wait_failed(cause);
  } else {
    race_->wait_failed(cause);
  }
  settle();
}

Result<void> write_all(int fd, std::string_view bytes, Deadline deadline, const Cancellation* cancel) {
  while (!bytes.empty()) {
    if (auto in_time = still_in_time(deadline, cancel); !in_time) return in_time;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the bytes; the rest goes out in the next round, after another
      // look at the limits.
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
    // Zero is passed on as a result, not an error: it is how the caller learns that the peer
    // closed.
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
