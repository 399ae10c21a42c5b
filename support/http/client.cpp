#include "support/http/client.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "support/http/reply_reader.hpp"
#include "support/net/connector.hpp"
#include "support/net/system_proxy.hpp"
#include "support/net/tls.hpp"
#include "support/net/uri.hpp"
#include "support/text/base64.hpp"
#include "support/text/form_urlencoded.hpp"
#include "support/url/url.hpp"

namespace korvel::http {
namespace {

using Clock = std::chrono::steady_clock;

Failure make_failure(Failure::Kind kind, std::string context, std::string cause, bool timed_out = false,
                     bool canceled = false) {
  return call_failure(kind, std::move(context), Error(std::move(cause)), timed_out, canceled);
}

std::string without_user_info(const url::Url& u) {
  std::string out = u.redacted();
  if (u.query()) out += "?" + *u.query();
  return out;
}

std::string send_context(const url::Url& u) { return fmt::format("error sending request for url ({})", u.redacted()); }

// The time limits of one send: the connect limit applies to each connection, the total one to
// everything, redirects included.
struct Limits {
  Clock::time_point total;
  std::chrono::milliseconds connect_timeout;
  Clock::time_point connect_deadline() const { return std::min(total, Clock::now() + connect_timeout); }
};

// One hop of a send: what goes on the wire and where.
struct Hop {
  url::Url target;  // without fragment
  std::string method;
  HeaderList headers;
  std::optional<std::string> body;
};

struct Route {
  std::optional<net::ProxyAddress> proxy;
  std::optional<std::string> proxy_authorization;  // a secret
};

Result<Route> route_for(const Request& request, const url::Url& target) {
  Route route;
  switch (request.proxy.mode) {
    case ProxySetting::Mode::kNone:
      return route;
    case ProxySetting::Mode::kFromEnvironment: {
      net::Uri uri;
      uri.scheme = target.scheme();
      uri.host = target.host_text();
      uri.port = target.port_or_default();
      net::SystemProxyResolver resolver = net::SystemProxyResolver::from_system();
      route.proxy = resolver.proxy_for(uri);
      route.proxy_authorization = resolver.proxy_authorization_for(uri);
      return route;
    }
    case ProxySetting::Mode::kUrl:
      route.proxy = net::parse_proxy_value(request.proxy.url);
      if (!route.proxy || route.proxy->host.empty()) return fail("invalid proxy address");
      route.proxy_authorization = net::proxy_basic_authorization(request.proxy.url);
      return route;
  }
  return route;
}

std::string request_head(const Hop& hop, bool absolute_form, const std::optional<std::string>& proxy_authorization) {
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
    line("Authorization",
         "Basic " + text::base64_encode(text::percent_decode(u.username()) + ":" + text::percent_decode(u.password())));
  }
  for (const Header& h : hop.headers) line(h.name, h.value);
  if (hop.body && hop.method != "HEAD" && find_header(hop.headers, "content-length") == nullptr) {
    line("Content-Length", std::to_string(hop.body->size()));
  }
  head += "\r\n";
  return head;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host_text() == b.host_text() && a.port_or_default() == b.port_or_default();
}

class Exchange {
 public:
  Exchange(const Request& request, const Limits& limits, const net::Cancellation& cancel)
      : request_(request), limits_(limits), cancel_(cancel) {}

  Outcome run(const Hop& hop);

 private:
  // A failed wait or socket call as a failure of `kind`: time-outs and cancellation get their
  // own texts, any other cause is kept.
  Failure io_failure(Failure::Kind kind, std::string context, const Error& cause) const {
    if (cancel_.requested()) return make_failure(kind, std::move(context), kCanceledText, false, true);
    if (Clock::now() >= limits_.total) return make_failure(kind, std::move(context), kTimedOutText, true);
    return make_failure(kind, std::move(context), cause.chain_text());
  }
  Result<net::Stream> connect(const url::Url& target, const Route& route, net::Deadline deadline,
                              bool& absolute_form) const;

