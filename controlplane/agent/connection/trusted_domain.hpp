#pragma once
// The issuers whose tokens the agent-controller token fetcher accepts: the maker's two domains,
// then any extra hosts the proxy agent is configured with.

#include <string>
#include <string_view>
#include <vector>

#include "support/url/url.hpp"

namespace korvel::controlplane {

// Domain names (lower-case ASCII), IPv4 or IPv6 hosts, in order.
using TrustedDomains = std::vector<url::Host>;

inline constexpr std::string_view kBuiltinTrustedDomains[] = {"korvel.cloud", "korvel.io"};

// Each text parsed as a URL host, in order. Only for the built-in constants: a text that does not
// parse ends the process as an internal failure.
TrustedDomains parse_trusted_domains(const std::vector<std::string_view>& domains);
TrustedDomains builtin_trusted_domains();
// The built-in hosts followed by copies of `extra`, duplicates kept.
TrustedDomains with_extra_trusted_domains(const std::vector<url::Host>& extra);

// True when `url` is an absolute http or https URL whose host is an entry or, for a domain entry,
// a subdomain of it. Port, user info, path, query and fragment play no part.
bool is_trusted_url(const TrustedDomains& domains, std::string_view url);

}  // namespace korvel::controlplane
