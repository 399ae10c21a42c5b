/*
 * Checks re-signing against known signatures, and header parsing, trailer errors, header kinds and
 * URI stripping against tables of inputs. The helpers build one signing scope, one key and chunk
 * text that the re-signing tests share. Those tests walk a body with a single position, passing
 * each returned signature into the next call, and then compare the whole buffer. The failure tests
 * also check that the buffer, position or URI is what it was before the call.
 */
#include "types/signing/streaming/streaming.hpp"

#include <gtest/gtest.h>

#include "support/log/log.hpp"
#include "support/text/hex.hpp"
#include "types/signing/crypto.hpp"
#include "types/signing/sigv4.hpp"

namespace korvel::types::signing {
namespace {

using std::chrono::system_clock;

// The published streaming-upload example: 2013-05-24T00:00:00Z, us-east-1, s3.
system_clock::time_point example_time() { return system_clock::from_time_t(1369353600); }
// Stands as the previous signature of the first chunk, which has no chunk before it.
constexpr const char* kSeed = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9";
// Expected from the final chunk, and used as the previous signature in the trailer tests, since a
// trailer follows that chunk.
constexpr const char* kFinalSignature = "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9";

// Date, region and service must match those in example_scope, or the expected signatures would not
// come out.
std::string example_key() {
  return signing_key_v4("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "20130524", "us-east-1", "s3");
}

// The result is dereferenced unchecked because the fixed time lies well inside the years
// s3_credential_scope accepts.
SigningScope example_scope(std::string algorithm = "AWS4-HMAC-SHA256") {
  return *s3_credential_scope(std::move(algorithm), example_time(), "us-east-1");
}

// The size text is used as given and not compared with the data. A "0" chunk gets no CR LF after
// its header line, so callers append the closing one themselves.
std::string chunk(std::string_view size_hex, std::string_view signature, std::string_view data) {
  std::string out(size_hex);
  out.append(";chunk-signature=").append(signature).append("\r\n").append(data);
  if (size_hex != "0") out += "\r\n";
  return out;
}

TEST(StreamingResign, PublishedChunkExample) {
  // HMAC signatures need a field of exactly 64 bytes; its old content does not enter the new
  // signature.
  const std::string old_sig(64, '0');
  std::string body = chunk("10000", old_sig, std::string(65536, 'a')) + chunk("400", old_sig, std::string(1024, 'a')) +
                     chunk("0", old_sig, "") + "\r\n";
  // The first chunk is 5 + 17 + 64 + 2 = 88 header bytes plus 65536 + 2, the second 86 + 1024 + 2,
  // the last 84, and the closing CR LF adds 2.
  ASSERT_EQ(body.size(), 66824u);
  SigningScope scope = example_scope();
  EXPECT_EQ(scope.timestamp, "20130524T000000Z");
  EXPECT_EQ(scope.credential_scope, "20130524/us-east-1/s3/aws4_request");
  ChunkSigningContext ctx{scope, example_key(), false};
  size_t pos = 0;
  auto first = resign_data_chunk(ctx, pos, body, kSeed);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->signature, "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648");
  EXPECT_EQ(first->size, 65536u);
  EXPECT_EQ(pos, 88u + 65536u + 2u);
  // Chained on the first result, so this expected value also depends on the first signature being
  // right.
  auto second = resign_data_chunk(ctx, pos, body, first->signature);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->signature, "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497");
  EXPECT_EQ(second->size, 1024u);
  auto last = resign_final_chunk(ctx, pos, body, second->signature);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->signature, kFinalSignature);
  EXPECT_EQ(last->size, 0u);
  // The final call stops after its header line, leaving the closing CR LF unread.
  EXPECT_EQ(pos, body.size() - 2);
  // Rebuilt from the returned signatures, which shows that nothing outside the three signature
  // fields changed.
  const std::string want = chunk("10000", first->signature, std::string(65536, 'a')) +
                           chunk("400", second->signature, std::string(1024, 'a')) +
                           chunk("0", last->signature, "") + "\r\n";
  EXPECT_EQ(body, want);
}

