/*
 * Decides whether a URL's host belongs to a list of trusted hosts. The list starts as built-in
 * texts parsed into typed hosts, may be extended with configured ones, and is handed by the caller
 * to is_trusted_url, which parses the URL and tries host_matches on one entry after another until
 * one fits. Nothing is kept between calls.
 */
#include "controlplane/agent/connection/trusted_domain.hpp"

#include <fmt/format.h>

#include "support/runtime/runtime.hpp"

namespace korvel::controlplane {
namespace {

bool host_matches(const url::Host& host, const url::Host& entry) {
  if (const auto* d = std::get_if<url::Domain>(&host)) {
    const auto* e = std::get_if<url::Domain>(&entry);
    if (e == nullptr) return false;
    if (d->name == e->name) return true;
    // The strict size comparison keeps the index of the preceding character from wrapping below
    // zero, and the dot required there ends the suffix at a label boundary. For the entry
    // korvel.io, a.korvel.io has its dot at index 1 and matches; evilkorvel.io has an l at index 3
    // and does not.
    return d->name.size() > e->name.size() &&
           d->name.compare(d->name.size() - e->name.size(), e->name.size(), e->name) == 0 &&
           d->name[d->name.size() - e->name.size() - 1] == '.';
  }
  if (const auto* v4 = std::get_if<url::Ipv4>(&host)) {
    const auto* e = std::get_if<url::Ipv4>(&entry);
    return e != nullptr && *e == *v4;
  }
  if (const auto* v6 = std::get_if<url::Ipv6>(&host)) {
    const auto* e = std::get_if<url::Ipv6>(&entry);
    return e != nullptr && *e == *v6;
  }
  return false;
}

}  // namespace

TrustedDomains parse_trusted_domains(const std::vector<std::string_view>& domains) {
  TrustedDomains out;
  for (std::string_view d : domains) {
    Result<url::Host> host = url::parse_host(d, true);
    if (!host) runtime::internal_failure(fmt::format("invalid built-in trusted domain {}: {}", d, host.error().message()));
    out.push_back(std::move(*host));
  }
  return out;
}

TrustedDomains builtin_trusted_domains() {
  return parse_trusted_domains({std::begin(kBuiltinTrustedDomains), std::end(kBuiltinTrustedDomains)});
}

TrustedDomains with_extra_trusted_domains(const std::vector<url::Host>& extra) {
  TrustedDomains out = builtin_trusted_domains();
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool is_trusted_url(const TrustedDomains& domains, std::string_view url) {
  Result<url::Url> parsed = url::Url::parse(url);
  // Text that does not parse counts as untrusted, so callers get a plain no instead of an error.
  if (!parsed) return false;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return false;
  if (!parsed->host()) return false;
  for (const url::Host& entry : domains) {
    if (host_matches(*parsed->host(), entry)) return true;
  }
  return false;
}

}  // namespace korvel::controlplane
