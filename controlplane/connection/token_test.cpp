/*
 * Checks token expiry, storage and refresh against a fake clock that stands still, so each expiry
 * can be placed exactly on either side of the five-second margin. Small helpers build clocks and
 * tokens from Unix seconds. The manager tests pair a store with a fetcher that counts its calls,
 * which shows both the token returned and whether a fetch took place.
 */
#include "controlplane/connection/token.hpp"

#include <gtest/gtest.h>

namespace korvel::controlplane {
namespace {

using std::chrono::seconds;

std::shared_ptr<runtime::FakeClock> clock_at(std::int64_t unix_secs) {
  return std::make_shared<runtime::FakeClock>(runtime::Clock::WallTime{} + seconds(unix_secs));
}

// The expiry is dereferenced without a check, so callers must pass seconds that UtcDateTime can
// represent.
ControlPlaneToken idp_token(std::string raw, std::int64_t expires_unix) {
  return ControlPlaneToken::from_korvel_idp(
      KorvelIdpAccessToken{std::move(raw), *UtcDateTime::from_unix(expires_unix), {"https://acme.id.korvel.cloud"}});
}

TEST(IsExpired, FiveSecondMargin) {
  auto clock = clock_at(1000000);
  // An expiry of 1000005 gives a limit of 1000000, equal to the clock, and the comparison includes
  // equality. One second more moves the limit to 1000001, which the clock has not reached.
  EXPECT_TRUE(is_expired(idp_token("t", 1000000 + 5), *clock));
  EXPECT_FALSE(is_expired(idp_token("t", 1000000 + 6), *clock));
  EXPECT_TRUE(is_expired(idp_token("t", 1000000 - 100), *clock));
  // At the earliest instant the limit is that instant itself.
  ControlPlaneToken earliest = ControlPlaneToken::from_korvel_idp({"t", UtcDateTime::min(), {"i"}});
  // Subtracting five seconds from the minimum has no result, so this covers the fallback to the
  // unshifted expiry.
  EXPECT_TRUE(is_expired(earliest, *clock));
  // Sub-second precision of the clock counts.
  auto fine = std::make_shared<runtime::FakeClock>(runtime::Clock::WallTime{} + seconds(1000000 - 5) -
                                                   std::chrono::milliseconds(1));
  // The limit is 999995 and the clock stands one millisecond before it. Rounding the clock to the
  // nearest second would wrongly report the token as expired.
  EXPECT_FALSE(is_expired(idp_token("t", 1000000), *fine));
}

TEST(ControlPlaneToken, AsStoreAndFetcherItIsAlwaysItself) {
  ControlPlaneToken a = idp_token("first", 10);
  // The replacement differs in both text and expiry, so the checks below would notice if the call
  // had any effect.
  a.set_token(idp_token("second", 99999999999));
  EXPECT_EQ(a.token()->access_token(), "first");
  auto fetched = a.fetch_token();
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(*fetched, a);
}

TEST(ControlPlaneToken, DebugFormsRedactTheToken) {
  ControlPlaneToken t = idp_token("secret-token-value", 1797372000);
  EXPECT_EQ(t.debug(),
            "FromKorvelIdp(KorvelIdpAccessToken { access_token: **REDACTED**, expires_at: 2026-12-15T22:00:00Z, claims: "
            "KorvelIdpTokenClaims { iss: \"https://acme.id.korvel.cloud\" } })");
  // With the clock at zero, the static token's one-hour life ends at 01:00:00 on the first day of
  // 1970, which fixes the expiry in the expected text.
  auto clock = clock_at(0);
  auto fetched = StaticTokenFetcher("secret-static", clock).fetch_token();
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->debug(),
            "FromAgentController(ValidatedToken { header: Header { typ: Some(\"JWT\"), alg: HS256, cty: None, jku: None, "
            "jwk: None, kid: None, x5u: None, x5c: None, x5t: None, x5t_s256: None }, claims: Claims { aud: None, iss: "
            "\"\", tenant: \"\", exp: 0 }, expires_at: 1970-01-01T01:00:00Z, access_token: **REDACTED** })");
}

TEST(SharedTokenStore, CopiesShareTheSlot) {
  SharedTokenStore empty;
  EXPECT_FALSE(empty.token().has_value());
  // The copy is taken while the slot is empty, so finding a token in it later proves that the slot
  // is shared and not duplicated.
  SharedTokenStore copy = empty;
  empty.set_token(idp_token("t", 5));
  ASSERT_TRUE(copy.token().has_value());
  EXPECT_EQ(copy.token()->access_token(), "t");
  SharedTokenStore filled(idp_token("u", 6));
  EXPECT_EQ(filled.token()->access_token(), "u");
}

TEST(StaticTokenFetcher, HoursTokenOrError) {
  auto clock = clock_at(1000);
  auto t = StaticTokenFetcher("abc", clock).fetch_token();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->access_token(), "abc");
  // 1000 from the clock plus 3600 seconds.
  EXPECT_EQ(t->expires_at().unix_seconds(), 4600);
  EXPECT_FALSE(is_expired(*t, *clock));
  auto none = StaticTokenFetcher(std::nullopt, clock).fetch_token();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Error");
}

