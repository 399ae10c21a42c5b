/*
 * Checks how long gathered evidence may be reused and how soon a failed fetch may be tried again.
 * A FakeClock replaces real time, so a test can step to the very nanosecond at which a value
 * expires or a wait ends. The cache tests write through the put functions and read through the
 * getters, and look into a slot directly when they need a stale value or a stored expiry. The
 * expiry tests feed base64-encoded JSON to the two functions that read a lifetime out of the
 * Kerberos and network documents.
 */
#include "assessment/cache.hpp"

#include <gtest/gtest.h>

#include "assessment/gather_backoff.hpp"
#include "assessment/kerberos.hpp"
#include "assessment/network_attestation_expiry.hpp"
#include "support/text/base64.hpp"

namespace korvel::assessment {
namespace {

using namespace std::chrono_literals;

TEST(RetryBackoff, WaitsDoubleUpToSixtySeconds) {
  runtime::FakeClock clock;
  BackoffSlot slot;
  EXPECT_TRUE(slot.should_attempt(clock));  // a new back-off allows the first attempt
  std::vector<int> waits;
  // The inner loop stops at the first second in which an attempt is allowed, so each failure is
  // recorded right after its wait has run out. The sixth failure waits 32 s; the seventh would
  // double to 64 s and is cut to 60 s, where the delay stays.
  for (int failure = 0; failure < 9; ++failure) {
    slot.record_attempt(false, clock);
    int waited = 0;
    while (!slot.should_attempt(clock)) {
      clock.advance(1s);
      ++waited;
    }
    waits.push_back(waited);
  }
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(RetryBackoff, AllowedAtExactlyTheDelayAndResetBySuccess) {
  runtime::FakeClock clock;
  BackoffSlot slot;
  slot.record_attempt(false, clock);
  // One nanosecond short of the 1 s delay is still refused, and the added nanosecond makes it
  // exactly 1 s, which is enough.
  clock.advance(999'999'999ns);
  EXPECT_FALSE(slot.should_attempt(clock));
  clock.advance(1ns);
  EXPECT_TRUE(slot.should_attempt(clock));
  slot.record_attempt(false, clock);  // 2 s now
  slot.record_attempt(true, clock);
  EXPECT_TRUE(slot.should_attempt(clock));
  EXPECT_EQ(slot.snapshot().current_delay, types::Duration::from_secs(1));
  slot.record_attempt(false, clock);  // a failure right after a success waits 1 s
  clock.advance(1s);
  EXPECT_TRUE(slot.should_attempt(clock));
}

TEST(RetryBackoff, ClockBeforeTheAttemptCountsAsNoTime) {
  types::RetryBackoff b = retry_backoff_new();
  // Ten hours past the clock's zero point leaves room to subtract 5 s below without going before
  // it.
  auto t = runtime::Clock::MonoTime{} + 10h;
  retry_backoff_record_attempt(b, false, t);
  // The time asked about lies before the recorded attempt. The elapsed time counts as zero, which
  // is less than the 1 s delay, so the attempt is refused.
  EXPECT_FALSE(retry_backoff_should_attempt(b, t - 5s));
  EXPECT_TRUE(retry_backoff_should_attempt(b, t + 1s));
}

TEST(AssessmentCache, FreshUntilAndIncludingExpiry) {
  auto clock = std::make_shared<runtime::FakeClock>();
  AssessmentCache cache = assessment_cache_new(clock);
  AssessmentCache copy = cache;  // copies share the slots
  EXPECT_FALSE(get_ec2(cache).has_value());
  put_ec2(copy, aws::AwsEc2Metadata{"doc", "sig"});
  clock->advance(3600s);
  EXPECT_EQ(get_ec2(cache), (aws::AwsEc2Metadata{"doc", "sig"}));
  // A slot rejects a value only when its expiry is earlier than now, so the value is still served
  // at exactly 3600 s and is gone one nanosecond later.
  clock->advance(1ns);
  EXPECT_FALSE(get_ec2(cache).has_value());
  EXPECT_TRUE(cache.ec2->content().has_value());  // stale, not cleared

  // The 840 s run from this put, not from the start of the test, because the expiry is computed
  // from the clock when the value is stored.
  put_sts(cache, aws::StsGetCallerIdentityRequestParameters{{}, "eu-west-1"});
  clock->advance(840s);
  EXPECT_TRUE(get_sts(cache).has_value());
  clock->advance(1s);
  EXPECT_FALSE(get_sts(cache).has_value());

  put_host(cache, host::HostAssessment{"h", "m", {}, {}, {}, {}});
  // The expiry is a fixed wall time, 3600 s after the put. Going back 10 h and then forward 10 h +
  // 3600 s lands exactly on it, so the value is still fresh although far more than an hour was
  // stepped through.
  clock->set_wall(clock->wall_now() - 10h);  // a wall clock set back keeps values fresh longer
  clock->advance(10h + 3600s);
  EXPECT_TRUE(get_host(cache).has_value());
}

std::string b64(const std::string& s) { return text::base64_encode(s); }

TEST(KerberosExpiry, ReadsTheIntegerOnly) {
  struct Case {
    std::string document;
    Result<std::int64_t> expected;
  };
  const char* missing = "No field 'expiresAt' in decoded JSON";
  // Only an integer that fits in 64 signed bits is accepted. 9223372036854775808 is one too large,
  // and 1e9 is written as a floating-point number although its value is whole. Both give the same
  // message as an absent key, as does a document that is not an object.
  std::vector<Case> cases = {
      {b64(R"({"expiresAt":1700000000,"x":1})"), std::int64_t(1700000000)},
      {b64(R"({"expiresAt":-5})"), std::int64_t(-5)},
      {b64(R"({"expiresAt":9223372036854775807})"), std::int64_t(INT64_MAX)},
      {b64(R"({"expiresAt":9223372036854775808})"), fail(missing)},
      {b64(R"({"expiresAt":1e9})"), fail(missing)},
      {b64(R"({"expiresAt":1.5})"), fail(missing)},
      {b64(R"({"expiresAt":"1700000000"})"), fail(missing)},
      {b64(R"({"other":1})"), fail(missing)},
      {b64(R"([1])"), fail(missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(kerberos_document_expires_at(KerberosAssessment{c.document, "s"}), c.expected);
  }
  // Text that is not base64 and JSON that is cut short must fail as well; only the failure is
  // checked here, not its wording.
  EXPECT_FALSE(kerberos_document_expires_at(KerberosAssessment{"***", "s"}).has_value());
  EXPECT_FALSE(kerberos_document_expires_at(KerberosAssessment{b64("{"), "s"}).has_value());
}

TEST(PutKerberos, StoresUntilTheDocumentsExpiryOrFails) {
  // The wall clock starts at second 1000, so the document's expiry of 2000 lies 1000 s ahead.
  // Advancing by 1001 s gives 2001, just past it.
  auto clock = std::make_shared<runtime::FakeClock>(runtime::Clock::WallTime{} + std::chrono::seconds(1000));
  AssessmentCache cache = assessment_cache_new(clock);
  KerberosAssessment doc{b64(R"({"expiresAt":2000})"), "sig"};
  ASSERT_TRUE(put_kerberos(cache, doc).has_value());
  EXPECT_EQ(get_kerberos(cache), doc);
  EXPECT_EQ(cache.kerberos->content()->expires_at, runtime::Clock::WallTime{} + std::chrono::seconds(2000));
  clock->advance(1001s);
  EXPECT_FALSE(get_kerberos(cache).has_value());

  // The slot still holds the earlier, now stale document, which shows below that a refused put
  // neither replaces nor clears it.
  auto bad = put_kerberos(cache, KerberosAssessment{b64("{}"), "sig"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Retrieving expiration from Kerberos attestation document failed, skipping attestation-document caching: "
            "No field 'expiresAt' in decoded JSON");
  EXPECT_EQ(cache.kerberos->content()->value, doc);  // untouched

  // Far-future and far-past seconds saturate instead of wrapping.
  ASSERT_TRUE(put_kerberos(cache, KerberosAssessment{b64(R"({"expiresAt":9223372036854775807})"), "s"}).has_value());
  EXPECT_EQ(cache.kerberos->content()->expires_at, runtime::Clock::WallTime::max());
  ASSERT_TRUE(put_kerberos(cache, KerberosAssessment{b64(R"({"expiresAt":-9223372036854775807})"), "s"}).has_value());
  EXPECT_EQ(cache.kerberos->content()->expires_at, runtime::Clock::WallTime::min());
}

TEST(NetworkExpiry, Rfc3339AndItsErrors) {
  auto at = [](const std::string& json) {
    return net_identity_document_expires_at(AttestedNetIdentityDocument{b64(json), "s", "a", "c"});
  };
  auto epoch = runtime::Clock::WallTime{};
  EXPECT_EQ(at(R"({"expiresAt":"2030-01-31T12:00:00Z"})"), epoch + std::chrono::seconds(1896091200));
  // 14:00:00.5 at an offset of +02:00 is 12:00:00.5 in UTC, the instant of the line above plus
  // half a second.
  EXPECT_EQ(at(R"({"expiresAt":"2030-01-31T14:00:00.5+02:00"})"), epoch + std::chrono::seconds(1896091200) + 500ms);
  // The year 9999 is beyond what WallTime can hold, so the result is clamped to the maximum and is
  // not an error.
  EXPECT_EQ(at(R"({"expiresAt":"9999-12-31T23:59:59Z"})"), runtime::Clock::WallTime::max());
  EXPECT_EQ(at(R"({"other":1})"), fail("no field 'expiresAt' in decoded JSON"));
  EXPECT_EQ(at(R"("x")"), fail("no field 'expiresAt' in decoded JSON"));
  EXPECT_EQ(at(R"({"expiresAt":1896091200})"), fail("unable to parse field 'expiresAt' in decoded JSON"));
  EXPECT_EQ(at(R"({"expiresAt":"2030-01-31"})"),
            fail("unable to parse value of 'expiresAt' as valid timestamp: premature end of input"));
  EXPECT_EQ(at(R"({"expiresAt":"2030-02-30T00:00:00Z"})"),
            fail("unable to parse value of 'expiresAt' as valid timestamp: input is out of range"));
  auto not_b64 = net_identity_document_expires_at(AttestedNetIdentityDocument{"%%", "s", "a", "c"});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message, which gives the cause, is left open.
  EXPECT_EQ(not_b64.error().message().rfind("unable to base64 decode network attested document: ", 0), 0u);
  EXPECT_EQ(at("{").error().message().rfind("unable to parse network attested document JSON: ", 0), 0u);
}

TEST(PutNetwork, FailureText) {
  AssessmentCache cache = assessment_cache_new(std::make_shared<runtime::FakeClock>());
  auto r = put_network(cache, AttestedNetIdentityDocument{b64("{}"), "s", "a", "c"});
  EXPECT_EQ(r, fail("retrieving expiration from the network attested document failed; skipping attestation-document "
                    "caching: no field 'expiresAt' in decoded JSON"));
  // Asking for the content, not for a fresh value, proves that nothing was stored at all.
  EXPECT_FALSE(cache.network->content().has_value());
}

}  // namespace
}  // namespace korvel::assessment
