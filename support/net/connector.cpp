/*
 * Opens the byte streams that requests run on, either straight to the server or through a proxy,
 * with one shared TLS step. On the proxy path the CONNECT exchange runs on the raw socket first,
 * and TLS with the target then runs over the same descriptor. Bytes read past the proxy's reply
 * head have already left the socket, so they are handed on to the TLS session. Each network step
 * gets the same deadline and cancellation, and a failure returns at once with a text that names
 * the step.
 */
#include "support/net/connector.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <fmt/format.h>

#include "support/log/log.hpp"
#include "support/text/reason_phrase.hpp"

namespace korvel::net {
namespace {

namespace beast_http = boost::beast::http;
using beast_error = boost::system::error_code;

// Bounds both the parser's header and, in `connect_handshake`, the buffer the reply is gathered
// in.
constexpr size_t kMaxReplyHead = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;

// The head of the proxy's reply, read by the rules of any reply head. A reply to CONNECT has no
// body: what follows the head is the tunnel's.
class ConnectReplyParser final : public beast_http::basic_parser<false> {
 public:
  ConnectReplyParser() {
    header_limit(static_cast<std::uint32_t>(kMaxReplyHead));
    // The parser is then done at the end of the head, even if the reply has a Content-Length.
    // Without this it would wait for a body and take tunnel bytes for it.
    skip(true);
  }
  int status = -1;  // set once the status line was read whole

 private:
  // `basic_parser` leaves these callbacks pure virtual, so each needs a body; the status code is
  // the one thing kept from the reply.
  void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       beast_error& ec) override {
    ec = beast_http::error::bad_method;  // never called for a response parser
  }
  void on_response_impl(int code, boost::beast::string_view, int, beast_error&) override { status = code; }
  void on_field_impl(beast_http::field, boost::beast::string_view, boost::beast::string_view, beast_error&) override {}
  void on_header_impl(beast_error&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast_error&) override {}
  size_t on_body_impl(boost::beast::string_view bytes, beast_error&) override { return bytes.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, beast_error&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, beast_error&) override {
    return bytes.size();
  }
  void on_finish_impl(beast_error&) override {}
};

// Whether `got`, grown from `before` bytes, should be parsed now: the first bytes came (they may
// be no HTTP at all), the head is complete, a line ends other than in CRLF (the parser refuses
// that at once), or the status line just ended.
bool worth_parsing(const std::string& got, size_t before, bool status_known) {
  // This also keeps `got[i - 1]` in range below, since `i` starts at `before`.
  if (before == 0) return true;
  for (size_t i = before; i < got.size(); ++i) {
    // Until the status is known each line end calls for a parse; after that a line feed does so
    // here only if no carriage return precedes it. Looking one byte back also pairs a CR and LF
    // that came in separate reads.
    if (got[i] == '\n' && (got[i - 1] != '\r' || !status_known)) return true;
    if (got[i - 1] == '\r' && got[i] != '\n') return true;
  }
  // Up to three bytes of the blank line may have come earlier, so with 100 bytes before this read
  // the search starts at 97.
  return got.find("\r\n\r\n", before > 3 ? before - 3 : 0) != std::string::npos;
}

// `fd` keeps ownership during the handshake, which borrows the number, and moves into the stream
// once that has succeeded. `early` holds bytes already read from the socket that belong to the TLS
// session.
Result<Stream> tls_over(Fd fd, const TlsConfig& tls, const ServerName& name, const std::vector<std::string>& alpn,
                        std::string early, Deadline deadline, const Cancellation* cancel) {
  auto session = TlsSession::handshake(tls, fd.get(), name, alpn, std::move(early), deadline, cancel);
  if (!session) return fail(std::move(session).error());
  return Stream{std::move(fd), std::move(*session)};
}

}  // namespace

Result<Stream> DirectConnector::connect(Deadline deadline, const Cancellation* cancel) const {
  std::optional<ServerName> name;
  // The name is checked before the TCP connect, so a bad host fails without opening a connection.
  if (tls_) {
    auto checked = make_server_name(host_);
    if (!checked) return fail_with("invalid server name", std::move(checked).error());
    name = std::move(*checked);
  }
  auto fd = tcp_connect(host_, port_, deadline, cancel);
  if (!fd) return fail_with(kTcpConnectError, std::move(fd).error());
  if (!tls_) return Stream{std::move(*fd), nullptr};
  auto stream = tls_over(std::move(*fd), *tls_, *name, alpn_, {}, deadline, cancel);
  if (!stream) return fail_with("TLS handshake failed", std::move(stream).error());
  return stream;
}

// The target serves as both request target and Host: `a:443` gives "CONNECT a:443 HTTP/1.1" and
// then "Host: a:443".
std::string connect_request(const std::string& target, const std::optional<std::string>& proxy_authorization) {
  if (!proxy_authorization) return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", target);
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: {1}\r\n\r\n", target,
                     *proxy_authorization);
}

