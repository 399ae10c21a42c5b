#include "support/net/connector.hpp"

#include <fmt/format.h>

#include "support/log/log.hpp"
#include "support/text/reason_phrase.hpp"

namespace korvel::net {
namespace {

constexpr std::string_view kLogTarget = "korvel_controlplane::connection";
constexpr size_t kMaxReplyHead = 64 * 1024;

Result<Stream> tls_over(Fd fd, const TlsConfig& tls, const ServerName& name, const std::vector<std::string>& alpn,
                        std::string early, Deadline deadline, const Cancellation* cancel) {
  auto session = TlsSession::handshake(tls, fd.get(), name, alpn, std::move(early), deadline, cancel);
  if (!session) return fail(std::move(session).error());
  return Stream{std::move(fd), std::move(*session)};
}

}  // namespace

Result<Stream> DirectConnector::connect(Deadline deadline, const Cancellation* cancel) const {
  std::optional<ServerName> name;
  if (tls_) {
    auto checked = make_server_name(host_);
    if (!checked) return fail_with("invalid server name", std::move(checked).error());
    name = std::move(*checked);
  }
  auto fd = tcp_connect(host_, port_, deadline, cancel);
  if (!fd) return fail_with("tcp connect error", std::move(fd).error());
  if (!tls_) return Stream{std::move(*fd), nullptr};
  auto stream = tls_over(std::move(*fd), *tls_, *name, alpn_, {}, deadline, cancel);
  if (!stream) return fail_with("TLS handshake failed", std::move(stream).error());
  return stream;
}

std::string connect_request(const std::string& target, const std::optional<std::string>& proxy_authorization) {
  if (!proxy_authorization) return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target);
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\n\r\n", target,
                     *proxy_authorization);
}

Result<std::string> connect_handshake(int fd, const std::string& target, Deadline deadline, const Cancellation* cancel,
                                      const std::optional<std::string>& proxy_authorization) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#') {
      return fail("could not build HTTP CONNECT request: invalid uri character");
    }
  }
  if (proxy_authorization) {
    for (unsigned char c : *proxy_authorization) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("could not build HTTP CONNECT request: invalid header value");
    }
  }
  if (auto sent = write_all(fd, connect_request(target, proxy_authorization), deadline, cancel); !sent) {
    return fail(fmt::format("unable to send HTTP CONNECT request: {}", sent.error().message()));
  }
  std::string got;
  size_t head_end = std::string::npos;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > kMaxReplyHead) return fail("unable to send HTTP CONNECT request: message head is too large");
    auto chunk = read_some(fd, deadline, cancel);
    if (!chunk) return fail(fmt::format("unable to send HTTP CONNECT request: {}", chunk.error().message()));
    if (chunk->empty()) {
      return fail("unable to send HTTP CONNECT request: connection closed before message completed");
    }
    got += *chunk;
  }
  // "HTTP/1.x SSS reason"
  std::string_view line(got.data(), got.find("\r\n"));
  int status = -1;
  if (line.size() >= 12 && (line.substr(0, 9) == "HTTP/1.1 " || line.substr(0, 9) == "HTTP/1.0 ") &&
      (line.size() == 12 || line[12] == ' ')) {
    status = 0;
    for (char c : line.substr(9, 3)) {
      if (c < '0' || c > '9') {
        status = -1;
        break;
      }
      status = status * 10 + (c - '0');
    }
  }
  if (status < 100) return fail("unable to send HTTP CONNECT request: invalid HTTP status line");
  if (status < 200 || status > 299) {
    auto reason = text::reason_phrase(static_cast<std::uint16_t>(status));
    return fail(fmt::format("non-success status from HTTP CONNECT request: {}{}{}", status, reason ? " " : "",
                            reason ? *reason : std::string_view()));
  }
  return got.substr(head_end + 4);
}

Result<Stream> ProxyConnector::connect(Deadline deadline, const Cancellation* cancel) const {
  std::string target = fmt::format("{}:{}", target_host_, target_port_);
  auto fd = tcp_connect(proxy_host_, proxy_port_, deadline, cancel);
  if (!fd) {
    return fail(fmt::format("TCP connect to {}:{} failed: {}", proxy_host_, proxy_port_, fd.error().message()));
  }
  log::debug(kLogTarget, "connected to upstream HTTP proxy at: {}:{}", proxy_host_, proxy_port_);
  auto early = connect_handshake(fd->get(), target, deadline, cancel, proxy_authorization_);
  if (!early) return fail(fmt::format("CONNECT handshake to {} failed: {}", target, early.error().message()));
  log::debug(kLogTarget, "CONNECT tunnel established to {}", target);
  auto name = make_server_name(target_host_);
  if (!name) return fail(fmt::format("invalid server name: {}", name.error().message()));
  auto stream = tls_over(std::move(*fd), *tls_, *name, alpn_, std::move(*early), deadline, cancel);
  if (!stream) {
    return fail(fmt::format("TLS handshake through upstream HTTP proxy failed: {}", stream.error().message()));
  }
  log::debug(kLogTarget, "TLS handshake to {} complete", target);
  return stream;
}

}  // namespace korvel::net
