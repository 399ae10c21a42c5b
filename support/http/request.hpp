#pragma once
// One HTTP request as the client sends it. Nothing is added behind the caller's back:
// no User-Agent, no Content-Type, no Accept, no Expect unless listed in `headers`.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/http/headers.hpp"

namespace korvel::http {

// Whether 3xx replies are followed. The default never follows.
struct RedirectPolicy {
  bool follow = false;
  int max_redirects = 0;
  static RedirectPolicy none() { return {}; }
  static RedirectPolicy limited(int max) { return {true, max}; }
};

// Which proxy carries the request. Chosen explicitly by every caller.
struct ProxySetting {
  enum class Mode {
    kNone,             // always direct, whatever the environment says (metadata services)
    kFromEnvironment,  // http_proxy / https_proxy / all_proxy / no_proxy, as the system proxy resolver
    kUrl,              // this proxy
  };
  Mode mode = Mode::kFromEnvironment;
  std::string url;  // for kUrl
  static ProxySetting none() { return {Mode::kNone, {}}; }
  static ProxySetting from_environment() { return {Mode::kFromEnvironment, {}}; }
  static ProxySetting proxy(std::string url) { return {Mode::kUrl, std::move(url)}; }
};

// The gRPC message limit, for the same reason: no peer makes a reply grow without bound.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;     // absolute http or https URL (WHATWG rules)
  HeaderList headers;  // sent in this order, duplicates kept
  std::optional<std::string> body;  // bytes; absent means no body at all

  // Zero is an immediate time-out, never "no limit".
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // whole request, body included

  RedirectPolicy redirects = RedirectPolicy::none();
  ProxySetting proxy = ProxySetting::from_environment();
  // The longest body kept; a longer one fails the call as a body failure. Reply heads are
  // bounded at 64 KiB whatever this says.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // PEM certificates trusted in addition to the system roots.
  std::vector<std::string> extra_root_pems;
  // Cancels the transfer when stop is requested.
  std::stop_token stop;
};

}  // namespace korvel::http