Result<std::string> connect_handshake(int fd, const std::string& target, Deadline deadline, const Cancellation* cancel,
                                      const std::optional<std::string>& proxy_authorization) {
  // The target goes into the request as it stands, so a space or line break in it would change the
  // request line. '/', '?' and '#' would start a path, query or fragment, which "host:port" does
  // not have.
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#') {
      return fail("could not build HTTP CONNECT request: invalid uri character");
    }
  }
  if (proxy_authorization) {
    for (unsigned char c : *proxy_authorization) {
      // CR and LF fall under the refused control characters, as they would end the field early.
      // Tab and bytes from 0x80 up pass.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("could not build HTTP CONNECT request: invalid header value");
    }
  }
  if (auto sent = write_all(fd, connect_request(target, proxy_authorization), deadline, cancel); !sent) {
    return fail(fmt::format("unable to send HTTP CONNECT request: {}", sent.error().message()));
  }
  std::string got;
  bool status_known = false;
  for (;;) {
    // Checked before each read, so the buffer can pass the limit by one chunk at most: at exactly
    // 65536 bytes another 16384 may still be read.
    if (got.size() > kMaxReplyHead) return fail("unable to send HTTP CONNECT request: message head is too large");
    const size_t before = got.size();
    got.resize(before + kReadChunk);
    auto n = read_into(fd, got.data() + before, kReadChunk, deadline, cancel);
    // Cuts the buffer back to the bytes that came; the zeros added by the first `resize` would
    // otherwise be parsed as part of the reply.
    got.resize(before + (n ? *n : 0));
    if (!n) return fail(fmt::format("unable to send HTTP CONNECT request: {}", n.error().message()));
    if (*n == 0) return fail("unable to send HTTP CONNECT request: connection closed before message completed");
    if (!worth_parsing(got, before, status_known)) continue;
    // A fresh parser each time: the head is parsed from one piece, and only a few times.
    ConnectReplyParser parser;
    beast_error ec;
    const size_t used = parser.put(boost::asio::const_buffer(got.data(), got.size()), ec);
    // Tells the next `worth_parsing` call whether the status line is done, and picks the error
    // text below.
    status_known = parser.status >= 0;
    if (ec == beast_http::error::header_limit) {
      return fail("unable to send HTTP CONNECT request: message head is too large");
    }
    // `need_more` means the head is not complete yet, so it leads to another read.
    if (ec && ec != beast_http::error::need_more) {
      if (!status_known) return fail("unable to send HTTP CONNECT request: invalid HTTP status line");
      return fail(fmt::format("unable to send HTTP CONNECT request: invalid reply head: {}", ec.message()));
    }
    if (!parser.is_done()) continue;
    // Three digits can still spell too low a number: 042 arrives here as 42.
    if (parser.status < 100) return fail("unable to send HTTP CONNECT request: invalid HTTP status line");
    // A 1xx reply also ends the attempt; no later final reply is awaited. A code without a known
    // phrase prints as the bare number, with no space after it.
    if (parser.status < 200 || parser.status > 299) {
      auto reason = text::reason_phrase(static_cast<std::uint16_t>(parser.status));
      return fail(fmt::format("non-success status from HTTP CONNECT request: {}{}{}", parser.status,
                              reason ? " " : "", reason ? *reason : std::string_view()));
    }
    // With a 19-byte head in a buffer of 24 bytes, `used` is 19 and the last 5 bytes are returned.
    // The result is empty when nothing followed the head.
    return got.substr(used);
  }
}

Result<Stream> ProxyConnector::connect(Deadline deadline, const Cancellation* cancel) const {
  std::string target = fmt::format("{}:{}", target_host_, target_port_);
  auto fd = tcp_connect(proxy_host_, proxy_port_, deadline, cancel);
  if (!fd) {
    return fail(fmt::format("TCP connect to {}:{} failed: {}", proxy_host_, proxy_port_, fd.error().message()));
  }
  log::debug(log_target_, "connected to upstream HTTP proxy at: {}:{}", proxy_host_, proxy_port_);
  auto early = connect_handshake(fd->get(), target, deadline, cancel, proxy_authorization_);
  if (!early) return fail(fmt::format("CONNECT handshake to {} failed: {}", target, early.error().message()));
  log::debug(log_target_, "CONNECT tunnel established to {}", target);
  // TLS runs through the tunnel to the target, so the target's host is the name to check, not the
  // proxy's. This comes after the CONNECT exchange, so a proxy failure is reported ahead of a bad
  // name.
  auto name = make_server_name(target_host_);
  if (!name) return fail(fmt::format("invalid server name: {}", name.error().message()));
  // Dropping `early` here would lose the start of the target's data whenever it came in the same
  // read as the proxy's reply.
  auto stream = tls_over(std::move(*fd), *tls_, *name, alpn_, std::move(*early), deadline, cancel);
  if (!stream) {
    return fail(fmt::format("TLS handshake through upstream HTTP proxy failed: {}", stream.error().message()));
  }
  log::debug(log_target_, "TLS handshake to {} complete", target);
  return stream;
}

}  // namespace korvel::net
