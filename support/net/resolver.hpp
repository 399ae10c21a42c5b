#pragma once
// Name resolution for the connectors. IP literals are read in place; a name goes to the system's
// resolver (getaddrinfo, so /etc/hosts, nsswitch and resolv.conf apply) on a helper thread, so a
// resolver that never answers cannot outlast the caller's deadline or stop token.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error/error.hpp"
#include "support/net/socket.hpp"

namespace korvel::net {

// `host` as an address when it is an IP literal (IPv6 with or without brackets), else none.
std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port);

// The addresses of `host` at `port`, in the resolver's order. A lookup still running at the deadline
// or a stop request is left to finish on its own. Errors: "could not resolve to any address",
// "failed to lookup address information: {why}", "timed out", "canceled".
[[nodiscard]]
Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port, Deadline deadline,
                                           const Cancellation* cancel = nullptr);

// `resolve`, polled. A literal (or a call already out of time) ends at construction; for a name a
// helper thread starts there and signals a descriptor of the caller's wait. Dropped early, it
// leaves the thread to finish on its own. Ends with the addresses or the error, as `resolve` gives
// them.
class NameLookup final : public PolledResult<Result<std::vector<SocketAddress>>> {
 public:
  NameLookup(std::string_view host, std::uint16_t port, Deadline deadline, const Cancellation* cancel = nullptr);
  ~NameLookup() override;

  Deadline wants(std::vector<pollfd>& fds) const override;
  void advance(std::span<const pollfd> ready) override;
  void wait_failed(const Error& cause) override;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the helper thread; none for a literal
  Deadline deadline_;
  const Cancellation* cancel_;
};

// The order in which connect attempts start: the families alternate, beginning with the family of
// the first address; within a family the resolver's order stays.
std::vector<SocketAddress> interleave_families(std::vector<SocketAddress> addresses);

}  // namespace korvel::net