  const Request& request_;
  const Limits& limits_;
  const net::Cancellation& cancel_;
};

Result<net::Stream> Exchange::connect(const url::Url& target, const Route& route, net::Deadline deadline,
                                      bool& absolute_form) const {
  const bool https = target.scheme() == "https";
  std::shared_ptr<const net::TlsConfig> tls;
  if (https) {
    auto anchors = net::system_trust_anchors();
    if (!anchors) return fail(std::move(anchors).error());
    auto config = net::TlsConfig::shared(*anchors, request_.extra_root_pems);
    if (!config) return fail(std::move(config).error());
    tls = *config;
  }
  const std::string host = target.host_text();
  const std::uint16_t port = target.port_or_default().value_or(https ? 443 : 80);
  absolute_form = false;
  if (!route.proxy) return net::DirectConnector(host, port, tls, {"http/1.1"}).connect(deadline, &cancel_);
  const std::uint16_t proxy_port = route.proxy->port.value_or(80);
  if (https) {
    return net::ProxyConnector(route.proxy->host, proxy_port, host, port, tls, {"http/1.1"}, route.proxy_authorization,
                               "korvel_support::http_client")
        .connect(deadline, &cancel_);
  }
  // Plain http goes to the proxy itself, in absolute form.
  absolute_form = true;
  auto stream = net::DirectConnector(route.proxy->host, proxy_port, nullptr).connect(deadline, &cancel_);
  if (!stream) {
    return fail(
        fmt::format("TCP connect to {}:{} failed: {}", route.proxy->host, proxy_port,
                    stream.error().cause() != nullptr ? stream.error().cause()->message() : stream.error().message()));
  }
  return stream;
}

Outcome Exchange::run(const Hop& hop) {
  const url::Url& target = hop.target;
  const std::string context = send_context(target);
  auto route = route_for(request_, target);
  if (!route) return tl::unexpected(make_failure(Failure::Kind::kSend, context, route.error().message()));

  bool absolute_form = false;
  const net::Deadline connect_deadline = limits_.connect_deadline();
  auto stream = connect(target, *route, connect_deadline, absolute_form);
  if (!stream) {
    if (cancel_.requested()) {
      return tl::unexpected(make_failure(Failure::Kind::kSend, context, kCanceledText, false, true));
    }
    // The connector's own texts stay: they tell which step (proxy, tunnel, TLS) did not answer.
    Failure f = make_failure(Failure::Kind::kSend, context, stream.error().chain_text());
    f.timed_out = Clock::now() >= connect_deadline;
    return tl::unexpected(std::move(f));
  }

  std::string wire = request_head(hop, absolute_form, route->proxy_authorization);
  if (hop.body && hop.method != "HEAD") wire += *hop.body;
  if (auto sent = net::stream_write(*stream, wire, limits_.total, &cancel_); !sent) {
    return tl::unexpected(io_failure(Failure::Kind::kSend, context, sent.error()));
  }
  wire.clear();
  wire.shrink_to_fit();

  ReplyReader reader(context, request_.max_body_bytes, hop.method == "HEAD");
  Outcome reply = read_reply(*stream, reader, limits_.total, cancel_);
  if (reply) reply->url = without_user_info(target);
  return reply;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The client frames the body itself: a caller's framing that disagreed with it would let the peer
// read the rest of the body as another request.
Result<void> check_framing(const Request& request) {
  const std::uint64_t body = request.body && request.method != "HEAD" ? request.body->size() : 0;
  const Header* length = nullptr;
  for (const Header& h : request.headers) {
    if (header_name_equal(h.name, "transfer-encoding")) {
      return fail("header Transfer-Encoding is not allowed: the client frames the body");
    }
    if (!header_name_equal(h.name, "content-length")) continue;
    if (length != nullptr) return fail("header Content-Length is given more than once");
    length = &h;
  }
  if (length == nullptr) return {};
  const std::optional<std::uint64_t> given = decimal(length->value);
  if (!given) return fail(fmt::format("header Content-Length is not a number (the body has {} bytes)", body));
  if (*given != body) return fail(fmt::format("header Content-Length says {} but the body has {} bytes", *given, body));
  return {};
}

Outcome send_request(const Request& request) {
  Result<url::Url> parsed = url::Url::parse(request.url);
  if (!parsed) return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", parsed.error().message()));
  const url::Url& u = *parsed;
  const std::string context = send_context(u);
  if (u.scheme() != "http" && u.scheme() != "https") {
    return tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error", "URL scheme is not allowed"));
  }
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
  if (request.stop.stop_requested()) {
    return tl::unexpected(make_failure(Failure::Kind::kSend, context, kCanceledText, false, true));
  }
  // Zero means there is no time at all, not "no limit".
  if (request.connect_timeout.count() <= 0 || request.timeout.count() <= 0) {
    return tl::unexpected(make_failure(Failure::Kind::kSend, context, kTimedOutText, true));
  }

  const Limits limits{Clock::now() + request.timeout, request.connect_timeout};
  const net::Cancellation cancel(request.stop);
  Exchange exchange(request, limits, cancel);
  Hop hop{u, request.method, request.headers, request.body};
  hop.target.set_fragment(std::nullopt);  // never sent
  for (int hops = 0;; ++hops) {
    Outcome outcome = exchange.run(hop);
    if (!outcome || !request.redirects.follow || !is_redirect(outcome->status)) return outcome;
    const Header* location = outcome->header("location");
    if (location == nullptr) return outcome;
    const std::string shown = hop.target.redacted();
    auto redirect_failure = [&shown](std::string cause) {
      return tl::unexpected(make_failure(
          Failure::Kind::kSend, fmt::format("error following redirect for url ({})", shown), std::move(cause)));
    };
    Result<url::Url> next = url::Url::parse(location->value, &hop.target);
    if (!next) return redirect_failure(next.error().message());
    if (next->scheme() != "http" && next->scheme() != "https") return redirect_failure("URL scheme is not allowed");
    if (hops >= request.redirects.max_redirects) return redirect_failure("too many redirects");
    if (outcome->status == 303 ? hop.method != "HEAD"
                               : (outcome->status == 301 || outcome->status == 302) && hop.method == "POST") {
      hop.method = "GET";
      hop.body.reset();
      std::erase_if(hop.headers, [](const Header& h) {
        return header_name_equal(h.name, "content-length") || header_name_equal(h.name, "content-type");
      });
    }
    next->set_fragment(std::nullopt);
    // Credentials meant for one origin do not follow the request to another.
    if (!same_origin(hop.target, *next)) {
      std::erase_if(hop.headers, [](const Header& h) {
        return header_name_equal(h.name, "authorization") || header_name_equal(h.name, "cookie");
      });
    }
    hop.target = std::move(*next);
  }
}

}  // namespace

Outcome send(const Request& request) {
  try {
    return send_request(request);
  } catch (...) {
    // What can throw here is an allocation; by now the reply and buffers of the call are freed.
    std::string context = "error sending request";
    try {
      if (Result<url::Url> u = url::Url::parse(request.url)) context = send_context(*u);
    } catch (...) {
    }
    return tl::unexpected(make_failure(Failure::Kind::kSend, std::move(context), "out of memory"));
  }
}

Result<Response> fetch(const Request& request) {
  Outcome outcome = send(request);
  if (!outcome) return fail(std::move(outcome.error().error));
  return std::move(*outcome);
}

}  // namespace korvel::http