// Both cases ask for the lower-case name, yet expect different signatures because the hashed line
// differs in case.
TEST(StreamingResign, TrailerSignatureOverTheChecksumLine) {
  struct Case {
    const char* line;
    const char* asked_name;
    const char* signature;
  } cases[] = {
      {"x-amz-checksum-crc32:sOO8/Q==", "x-amz-checksum-crc32",
       "e265b6cee9900a5d6e38534c453d47bca353109f54e674171b981fbcf7fae061"},
      // Found whatever the case; hashed as written.
      {"X-Amz-Checksum-CRC32:sOO8/Q==", "x-amz-checksum-crc32",
       "a48e76f2ba9c5a759d0deecb6db04dff356fc166bf14d80937598840f6858ce7"},
  };
  for (const auto& c : cases) {
    std::string body = std::string(c.line) + "\r\nx-amz-trailer-signature:" + std::string(64, '0') + "\r\n\r\n";
    SigningScope scope = example_scope();
    ChunkSigningContext ctx{scope, example_key(), false};
    size_t pos = 0;
    auto sig = resign_trailer(ctx, pos, body, c.asked_name, kFinalSignature);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(*sig, c.signature);
    EXPECT_EQ(body, std::string(c.line) + "\r\nx-amz-trailer-signature:" + c.signature + "\r\n\r\n");
    // The scan also consumes the blank line: the position goes from 0 to 31, 121 and then 123, the
    // body's length.
    EXPECT_EQ(pos, body.size());
  }
}

TEST(StreamingResign, EcdsaSignatureIsPaddedToItsField) {
  auto key = signing_key_v4a("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(key);
  SigningScope scope = example_scope("AWS4-ECDSA-P256-SHA256");
  ChunkSigningContext ctx{scope, key->private_scalar, true};
  // A DER-encoded P-256 signature takes at most 72 bytes, so 144 hex characters hold any of them.
  std::string body = chunk("5", std::string(144, '*'), "hello") + chunk("0", std::string(144, '*'), "") + "\r\n";
  size_t pos = 0;
  auto first = resign_data_chunk(ctx, pos, body, kSeed);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size, 5u);
  ASSERT_LE(first->signature.size(), 144u);
  // The returned signature must be free of padding, because it is signed into the next chunk as it
  // stands.
  EXPECT_EQ(first->signature.find('*'), std::string::npos);
  // The first '=' in the body is the one in the first chunk's header.
  std::string field = body.substr(body.find('=') + 1, 144);
  EXPECT_EQ(field, first->signature + std::string(144 - first->signature.size(), '*'));
  // The signature differs from run to run, so no fixed value can be expected. The string to sign
  // is written out by hand and the signature verified against it with the public key.
  const std::string sts = std::string("AWS4-ECDSA-P256-SHA256-PAYLOAD\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n") +
                          kSeed + "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n" +
                          sha256_hex("hello");
  EXPECT_TRUE(ecdsa_p256_sha256_verify(key->public_x, key->public_y, sts, *text::hex_decode(first->signature)));
  auto last = resign_final_chunk(ctx, pos, body, first->signature);
  ASSERT_TRUE(last);
  // Two headers of 164 bytes, 5 data bytes and two CR LF pairs make 337: padding in place keeps
  // the length.
  EXPECT_EQ(body.size(), 2 * (1 + 17 + 144 + 2) + 5 + 2 + 2);
}

