#pragma once
// Test helpers: loopback listeners of either family, one that answers no connect at all (a black
// hole), a peer that never answers, addresses to inject into the connect race and a proxy that grants
// a tunnel; for the net, transport, HTTP exchange and platform-probe tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/net/socket.hpp"

namespace korvel::net::testing {

// 127.0.0.1:`port` or [::1]:`port`.
inline SocketAddress loopback(int family, std::uint16_t port) {
  SocketAddress a;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

inline std::uint16_t port_of(const SocketAddress& a) {
  return ntohs(a.family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

// The address `fd` is connected to.
inline SocketAddress peer_of(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) a.length = 0;
  return a;
}

// A listening socket on the loopback address of `family` (port 0: a free one). Throws when the
// port is taken.
class Listener {
 public:
  Listener(int family, std::uint16_t port = 0, int backlog = 16) {
    fd_ = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (family == AF_INET6) ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    address_ = loopback(family, port);
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address_.storage), address_.length) != 0 ||
        ::listen(fd_.get(), backlog) != 0) {
      throw std::runtime_error("cannot listen on loopback port " + std::to_string(port));
    }
    socklen_t len = sizeof address_.storage;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address_.storage), &len);
  }
  int fd() const { return fd_.get(); }
  const SocketAddress& address() const { return address_; }
  std::uint16_t port() const { return port_of(address_); }

 private:
  Fd fd_;
  SocketAddress address_;
};

// A port where connects neither complete nor fail: a listener with a backlog of 0 whose accept
// queue one connection (never accepted) fills, so further SYNs are dropped, as on a network that
// swallows them.
class BlackHole {
 public:
  explicit BlackHole(int family, std::uint16_t port = 0) : listener_(family, port, 0) {
    filler_ = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const SocketAddress& a = listener_.address();
    if (!filler_.valid() || ::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  const SocketAddress& address() const { return listener_.address(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  Fd filler_;
};

// One port number that serves on 127.0.0.1 and is a black hole on [::1].
struct DualStackPort {
  DualStackPort() {
    for (int tries = 0; tries < 20; ++tries) {
      auto v4 = std::make_unique<Listener>(AF_INET);
      try {
        black_hole = std::make_unique<BlackHole>(AF_INET6, v4->port());
      } catch (const std::runtime_error&) {
        continue;  // the number is taken on ::1
      }
      serving = std::move(v4);
      return;
    }
    throw std::runtime_error("no port free on both loopback addresses");
  }
  std::uint16_t port() const { return serving->port(); }

  std::unique_ptr<Listener> serving;
  std::unique_ptr<BlackHole> black_hole;
};

// A peer that accepts one connection, reads what comes and never answers; it notes when the client
// closed.
class SilentPeer {
 public:
  SilentPeer() : listener_(AF_INET) {
    thread_ = std::thread([this] {
      Fd conn(::accept(listener_.fd(), nullptr, nullptr));
      char buf[4096];
      while (conn.valid() && ::recv(conn.get(), buf, sizeof buf, 0) > 0) {
      }
      closed_at_ = std::chrono::steady_clock::now();
      closed_ = conn.valid();
    });
  }
  ~SilentPeer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // When the client's close arrived, waiting up to `wait` for it.
  std::optional<std::chrono::steady_clock::time_point> closed_within(std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!closed_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!closed_) return std::nullopt;
    return closed_at_.load();
  }

 private:
  Listener listener_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::steady_clock::time_point> closed_at_{};
  std::thread thread_;
};

// A proxy that reads one CONNECT request, grants the tunnel and closes it, so the TLS handshake
// after it fails.
class GrantingProxy {
 public:
  GrantingProxy() : listener_(AF_INET) {
    thread_ = std::thread([this] {
      Fd conn(::accept(listener_.fd(), nullptr, nullptr));
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        char buf[512];
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  ~GrantingProxy() {
    ::shutdown(listener_.fd(), SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::thread thread_;
};

}  // namespace korvel::net::testing
