#include "support/http/client.hpp"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "support/http/reply_reader.hpp"
#include "support/http/request_wire.hpp"
#include "support/net/connector.hpp"
#include "support/net/system_proxy.hpp"
#include "support/net/tls.hpp"
#include "support/net/uri.hpp"
#include "support/url/url.hpp"

namespace korvel::http {
namespace {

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

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme() == b.scheme() && a.host_text() == b.host_text() && a.port_or_default() == b.port_or_default();
}

class HopSender {
 public:
  HopSender(const Request& request, const Limits& limits, const net::Cancellation& cancel)
      : request_(request), limits_(limits), cancel_(cancel) {}

  Outcome run(const Hop& hop);

 private:
  Result<net::Stream> connect(const url::Url& target, const Route& route, net::Deadline deadline,
                              bool& absolute_form) const;

  const Request& request_;
  const Limits& limits_;
  const net::Cancellation& cancel_;
};

Result<net::Stream> HopSender::connect(const url::Url& target, const Route& route, net::Deadline deadline,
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

Outcome HopSender::run(const Hop& hop) {
  const url::Url& target = hop.target;
  const std::string context = send_context(target);
  auto route = route_for(request_, target);
  if (!route) return tl::unexpected(make_failure(Failure::Kind::kSend, context, route.error().message()));

  bool absolute_form = false;
  const net::Deadline connect_deadline = limits_.connect_deadline();
  auto stream = connect(target, *route, connect_deadline, absolute_form);
  if (!stream) return tl::unexpected(connect_failure(context, stream.error(), connect_deadline, cancel_.requested()));

  std::string wire = request_bytes(hop, absolute_form, route->proxy_authorization);
  if (auto sent = net::stream_write(*stream, wire, limits_.total, &cancel_); !sent) {
    return tl::unexpected(step_failure(Failure::Kind::kSend, context, sent.error(), limits_.total, cancel_.requested()));
  }
  wire.clear();
  wire.shrink_to_fit();

  ReplyReader reader(context, request_.max_body_bytes, hop.method == "HEAD");
  Outcome reply = read_reply(*stream, reader, limits_.total, cancel_);
  if (reply) reply->url = without_user_info(target);
  return reply;
}

Outcome send_request(const Request& request) {
  auto checked = check_request(request);
  if (!checked) return tl::unexpected(std::move(checked).error());
  const url::Url& u = *checked;

  const Limits limits = Limits::of(request);
  const net::Cancellation cancel(request.stop);
  HopSender sender(request, limits, cancel);
  Hop hop{u, request.method, request.headers, request.body};
  hop.target.set_fragment(std::nullopt);  // never sent
  for (int hops = 0;; ++hops) {
    Outcome outcome = sender.run(hop);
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
    return tl::unexpected(make_failure(Failure::Kind::kSend, std::move(context), kOutOfMemoryText));
  }
}

Result<Response> fetch(const Request& request) {
  Outcome outcome = send(request);
  if (!outcome) return fail(std::move(outcome.error().error));
  return std::move(*outcome);
}

}  // namespace korvel::http