TEST(StreamingResign, SignatureThatDoesNotFitLeavesEverythingUnchanged) {
  auto key = signing_key_v4a("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
  ASSERT_TRUE(key);
  // Each context holds its scope by reference, so both scopes are named locals that outlive the
  // table.
  SigningScope ecdsa_scope = example_scope("AWS4-ECDSA-P256-SHA256");
  SigningScope hmac_scope = example_scope();
  // An ECDSA signature's DER length varies with its random nonce, so only the field is certain.
  struct Case {
    ChunkSigningContext ctx;
    std::string field;
    const char* error_start;
    const char* error_end;
  } cases[] = {
      {{hmac_scope, example_key(), false}, std::string(63, '0'),
       "New signature of 64 bytes does not fit the 63-byte signature field", ""},
      {{hmac_scope, example_key(), false}, std::string(144, '*'),
       "New signature of 64 bytes does not fit the 144-byte signature field", ""},
      {{ecdsa_scope, key->private_scalar, true}, std::string(64, '0'), "New signature of 1",
       " bytes does not fit the 64-byte signature field"},
  };
  for (const auto& c : cases) {
    // The chunk is well formed apart from its field width, so parsing and signing succeed and the
    // failure comes from the width check.
    std::string body = chunk("3", c.field, "abc");
    const std::string before = body;
    size_t pos = 0;
    auto out = resign_data_chunk(c.ctx, pos, body, kSeed);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with(c.error_start)) << out.error().message();
    EXPECT_TRUE(out.error().message().ends_with(c.error_end)) << out.error().message();
    EXPECT_EQ(body, before);
    EXPECT_EQ(pos, 0u);
  }
}

// The values of `want` follow the struct's field order: data start, data end, signature start,
// signature end.
struct HeaderCase {
  const char* name;
  std::string buffer;
  size_t start;
  ChunkHeaderPosition want;
  size_t next;
};

TEST(ParseChunkHeader, Positions) {
  // "+a" is size 10, so its data is [8, 18) and the next position 20. The twenty-digit size shows
  // that overflow depends on the value and not on the digit count; its signature is empty, so
  // start and end are both 23. In "1;;=s" the second ';' belongs to the key.
  const HeaderCase cases[] = {
      {"size 5", "5;chunk-signature=sig\r\nhello\r\nrest", 0, {23, 28, 18, 21}, 30},
      {"size 0", "0;chunk-signature=sig\r\n\r\n", 0, {23, 23, 18, 21}, 23},
      {"plus a", "+a;k=s\r\n0123456789\r\n", 0, {8, 18, 5, 6}, 20},
      {"leading zeros", "00000000000000000001;k=\r\nx\r\n", 0, {25, 26, 23, 23}, 28},
      {"from an offset", "xx1;k=s\r\nz\r\n", 2, {9, 10, 6, 7}, 12},
      {"key not examined", "1;;=s\r\nz\r\n", 0, {7, 8, 4, 5}, 10},
  };
  for (const auto& c : cases) {
    size_t pos = c.start;
    auto h = parse_chunk_header(pos, c.buffer);
    ASSERT_TRUE(h) << c.name << ": " << h.error().message();
    EXPECT_EQ(*h, c.want) << c.name;
    EXPECT_EQ(pos, c.next) << c.name;
  }
}

// Shared by the header and trailer error tests.
struct HeaderError {
  std::string buffer;
  const char* error;
};

