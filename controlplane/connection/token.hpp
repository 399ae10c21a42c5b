#pragma once
// The control-plane token, where it is kept (`TokenStoring`) and how a fresh one is obtained
// (`TokenFetching`), paired in the `TokenManager` that the bearer-token layer asks for every call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "controlplane/authentication/date_time.hpp"
#include "controlplane/authentication/jwt.hpp"
#include "controlplane/authentication/korvel_idp.hpp"
#include "support/error/error.hpp"
#include "support/runtime/clock.hpp"

namespace korvel::controlplane {

// The claims of an agent-controller token.
struct Claims {
  std::optional<std::string> aud;
  std::string iss;
  std::string tenant;
  std::int64_t exp = 0;
  std::string debug() const;
  friend bool operator==(const Claims&, const Claims&) = default;
};

struct ValidatedToken {
  JwtHeader header;
  Claims claims;
  UtcDateTime expires_at = UtcDateTime::min();
  std::string access_token;
  // The access token shows as "**REDACTED**".
  std::string debug() const;
  friend bool operator==(const ValidatedToken&, const ValidatedToken&) = default;
};

class ControlPlaneToken;

class TokenStoring {
 public:
  virtual ~TokenStoring() = default;
  virtual std::optional<ControlPlaneToken> token() const = 0;
  virtual void set_token(ControlPlaneToken token) = 0;
};

class TokenFetching {
 public:
  virtual ~TokenFetching() = default;
  // A token meant to be fresh.
  [[nodiscard]] virtual Result<ControlPlaneToken> fetch_token() const = 0;
};

// Either kind of token. As a store it always returns itself and ignores `set_token`; as a
// fetcher it returns itself and never fails (the command line's arrangement).
class ControlPlaneToken final : public TokenStoring, public TokenFetching {
 public:
  using Variant = std::variant<KorvelIdpAccessToken, ValidatedToken>;

  static ControlPlaneToken from_korvel_idp(KorvelIdpAccessToken token) { return ControlPlaneToken(std::move(token)); }
  static ControlPlaneToken from_agent_controller(ValidatedToken token) { return ControlPlaneToken(std::move(token)); }

  ControlPlaneToken(const ControlPlaneToken&) = default;
  ControlPlaneToken(ControlPlaneToken&&) = default;
  ControlPlaneToken& operator=(const ControlPlaneToken&) = default;
  ControlPlaneToken& operator=(ControlPlaneToken&&) = default;

  const Variant& value() const { return value_; }
  const std::string& access_token() const;
  const UtcDateTime& expires_at() const;
  // "FromKorvelIdp(...)" or "FromAgentController(...)", the access token redacted.
  std::string debug() const;

  std::optional<ControlPlaneToken> token() const override { return *this; }
  void set_token(ControlPlaneToken) override {}
  [[nodiscard]] Result<ControlPlaneToken> fetch_token() const override { return *this; }

  friend bool operator==(const ControlPlaneToken& a, const ControlPlaneToken& b) { return a.value_ == b.value_; }

 private:
  explicit ControlPlaneToken(Variant v) : value_(std::move(v)) {}
  Variant value_;
};

// True when `clock`'s time is at or after `expires_at` minus 5 seconds (or `expires_at` itself
// when that subtraction leaves the range).
bool is_expired(const ControlPlaneToken& token, const runtime::Clock& clock);

class TokenManager {
 public:
  TokenManager(std::shared_ptr<TokenStoring> store, std::shared_ptr<TokenFetching> fetcher,
               std::shared_ptr<runtime::Clock> clock = nullptr);

  const std::shared_ptr<TokenStoring>& store() const { return store_; }
  const std::shared_ptr<TokenFetching>& fetcher() const { return fetcher_; }

  // The stored token, refreshed through the fetcher (and stored again) when it is expired.
  // Errors: "The agent is not registered.", "Unable to get a new token from Revuv Azoridiror: {e}".
  [[nodiscard]] Result<ControlPlaneToken> valid_token() const;

 private:
  std::shared_ptr<TokenStoring> store_;
  std::shared_ptr<TokenFetching> fetcher_;
  std::shared_ptr<runtime::Clock> clock_;
};

TokenManager new_token_manager(std::unique_ptr<TokenStoring> store, std::unique_ptr<TokenFetching> fetcher,
                               std::shared_ptr<runtime::Clock> clock = nullptr);

// A slot shared by its copies.
class SharedTokenStore final : public TokenStoring {
 public:
  explicit SharedTokenStore(std::optional<ControlPlaneToken> token = std::nullopt);
  std::optional<ControlPlaneToken> token() const override;
  void set_token(ControlPlaneToken token) override;

 private:
  struct Slot {
    std::mutex mu;
    std::optional<ControlPlaneToken> token;
  };
  std::shared_ptr<Slot> slot_;
};

// Hands out a fixed access token as an unvalidated agent-controller token valid for an hour;
// fails with "Error" when it holds none.
class StaticTokenFetcher final : public TokenFetching {
 public:
  explicit StaticTokenFetcher(std::optional<std::string> token, std::shared_ptr<runtime::Clock> clock = nullptr);
  [[nodiscard]] Result<ControlPlaneToken> fetch_token() const override;

 private:
  std::optional<std::string> token_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace korvel::controlplane
