/*
 * Sends a request and walks its redirects by hand, so the scheme of each address is checked before
 * anything goes out to it. Each round sends, resolves the Location against the current URL, runs
 * the checks and rewrites the request for the next round. Other responses and transport errors go
 * back to the caller unchanged.
 */
#include "controlplane/agent/connection/https_only.hpp"

#include <fmt/format.h>

#include "support/url/url.hpp"

namespace korvel::controlplane {
namespace {

http::Failure failure(http::Failure::Kind kind, std::string context, std::string cause) {
  http::Failure f;
  f.kind = kind;
  f.error = Error(std::move(context), Error(std::move(cause)));
  return f;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

http::Outcome send_https_only(http::Request request) {
  const bool follow = request.redirects.follow;
  const int max_redirects = request.redirects.max_redirects;
  // Stops http::send from following redirects itself, which would hide the targets from the checks
  // in the loop.
  request.redirects = http::RedirectPolicy::none();
  Result<url::Url> current = url::Url::parse(request.url);
  if (!current) return http::send(request);  // fails with the parser's error
  if (current->scheme() != "https") {
    return tl::unexpected(failure(http::Failure::Kind::kRequest,
                                  fmt::format("error sending request for url ({})", current->redacted()),
                                  "https is required"));
  }
  for (int hops = 0;; ++hops) {
    http::Outcome outcome = http::send(request);
    if (!outcome || !follow || !is_redirect(outcome->status)) return outcome;
    const http::Header* location = outcome->header("location");
    if (location == nullptr) return outcome;
    const std::string shown = current->redacted();
    // The old current is the base, so a relative Location such as /keys stays on the same host;
    // current is replaced only at the end of the round.
    Result<url::Url> next = url::Url::parse(location->value, &*current);
    if (!next) {
      return tl::unexpected(failure(http::Failure::Kind::kSend, fmt::format("error following redirect for url ({})", shown),
                                    next.error().message()));
    }
    if (next->scheme() != "https") {
      return tl::unexpected(failure(http::Failure::Kind::kSend, fmt::format("error following redirect for url ({})", shown),
                                    "https is required"));
    }
    // With a limit of 2, hops 0 and 1 are followed and a third redirect fails; a limit of 0 fails
    // on the first.
    if (hops >= max_redirects) {
      return tl::unexpected(failure(http::Failure::Kind::kSend, fmt::format("error following redirect for url ({})", shown),
                                    "too many redirects"));
    }
    if (outcome->status == 303 || ((outcome->status == 301 || outcome->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
    }
    next->set_fragment(std::nullopt);
    request.url = next->href();
    current = std::move(next);
  }
}

}  // namespace korvel::controlplane
