/*
 * Decides whether a request may be sent, writes its bytes and words the failures of the steps
 * before a reply. check_request validates the request and returns its parsed URL; request_bytes
 * later serializes one hop and relies on the framing rules checked there, because it writes a
 * caller's Content-Length unchanged. Limits holds one fixed total deadline from which the connect
 * deadlines are derived. The failure helpers use those deadlines and the canceled flag to tell a
 * stop, a time-out and other causes apart.
 */
#include "support/http/request_wire.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "support/http/reply_reader.hpp"
#include "support/text/base64.hpp"
#include "support/text/form_urlencoded.hpp"

namespace korvel::http {
namespace {

using Clock = std::chrono::steady_clock;

// Reads a whole unsigned decimal number, ignoring spaces and tabs around it. Empty text, a sign,
// any other character or a value above 64 bits gives nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a digit 5 still
    // fits and gives UINT64_MAX, while a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The client frames the body itself: a caller's framing that disagreed with it would let the peer
// read the rest of the body as another request.
Result<void> check_framing(const Request& request) {
  // Must match request_bytes, which writes no body for HEAD: a HEAD request holding 7 bytes passes
  // with Content-Length 0 and fails with 7.
  const std::uint64_t body = request.body && request.method != "HEAD" ? request.body->size() : 0;
  const Header* length = nullptr;
  for (const Header& h : request.headers) {
    if (header_name_equal(h.name, "transfer-encoding")) {
      return fail("header Transfer-Encoding is not allowed: the client frames the body");
    }
    if (!header_name_equal(h.name, "content-length")) continue;
    // A repeated length is refused even when both values agree.
    if (length != nullptr) return fail("header Content-Length is given more than once");
    length = &h;
  }
  if (length == nullptr) return {};
  const std::optional<std::uint64_t> given = decimal(length->value);
  if (!given) return fail(fmt::format("header Content-Length is not a number (the body has {} bytes)", body));
  if (*given != body) return fail(fmt::format("header Content-Length says {} but the body has {} bytes", *given, body));
  return {};
}

}  // namespace

tl::expected<url::Url, Failure> check_request(const Request& request) {
  Result<url::Url> parsed = url::Url::parse(request.url);
  if (!parsed) return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", parsed.error().message()));
  const url::Url& u = *parsed;
  if (u.scheme() != "http" && u.scheme() != "https") {
    return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", "URL scheme is not allowed"));
  }
  // Request is a plain struct that can be filled without the builder, so the header and method
  // checks are made here too.
  for (const Header& h : request.headers) {
    Result<void> ok = check_header(h.name, h.value);
    if (!ok) return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", ok.error().message()));
  }
  if (request.method.empty() || !is_valid_header_name(request.method)) {
    return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", "invalid HTTP method"));
  }
  if (Result<void> framed = check_framing(request); !framed) {
    return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", framed.error().message()));
  }
  // Comes after the format checks, so a malformed request is reported as kRequest even if it was
  // also stopped.
  if (request.stop.stop_requested()) {
    return tl::unexpected(make_failure(Failure::Kind::kSend, send_context(u), kCanceledText, false, true));
  }
  // Zero means there is no time at all, not "no limit".
  if (request.connect_timeout.count() <= 0 || request.timeout.count() <= 0) {
    return tl::unexpected(make_failure(Failure::Kind::kSend, send_context(u), kTimedOutText, true));
  }
  return std::move(*parsed);
}

Limits Limits::of(const Request& request) { return Limits{Clock::now() + request.timeout, request.connect_timeout}; }

// Counted afresh from each call but capped by the total. With 10 s to connect and 30 s in all, a
// connection begun after 25 s gets only 5 s.
net::Deadline Limits::connect_deadline() const { return std::min(total, Clock::now() + connect_timeout); }

std::string request_bytes(const Hop& hop, bool absolute_form, const std::optional<std::string>& proxy_authorization) {
  const url::Url& u = hop.target;
  std::string target;
  if (absolute_form) {
    target = fmt::format("{}://{}{}", u.scheme(), u.host_text(), u.port() ? fmt::format(":{}", *u.port()) : "");
  }
  target += u.path();
  if (u.query()) target += "?" + *u.query();

  std::string head = fmt::format("{} {} HTTP/1.1\r\n", hop.method, target);
  auto line = [&head](std::string_view name, std::string_view value) {
    head.append(name);
    head += ':';
    // An empty value leaves just the name and colon, with no trailing space.
    if (!value.empty()) {
      head += ' ';
      head.append(value);
    }
    head += "\r\n";
  };
  if (find_header(hop.headers, "host") == nullptr) {
    line("Host", u.port() ? fmt::format("{}:{}", u.host_text(), *u.port()) : u.host_text());
  }
  if (absolute_form && proxy_authorization) line("Proxy-Authorization", *proxy_authorization);
  // Credentials written into the URL, as browsers and command-line clients send them.
  if ((!u.username().empty() || !u.password().empty()) && find_header(hop.headers, "authorization") == nullptr) {
    // The URL keeps user info percent-encoded, so it is decoded first: u%40x:p is encoded as the
    // bytes u@x:p.
    line("Authorization",
         "Basic " + text::base64_encode(text::percent_decode(u.username()) + ":" + text::percent_decode(u.password())));
  }
  for (const Header& h : hop.headers) line(h.name, h.value);
  const bool with_body = hop.body && hop.method != "HEAD";
  // A present but empty body still gets Content-Length: 0; an absent one gets no length line.
  if (with_body && find_header(hop.headers, "content-length") == nullptr) {
    line("Content-Length", std::to_string(hop.body->size()));
  }
  head += "\r\n";
  if (with_body) head += *hop.body;
  return head;
}

std::string send_context(const url::Url& u) { return fmt::format("error sending request for url ({})", u.redacted()); }

std::string without_user_info(const url::Url& u) {
  std::string out = u.redacted();
  // redacted() leaves out the query along with the user info, so the query is put back.
  if (u.query()) out += "?" + *u.query();
  return out;
}

Failure make_failure(Failure::Kind kind, std::string context, std::string cause, bool timed_out, bool canceled) {
  return call_failure(kind, std::move(context), Error(std::move(cause)), timed_out, canceled);
}

Failure connect_failure(const std::string& context, const Error& cause, net::Deadline connect_deadline,
                        bool canceled) {
  if (canceled) return make_failure(Failure::Kind::kSend, context, kCanceledText, false, true);
  // The connector's own texts stay: they tell which step (proxy, tunnel, TLS) did not answer.
  Failure f = make_failure(Failure::Kind::kSend, context, cause.chain_text());
  // The clock decides, not the cause's wording: a refusal before the deadline is not a time-out,
  // whatever its text.
  f.timed_out = Clock::now() >= connect_deadline;
  return f;
}

// A stop takes precedence over an expired deadline, and both replace the cause's text. Unlike
// connect_failure, a time-out here does not keep the original cause.
Failure step_failure(Failure::Kind kind, std::string context, const Error& cause, net::Deadline total, bool canceled) {
  if (canceled) return make_failure(kind, std::move(context), kCanceledText, false, true);
  if (Clock::now() >= total) return make_failure(kind, std::move(context), kTimedOutText, true);
  return make_failure(kind, std::move(context), cause.chain_text());
}

}  // namespace korvel::http