TEST(ParseChunkHeader, Errors) {
  // In the "6" case the data starts at 7 of 14 bytes: six bytes fit, but only one is left where CR
  // LF needs two. Sixteen 'f' digits parse as a number and fail only at the bounds test. "0;k=s\r"
  // fails because the data would start at 7 in a 6-byte buffer.
  const HeaderError cases[] = {
      {"5", "Unexpected end of bytes while looking for ';'"},
      {"5;chunk-signature", "Unexpected end of bytes while looking for '='"},
      {"5;chunk-signature=abc", "Unexpected end of bytes while looking for '\r'"},
      {"-1;k=s\r\nz\r\n", "invalid digit found in string"},
      {";k=s\r\n", "cannot parse integer from empty string"},
      {"+;k=s\r\n", "invalid digit found in string"},
      {"g;k=s\r\n", "invalid digit found in string"},
      {" 1;k=s\r\n", "invalid digit found in string"},
      {"10000000000000000;k=s\r\n", "number too large to fit in target type"},
      {"\xFF;k=s\r\n", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"1\xE2\x82x;k=s\r\n", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"1\xE2\x82;k=s\r\n", "incomplete utf-8 byte sequence from index 1"},
      // The declared size must stay inside the buffer, CR LF after the data included.
      {"6;k=s\r\nhello\r\n", "Chunk size 6 runs past the end of the body"},
      {"5;k=s\r\nhello", "Chunk size 5 runs past the end of the body"},
      {"ffffffffffffffff;k=s\r\nhello\r\n", "Chunk size 18446744073709551615 runs past the end of the body"},
      {"0;k=s\r", "Chunk size 0 runs past the end of the body"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto h = parse_chunk_header(pos, c.buffer);
    ASSERT_FALSE(h) << c.error;
    EXPECT_EQ(h.error().message(), c.error);
    EXPECT_EQ(pos, 0u);
  }
}

TEST(ResignTrailer, Errors) {
  const std::string sig = "x-amz-trailer-signature:" + std::string(64, '0') + "\r\n";
  const std::string sum = "x-amz-checksum-crc32:AAAAAA==\r\n";
  // The duplicate signature case differs only in letter case, so it also covers name matching. In
  // the last case both wanted lines are already found, yet the unfinished line after them still
  // fails the call.
  const HeaderError cases[] = {
      {sig, "Didn't find trailer checksum header 'x-amz-checksum-crc32'"},
      {sum + "\r\n", "Didn't find signature trailer 'x-amz-trailer-signature'"},
      {sum + sum + sig, "Duplicate trailer checksum header 'x-amz-checksum-crc32' found during parsing"},
      {sum + sig + "X-Amz-Trailer-Signature:1\r\n", "Duplicate signature trailer 'x-amz-trailer-signature' found during parsing"},
      {sum + "x-amz-trailer-signature\r\n", "Unexpected end of bytes while looking for ':'"},
      {sum + sig + "x-other:1", "Unexpected end of bytes while looking for '\r'"},
  };
  SigningScope scope = example_scope();
  ChunkSigningContext ctx{scope, example_key(), false};
  for (const auto& c : cases) {
    // The call takes a mutable buffer, so it gets a copy and the table entry remains for
    // comparison.
    std::string body = c.buffer;
    size_t pos = 0;
    auto out = resign_trailer(ctx, pos, body, "x-amz-checksum-crc32", kFinalSignature);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(body, c.buffer);
    EXPECT_EQ(pos, 0u);
  }
}

TEST(ResignErrors, NeverQuoteTheKey) {
  SigningScope scope = example_scope();
  // The key is a recognisable word, so a leak into the error would show in the search below. The
  // call fails on the size text "zz".
  ChunkSigningContext ctx{scope, "secret-signing-key", false};
  std::string body = "zz;k=s\r\n";
  size_t pos = 0;
  auto out = resign_data_chunk(ctx, pos, body, kSeed);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain_text().find("secret"), std::string::npos);
}

