/*
 * Turns a host and port into socket addresses without letting a slow resolver hold the caller past
 * its deadline. NameLookup settles literals and expired calls in its constructor; for a name, a
 * detached thread runs getaddrinfo on a shared State, sets `done` and signals an eventfd. The poll
 * loop wakes on that descriptor, and advance turns the State into a result. interleave_families
 * stands apart and only reorders a finished list.
 */
#include "support/net/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/error/errno_text.hpp"

namespace korvel::net {
namespace {

// Brackets go only as a pair: "[::1]" gives "::1", while "[::1" stays as it is.
std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

SocketAddress from_addrinfo(const addrinfo& ai) {
  SocketAddress a;
  // Copied, because the list that owns this address is freed by the callers.
  std::memcpy(&a.storage, ai.ai_addr, ai.ai_addrlen);
  a.length = ai.ai_addrlen;
  return a;
}

}  // namespace

std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port) {
  const std::string h(without_brackets(host));
  if (h.empty()) return std::nullopt;
  // The C library reads every literal form (a scope "fe80::1%eth0", IPv4 as "127.1") without
  // asking any resolver, in well under a microsecond.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(h.c_str(), service.c_str(), &hints, &list) != 0) return std::nullopt;
  std::optional<SocketAddress> out;
  if (list != nullptr && (list->ai_family == AF_INET || list->ai_family == AF_INET6)) out = from_addrinfo(*list);
  ::freeaddrinfo(list);
  return out;
}

Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port, Deadline deadline,
                                           const Cancellation* cancel) {
  NameLookup lookup(host, port, deadline, cancel);
  drive(lookup);
  return lookup.take();
}

// One lookup on its helper thread. Shared by the waiting caller and the thread: a caller that
// gives up at its deadline drops its share, and the thread's keeps the state until it returns.
struct NameLookup::State {
  std::string name;
  std::string service;
  Fd done_event;  // readable once `done` is set
  // Guards the plain fields `rc` and `found`: the thread writes them before the release store, and
  // the caller reads them only after an acquire load has seen true.
  std::atomic<bool> done{false};
  int rc = 0;
  std::vector<SocketAddress> found;

  void run() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (rc == EAI_ADDRFAMILY || rc == EAI_NONAME || rc == EAI_NODATA) {
      // A name whose only addresses are of a family without a configured address still
      // deserves an attempt (localhost as ::1 alone, say).
      hints.ai_flags = 0;
      rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    }
    if (rc == 0) {
      for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) found.push_back(from_addrinfo(*ai));
      }
      ::freeaddrinfo(list);
    }
    // Set before the eventfd is written. In the other order the caller could wake, find `done`
    // still false and have to go round again.
    done.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable after this. The thread's share of State
    // keeps it open even when the caller has gone.
    ssize_t n = ::write(done_event.get(), &one, sizeof one);
    (void)n;
  }
};

NameLookup::NameLookup(std::string_view host, std::uint16_t port, Deadline deadline, const Cancellation* cancel)
    : deadline_(deadline), cancel_(cancel) {
  // Comes first, so a call that is already late or canceled fails even for a literal.
  if (auto in_time = still_in_time(deadline, cancel); !in_time) {
    result_ = fail(std::move(in_time).error());
    return;
  }
  if (auto literal = numeric_address(host, port)) {
    result_ = std::vector<SocketAddress>{*literal};
    return;
  }
  state_ = std::make_shared<State>();
  // A copy, since `host` is only a view and the thread may outlive the caller's string.
  state_->name = std::string(without_brackets(host));
  state_->service = std::to_string(port);
  state_->done_event = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->done_event.valid()) {
    result_ = fail(fmt::format("failed to lookup address information: {}", errno_text(errno)));
    return;
  }
  try {
    // Captures the shared state and not `this`, so the NameLookup can be destroyed while
    // getaddrinfo is still running.
    std::thread([state = state_] { state->run(); }).detach();
  } catch (const std::system_error& e) {
    result_ = fail(fmt::format("failed to lookup address information: {}", e.what()));
  }
}

NameLookup::~NameLookup() = default;

Deadline NameLookup::wants(std::vector<pollfd>& fds) const {
  // `state_` is null after a literal or an expired call, so this may run only while the lookup is
  // unfinished.
  fds.push_back({state_->done_event.get(), POLLIN, 0});
  if (cancel_ != nullptr && cancel_->fd() >= 0) fds.push_back({cancel_->fd(), POLLIN, 0});
  return deadline_;
}

void NameLookup::advance(std::span<const pollfd>) {
  // Checked before `done`, so an answer that arrives in the same wake as the deadline or a stop is
  // dropped.
  if (auto in_time = still_in_time(deadline_, cancel_); !in_time) {
    result_ = fail(std::move(in_time).error());
    return;
  }
  if (!state_->done.load(std::memory_order_acquire)) return;
  const int rc = state_->rc;
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && state_->found.empty())) {
    result_ = fail("could not resolve to any address");
  } else if (rc != 0) {
    result_ = fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  } else {
    // Moving is allowed because the thread does not touch `found` again once `done` is set.
    result_ = std::move(state_->found);
  }
}

void NameLookup::wait_failed(const Error& cause) { result_ = fail(cause); }

// With three IPv6 addresses a, b, c followed by one IPv4 address x, the result is a, x, b, c: once
// the shorter family runs out, the rest of the longer one follows in order.
std::vector<SocketAddress> interleave_families(std::vector<SocketAddress> addresses) {
  if (addresses.empty()) return addresses;
  const int first = addresses.front().family();
  std::vector<SocketAddress> same, other;
  for (SocketAddress& a : addresses) (a.family() == first ? same : other).push_back(a);
  std::vector<SocketAddress> out;
  out.reserve(addresses.size());
  for (size_t i = 0; i < same.size() || i < other.size(); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

}  // namespace korvel::net
