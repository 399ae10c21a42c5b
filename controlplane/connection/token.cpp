/*
 * Decides which control-plane token a caller gets: the stored one while more than five seconds of
 * its life remain, otherwise a newly fetched one. TokenManager reads its store, tests the expiry
 * against its clock, and turns to its fetcher only when that test fails. A new token goes into the
 * store before it is returned, so whoever shares the store sees the refresh too. SharedTokenStore
 * makes such sharing possible between threads through one mutex-guarded slot.
 */
#include "controlplane/connection/token.hpp"

#include "support/debug/debug.hpp"
#include "support/log/log.hpp"

namespace korvel::controlplane {
namespace {

constexpr std::string_view kLogTarget = "korvel_controlplane::connection::token";

}  // namespace

std::string Claims::debug() const {
  return debug::Node::record("Claims", {{"aud", debug::optional_str(aud)},
                                        {"iss", debug::str(iss)},
                                        {"tenant", debug::str(tenant)},
                                        {"exp", debug::number(exp)}})
      .compact();
}

std::string ValidatedToken::debug() const {
  return debug::Node::record("ValidatedToken", {{"header", debug::Node::raw(header.debug())},
                                                {"claims", debug::Node::raw(claims.debug())},
                                                {"expires_at", debug::Node::raw(expires_at.iso())},
                                                {"access_token", debug::Node::raw("**REDACTED**")}})
      .compact();
}

// The lambda's explicit reference return type keeps the visit from copying the string. The
// reference points into this token, so it must not outlive it or be kept across an assignment to
// it.
const std::string& ControlPlaneToken::access_token() const {
  return std::visit([](const auto& t) -> const std::string& { return t.access_token; }, value_);
}

const UtcDateTime& ControlPlaneToken::expires_at() const {
  return std::visit([](const auto& t) -> const UtcDateTime& { return t.expires_at; }, value_);
}

std::string ControlPlaneToken::debug() const {
  if (const auto* idp = std::get_if<KorvelIdpAccessToken>(&value_)) {
    return debug::Node::tuple("FromKorvelIdp", {debug::Node::raw(idp->debug())}).compact();
  }
  return debug::Node::tuple("FromAgentController", {debug::Node::raw(std::get<ValidatedToken>(value_).debug())})
      .compact();
}

bool is_expired(const ControlPlaneToken& token, const runtime::Clock& clock) {
  const UtcDateTime& at = token.expires_at();
  // The margin makes a token that is about to lapse count as expired: with an expiry of 1005 the
  // limit is 1000, so a clock at exactly 1000 already reports it expired.
  UtcDateTime limit = at.plus_seconds(-5).value_or(at);
  return UtcDateTime::from_wall(clock.wall_now()) >= limit;
}

// A null clock is replaced by the system clock; the store and the fetcher have no such fallback
// and must not be null.
TokenManager::TokenManager(std::shared_ptr<TokenStoring> store, std::shared_ptr<TokenFetching> fetcher,
                           std::shared_ptr<runtime::Clock> clock)
    : store_(std::move(store)), fetcher_(std::move(fetcher)), clock_(clock ? std::move(clock) : runtime::system_clock()) {}

Result<ControlPlaneToken> TokenManager::valid_token() const {
  std::optional<ControlPlaneToken> current = store_->token();
  if (!current) {
    log::warn(kLogTarget, "{}", "The agent is not registered.");
    return fail("The agent is not registered.");
  }
  log::debug(kLogTarget, "Checking for expired token");
  if (!is_expired(*current, *clock_)) {
    log::debug(kLogTarget, "Token not expired");
    return *current;
  }
  log::info(kLogTarget, "Token expired or expiring momentarily. Refreshing token.");
  auto fresh = fetcher_->fetch_token();
  if (!fresh) {
    std::string text = "Unable to get a new token from Revuv Azoridiror: " + fresh.error().message();
    log::error(kLogTarget, "{}", text);
    return fail(std::move(text));
  }
  // Reached only after a successful fetch, so a failed refresh leaves the old token in the store.
  store_->set_token(*fresh);
  return *fresh;
}

TokenManager new_token_manager(std::unique_ptr<TokenStoring> store, std::unique_ptr<TokenFetching> fetcher,
                               std::shared_ptr<runtime::Clock> clock) {
  return TokenManager(std::shared_ptr<TokenStoring>(std::move(store)), std::shared_ptr<TokenFetching>(std::move(fetcher)),
                      std::move(clock));
}

SharedTokenStore::SharedTokenStore(std::optional<ControlPlaneToken> token) : slot_(std::make_shared<Slot>()) {
  slot_->token = std::move(token);
}

// Returns a copy made under the lock, so a later set_token cannot change what the caller holds.
std::optional<ControlPlaneToken> SharedTokenStore::token() const {
  std::lock_guard lock(slot_->mu);
  return slot_->token;
}

void SharedTokenStore::set_token(ControlPlaneToken token) {
  std::lock_guard lock(slot_->mu);
  slot_->token = std::move(token);
}

StaticTokenFetcher::StaticTokenFetcher(std::optional<std::string> token, std::shared_ptr<runtime::Clock> clock)
    : token_(std::move(token)), clock_(clock ? std::move(clock) : runtime::system_clock()) {}

Result<ControlPlaneToken> StaticTokenFetcher::fetch_token() const {
  if (!token_) return fail("Error");
  ValidatedToken t;
  t.header = JwtHeader::default_header();
  t.claims = Claims{};  // a static token is not decoded: its claims stay empty
  UtcDateTime now = UtcDateTime::from_wall(clock_->wall_now());
  // The hour counts from each call, not from construction: a clock at 1000 gives an expiry of
  // 4600. If the addition leaves the range, the latest representable time is used.
  t.expires_at = now.plus_seconds(3600).value_or(UtcDateTime::max());
  t.access_token = *token_;
  return ControlPlaneToken::from_agent_controller(std::move(t));
}

}  // namespace korvel::controlplane