TEST(ContentSha256Kind, HeaderTexts) {
  using K = ContentSha256Kind::Kind;
  const std::pair<const char*, K> named[] = {
      {"UNSIGNED-PAYLOAD", K::UnsignedPayload},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", K::StreamingUnsignedPayloadTrailer},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", K::StreamingAws4HmacSha256Payload},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", K::StreamingAws4HmacSha256PayloadTrailer},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", K::StreamingAws4EcdsaP256Sha256Payload},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER", K::StreamingAws4EcdsaP256Sha256PayloadTrailer},
  };
  // Each text goes through both directions, so a row that disagreed with itself would show up
  // here.
  for (const auto& [text, kind] : named) {
    auto k = payload_checksum_kind_from_header(text);
    EXPECT_EQ(k.kind, kind) << text;
    EXPECT_EQ(payload_checksum_kind_to_header(k), text);
  }
  // Matching is case-sensitive: the lower-case form is Other and keeps its text.
  auto lower = payload_checksum_kind_from_header("unsigned-payload");
  EXPECT_EQ(lower, (ContentSha256Kind{K::Other, "unsigned-payload"}));
  EXPECT_EQ(payload_checksum_kind_to_header(lower), "unsigned-payload");
  // A tab counts as text, so this stays Other.
  auto hash = payload_checksum_kind_from_header("e3b0c442\t98");
  EXPECT_EQ(hash.kind, K::Other);
  // The two bytes of the UTF-8 "é" lie outside ASCII, which makes the value Raw; it must come back
  // unchanged.
  auto raw = payload_checksum_kind_from_header("caf\xC3\xA9");
  EXPECT_EQ(raw, (ContentSha256Kind{K::Raw, "caf\xC3\xA9"}));
  EXPECT_EQ(payload_checksum_kind_to_header(raw), "caf\xC3\xA9");
}

// Key and message differ, so swapping the two arguments would give another digest and fail.
TEST(HmacSha256Hex, Rfc4231Case2) {
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

struct StripCase {
  const char* in;
  const char* out;
  bool warned;
};

TEST(StripSigningQueryParams, Cases) {
  // Covers a mix of kept and removed pairs, names that differ by case or one extra letter, and a
  // query that vanishes along with its '?'. It also has an empty path that becomes "/", an empty
  // pair that survives, and inputs that come back as they were.
  const StripCase cases[] = {
      {"https://b.s3.amazonaws.com/k?X-Amz-Date=1&part=2&X-Amz-Signature=abc", "https://b.s3.amazonaws.com/k?part=2",
       true},
      {"https://h/k?x-amz-date=1&X-Amz-Datex=2", "https://h/k?x-amz-date=1&X-Amz-Datex=2", false},
      {"https://h/k?X-Amz-Algorithm=a&X-Amz-Credential=c&X-Amz-Expires=1&X-Amz-SignedHeaders=host&"
       "X-Amz-Security-Token=t&X-Amz-Region-Set=r",
       "https://h/k", true},
      {"https://h?X-Amz-Signature=abc", "https://h/", true},
      {"/k?a&&X-Amz-Date&b=", "/k?a&&b=", true},
      {"https://h/k", "https://h/k", false},
      {"h:443", "h:443", false},
      {"/k?", "/k?", false},
  };
  for (const auto& c : cases) {
    // Created inside the loop and before the call, so each case is judged on its own records.
    log::ScopedCapture capture(log::LevelFilter::Trace);
    std::string uri = c.in;
    auto r = strip_signing_query_params(uri);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(uri, c.out);
    // The whole list is compared, so a second warning would fail as surely as a missing one.
    auto warns = capture.sink().messages("korvel_types::signing");
    EXPECT_EQ(warns, c.warned ? std::vector<std::string>{"Removed existing AWS signing query parameters from request URI"}
                              : std::vector<std::string>{})
        << c.in;
    if (c.warned) {
      EXPECT_EQ(capture.sink().records().at(0).level, log::Level::Warn);
    }
  }
}

TEST(StripSigningQueryParams, UnparsableUriIsLeftAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string"},
      {"https://h/a b?X-Amz-Date=1", "invalid uri character"},
      {"://h/?X-Amz-Date=1", "scheme missing"},
      {"https:///k?X-Amz-Date=1", "authority missing"},
  };
  for (const auto& [in, error] : cases) {
    std::string uri = in;
    auto r = strip_signing_query_params(uri);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), error);
    EXPECT_EQ(uri, in);
  }
}

}  // namespace
}  // namespace korvel::types::signing