// Gives the same prepared result, token or error, on every call and counts the calls, so a test
// can tell a refresh from a reuse of the stored token.
class CountingFetcher : public TokenFetching {
 public:
  explicit CountingFetcher(Result<ControlPlaneToken> r) : result_(std::move(r)) {}
  Result<ControlPlaneToken> fetch_token() const override {
    ++calls;
    return result_;
  }
  // Mutable because fetch_token is const in the interface, yet has to count.
  mutable int calls = 0;

 private:
  Result<ControlPlaneToken> result_;
};

TEST(ValidToken, RefreshesInsideTheMarginAndStores) {
  auto clock = clock_at(1000);
  // An expiry of 1005 puts the limit at 1000, exactly the clock's time, so the stored token is
  // still unexpired in itself but already due for refresh.
  auto store = std::make_shared<SharedTokenStore>(idp_token("old", 1005));
  auto fetcher = std::make_shared<CountingFetcher>(idp_token("new", 5000));
  TokenManager manager(store, fetcher, clock);
  auto t = manager.valid_token();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->access_token(), "new");
  EXPECT_EQ(store->token()->access_token(), "new");
  EXPECT_EQ(fetcher->calls, 1);
  // Now valid: no further fetch.
  EXPECT_EQ(manager.valid_token()->access_token(), "new");
  // The count stays at one because the second call finds the stored token, whose limit of 4995 is
  // far ahead of the clock.
  EXPECT_EQ(fetcher->calls, 1);
}

TEST(ValidToken, ValidTokenIsUsedWithoutFetching) {
  auto clock = clock_at(1000);
  // One second later than in the refresh test: the limit becomes 1001, so the token is still used.
  auto store = std::make_shared<SharedTokenStore>(idp_token("old", 1006));
  auto fetcher = std::make_shared<CountingFetcher>(idp_token("new", 5000));
  TokenManager manager(store, fetcher, clock);
  EXPECT_EQ(manager.valid_token()->access_token(), "old");
  EXPECT_EQ(fetcher->calls, 0);
}

TEST(ValidToken, Failures) {
  auto clock = clock_at(1000);
  // The fetcher would succeed here, so the error shows that an empty store ends the call before
  // any fetch.
  TokenManager empty(std::make_shared<SharedTokenStore>(), std::make_shared<CountingFetcher>(idp_token("n", 1)), clock);
  EXPECT_EQ(empty.valid_token().error().message(), "The agent is not registered.");
  auto store = std::make_shared<SharedTokenStore>(idp_token("old", 10));
  TokenManager failing(store, std::make_shared<CountingFetcher>(fail("no route")), clock);
  EXPECT_EQ(failing.valid_token().error().message(), "Unable to get a new token from Revuv Azoridiror: no route");
  // The failed refresh must not clear or replace the stored token.
  EXPECT_EQ(store->token()->access_token(), "old");
}

// With the same token as store and fetcher, the refresh fetches the expired token again. The
// manager does not test the expiry of what it fetched, so the call succeeds.
TEST(ValidToken, CommandLineArrangementSendsAnExpiredTokenAnyway) {
  auto clock = clock_at(1000);
  ControlPlaneToken t = idp_token("expired", 10);
  TokenManager manager = new_token_manager(std::make_unique<ControlPlaneToken>(t), std::make_unique<ControlPlaneToken>(t),
                                           clock);
  auto got = manager.valid_token();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->access_token(), "expired");
}

}  // namespace
}  // namespace korvel::controlplane
