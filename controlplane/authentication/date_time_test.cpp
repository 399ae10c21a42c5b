/*
 * Pins the printed form and the limits of UtcDateTime, then the expiry calculation built on it,
 * including its exact error texts. The tables compare whole strings, so a change in digits, sign
 * or wording shows up as a failure.
 */
#include "controlplane/authentication/date_time.hpp"

#include <gtest/gtest.h>

#include "controlplane/authentication/korvel_idp.hpp"

namespace korvel::controlplane {
namespace {

// The negative inputs check rounding below the epoch, and 253402300800 is the first second of year
// 10000, where the plus sign begins.
TEST(UtcDateTime, IsoForms) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    std::string iso;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797372000, 0, "2026-12-15T22:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {1797372000, 500000000, "2026-12-15T22:00:00.500Z"},
      {1797372000, 1000, "2026-12-15T22:00:00.000001Z"},
      {1797372000, 7, "2026-12-15T22:00:00.000000007Z"},
      {253402300800, 0, "+10000-01-01T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62167219201, 0, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = UtcDateTime::from_unix(c.secs, c.nanos);
    ASSERT_TRUE(t.has_value()) << c.secs;
    EXPECT_EQ(t->iso(), c.iso) << c.secs;
  }
}

TEST(UtcDateTime, RangeEnds) {
  EXPECT_EQ(UtcDateTime::min().iso(), "-262143-01-01T00:00:00Z");
  EXPECT_EQ(UtcDateTime::max().iso(), "+262142-12-31T23:59:59.999999999Z");
  EXPECT_FALSE(UtcDateTime::from_unix(UtcDateTime::min().unix_seconds() - 1).has_value());
  EXPECT_FALSE(UtcDateTime::from_unix(UtcDateTime::max().unix_seconds() + 1).has_value());
  EXPECT_FALSE(UtcDateTime::min().plus_seconds(-1).has_value());
  // Adding INT64_MAX to 0 does not overflow, so the range check in from_unix has to reject this
  // one.
  EXPECT_FALSE(UtcDateTime::from_unix(0)->plus_seconds(INT64_MAX).has_value());
  EXPECT_EQ(UtcDateTime::from_unix(0)->plus_seconds(-30)->unix_seconds(), -30);
}

// 9223372036854775 is INT64_MAX / 1000 rounded down: up to there the period is accepted and the
// addition fails, one more and the period itself is refused. The last two rows have an unusable
// current time, which is reported before the period matters.
TEST(ComputeExpiresAt, Table) {
  struct Case {
    std::int64_t now, expires_in;
    std::string want;  // ISO form or error text
  } cases[] = {
      {1797368400, 3600, "2026-12-15T22:00:00Z"},
      {1797368400, 0, "2026-12-15T21:00:00Z"},
      {1797368400, -30, "2026-12-15T20:59:30Z"},
      {1797368400, 9223372036854776, "The access token expires_in period is invalid: 9223372036854776"},
      {1797368400, -9223372036854776, "The access token expires_in period is invalid: -9223372036854776"},
      {1797368400, 9223372036854775,
       "The access token expiration date could not be calculated: 2026-12-15T21:00:00Z + TimeDelta { secs: "
       "9223372036854775, nanos: 0 }"},
      {INT64_MAX, 1, "The given timestamp is invalid: 9223372036854775807"},
      {-8334632851200 - 1, 1, "The given timestamp is invalid: -8334632851201"},
  };
  for (const auto& c : cases) {
    auto r = compute_expires_at(c.now, c.expires_in);
    EXPECT_EQ(r ? r->iso() : r.error().message(), c.want) << c.expires_in;
  }
}

// The clock reads 999 ms past the second; had the fraction been kept, the result would end in
// "22:00:00.999Z".
TEST(ComputeExpiresAt, FromNowDropsTheFraction) {
  // 2026-12-15T21:00:00.999Z
  runtime::FakeClock clock(runtime::Clock::WallTime{} + std::chrono::milliseconds(1797368400999LL));
  auto r = expires_at_from_now(3600, clock);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->iso(), "2026-12-15T22:00:00Z");
}

}  // namespace
}  // namespace korvel::controlplane
