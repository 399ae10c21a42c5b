/*
 * Turns RFC 3339 text or epoch seconds into wall-clock instants, and finds the expiry of an
 * attested document by decoding its Base64, parsing the JSON and handing the expiresAt string to
 * the same parser. That parser walks the text with one cursor, checks the date and time ranges
 * once the whole text is read, then counts seconds since 1970. Both ways to an instant end in
 * saturating, so a far-off time is clamped instead of overflowing.
 */
#include "assessment/network_attestation_expiry.hpp"

#include <limits>

#include "support/json/reader.hpp"

#include "support/text/base64.hpp"

namespace korvel::assessment {
namespace {

using WallTime = runtime::Clock::WallTime;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so that a leap day falls at its end; January 1970 belongs to
  // year 1969.
  y -= m <= 2;
  // Subtracting 399 makes the division round down below zero: year -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives era 4 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + std::int64_t(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

WallTime saturating(std::int64_t seconds, std::int64_t nanos) {
  using Rep = WallTime::duration::rep;
  constexpr std::int64_t per_sec = std::int64_t(std::ratio_divide<std::ratio<1>, WallTime::period>::num);
  constexpr std::int64_t max_secs = std::numeric_limits<Rep>::max() / per_sec;
  // Stopping a whole second short of the limit leaves room for the fraction, so the sum below
  // cannot overflow.
  if (seconds >= max_secs) return WallTime::max();
  if (seconds <= -max_secs) return WallTime::min();
  return WallTime(WallTime::duration(Rep(seconds * per_sec + nanos * per_sec / 1'000'000'000)));
}

}  // namespace

WallTime epoch_plus_seconds(std::int64_t seconds) { return saturating(seconds, 0); }

Result<WallTime> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](int n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char a, char b = 0) {
    if (i < s.size() && (s[i] == a || (b != 0 && s[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  // The message depends on where the cursor stopped: after "2024-" it stands at the end, so the
  // input counts as premature.
  auto bad = [&]() -> Result<WallTime> {
    return fail(i >= s.size() ? "premature end of input" : "input contains invalid characters");
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) {
    return bad();
  }
  if (!expect('T', 't') && !expect(' ')) return bad();
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) {
    return bad();
  }
  std::int64_t nanos = 0;
  if (expect('.')) {
    int count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, so finer fractions are cut, not rounded.
      if (count < 9) nanos = nanos * 10 + (s[i] - '0');
      ++count;
      ++i;
    }
    if (count == 0) return bad();
    // Scales to nanoseconds: ".5" has one digit, and eight multiplications make it 500000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (expect('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return bad();
    if (oh > 23 || om > 59) return fail("input is out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return fail("trailing input");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return fail("input is out of range");
  int dim = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day < 1 || day > dim || hour > 23 || minute > 59 || second > 60) return fail("input is out of range");
  if (second == 60) second = 59;  // a leap second counts as the second before it
  // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
  std::int64_t secs = days_from_civil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 +
                      second - offset;
  return saturating(secs, nanos);
}

Result<WallTime> net_identity_document_expires_at(const AttestedNetIdentityDocument& document) {
  auto decoded = text::base64_decode(document.document);
  if (!decoded) return fail("unable to base64 decode network attested document: Invalid Base64 text");
  auto doc = json::parse_content(*decoded);
  if (!doc) return fail("unable to parse network attested document JSON: " + doc.error().text());
  const json::Content* value = nullptr;
  if (doc->kind == json::Content::Kind::Map) {
    for (const auto& [key, member] : doc->map) {
      // No break here, so if the map holds the key twice the last one counts; value points into
      // doc, which must outlive it.
      if (key == "expiresAt") value = &member;
    }
  }
  if (value == nullptr) return fail("no field 'expiresAt' in decoded JSON");
  if (value->kind != json::Content::Kind::String) return fail("unable to parse field 'expiresAt' in decoded JSON");
  auto instant = parse_rfc3339(value->string);
  if (!instant) {
    return fail("unable to parse value of 'expiresAt' as valid timestamp: " + instant.error().message());
  }
  return *instant;
}

}  // namespace korvel::assessment
