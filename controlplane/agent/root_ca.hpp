#pragma once
// The proxy agent's copy of its tenant's root CA certificate: fetched in the background, retried
// with a growing delay until one fetch succeeds, and handed out to HTTP clients that trust it.
// Only https addresses are fetched from.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::controlplane {

struct RootCertificate {
  enum class Encoding { Der, Pem };
  Encoding encoding = Encoding::Pem;
  std::string bytes;
  friend bool operator==(const RootCertificate&, const RootCertificate&) = default;
};

// The slot shared by a `TenantRootCa`, its fetch tasks and the callers of `certificate`.
class RootCertificateSlot {
 public:
  std::optional<RootCertificate> get() const {
    std::lock_guard lock(mu_);
    return certificate_;
  }
  void set(RootCertificate certificate) {
    std::lock_guard lock(mu_);
    certificate_ = std::move(certificate);
  }

 private:
  mutable std::mutex mu_;
  std::optional<RootCertificate> certificate_;
};

class TenantRootCa {
 public:
  // That address and a new, empty slot.
  explicit TenantRootCa(std::string url) : url_(std::move(url)), slot_(std::make_shared<RootCertificateSlot>()) {}

  const std::string& url() const { return url_; }
  const std::shared_ptr<RootCertificateSlot>& slot() const { return slot_; }
  // A copy of the stored certificate; none before the first successful fetch.
  std::optional<RootCertificate> certificate() const { return slot_->get(); }

 private:
  std::string url_;
  std::shared_ptr<RootCertificateSlot> slot_;
};

inline constexpr std::chrono::seconds kTenantRootCaFetchTimeout{15};

// One attempt: GET `url` with accept "application/x-pem-file"; the reply must be 200 with exactly
// that content-type and a body of PEM certificates, kept byte for byte.
[[nodiscard]]
Result<RootCertificate> fetch_tenant_root_ca_once(std::string_view url, std::chrono::milliseconds timeout);

// The task body: attempts until one succeeds, sleeping on `clock` 2, 4, 8 ... 180 seconds between
// attempts, then stores the certificate in `slot`. Never fails.
void fetch_tenant_root_ca(const std::string& url, const std::shared_ptr<RootCertificateSlot>& slot,
                          runtime::Clock& clock);

// Starts `fetch_tenant_root_ca` on a detached thread and returns at once; the future becomes
// ready when the task has stored a certificate (nothing needs to wait for it).
std::shared_future<void> spawn_tenant_root_ca_fetch(const TenantRootCa& ca,
                                                    std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

}  // namespace korvel::controlplane
