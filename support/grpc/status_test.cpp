/*
 * Pins down the metadata map, the timeout and status codecs, the HTTP fallback, the message
 * deframer and the decision taken at the end of a body. Expected values are mostly exact texts, so
 * a change of wording, quoting or field order fails here even when the logic still holds.
 * Table-driven tests stream the input into the failure message to show which row broke. The
 * deframer tests feed the same bytes in different pieces and collect the results through drain,
 * since the outcome must not depend on how the bytes were split.
 */
#include "support/grpc/status.hpp"

#include <gtest/gtest.h>

#include "support/grpc/framing.hpp"
#include "support/grpc/metadata.hpp"

namespace korvel::grpc {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// Lets the tests write brace lists directly, as the vector constructor of Metadata is explicit.
Metadata md(std::vector<MetadataField> f) { return Metadata(std::move(f)); }

// Equality compares the fields in order, so this also fixes where merged values land:
// "cache-control" and both "x" values are removed from the head, "content-type" stays in front,
// and the other map's fields follow in their own order.
TEST(Metadata, MergeReplacesValuesOfNamesPresentInBoth) {
  Metadata head = md({{"content-type", "application/grpc"}, {"cache-control", "max-age=1"}, {"x", "1"}, {"x", "2"}});
  head.merge(md({{"cache-control", "max-age=2"}, {"grpc-status", "0"}, {"x", "3"}}));
  EXPECT_EQ(head, md({{"content-type", "application/grpc"},
                      {"cache-control", "max-age=2"},
                      {"grpc-status", "0"},
                      {"x", "3"}}));
  EXPECT_EQ(*head.get("x"), "3");
  EXPECT_EQ(head.get("y"), nullptr);
  // A quote inside a value is escaped in the debug form, so it cannot be taken for the end of the
  // value.
  EXPECT_EQ(md({{"a", "b\"c"}}).debug(), "{\"a\": \"b\\\"c\"}");
  EXPECT_EQ(Metadata().debug(), "{}");
}

// The cut comes after 1024 bytes: a text of exactly that length is shown whole, a longer one keeps
// its first 1024 bytes and is followed, outside the quotes, by its full size. Names are cut like
// values.
TEST(Metadata, DebugFormCutsLongNamesAndValues) {
  const std::string exact(1024, 'e');
  EXPECT_EQ(md({{"a", exact}, {"b", "short"}}).debug(), "{\"a\": \"" + exact + "\", \"b\": \"short\"}");
  EXPECT_EQ(md({{"x-big", std::string(450000, 'v')}}).debug(),
            "{\"x-big\": \"" + std::string(1024, 'v') + "\"... (450000 bytes)}");
  EXPECT_EQ(md({{std::string(1500, 'n'), "v"}}).debug(), "{\"" + std::string(1024, 'n') + "\"... (1500 bytes): \"v\"}");
  // The status text shows the metadata in the same form.
  RpcStatus status(RpcCode::Internal, "m");
  status.metadata = md({{"x-big", std::string(2048, 'v')}});
  EXPECT_EQ(status.to_string(), "status: Internal, message: \"m\", details: [], metadata: {\"x-big\": \"" +
                                    std::string(1024, 'v') + "\"... (2048 bytes)}");
}

// Six reserved names go in and none of the caller's values for them comes out. The survivors keep
// their order, and "te" and "content-type" come back at the end with the fixed values instead of
// "gzip" and "text/plain".
TEST(RequestHeaders, ReservedNamesFilteredClientValuesAdded) {
  const auto fields = request_header_fields(md({{"user-agent", "evil"},
                                                {"grpc-timeout", "30000000u"},
                                                {"content-type", "text/plain"},
                                                {"te", "gzip"},
                                                {"grpc-status", "0"},
                                                {"grpc-message", "m"},
                                                {"grpc-message-type", "t"},
                                                {"x-custom", "v"}}));
  const std::vector<MetadataField> expected = {{"grpc-timeout", "30000000u"},
                                               {"x-custom", "v"},
                                               {"te", "trailers"},
                                               {"content-type", "application/grpc"}};
  EXPECT_EQ(fields, expected);
}

// A unit is left only when its count passes 99,999,999. 100 ms is 100,000,000 ns, one too many, so
// it moves to microseconds. A hundred years are 3,153,600,000 seconds, which become 52,560,000
// minutes; two hundred years are 105,120,000 minutes and have to go on to hours.
TEST(GrpcTimeout, EncodesInTheFinestUnitThatFits) {
  EXPECT_EQ(encode_grpc_timeout(30s), "30000000u");
  EXPECT_EQ(encode_grpc_timeout(100ms), "100000u");
  EXPECT_EQ(encode_grpc_timeout(99'999'999ns), "99999999n");
  EXPECT_EQ(encode_grpc_timeout(0s), "0n");
  EXPECT_EQ(encode_grpc_timeout(std::chrono::hours(24 * 365 * 100)), "52560000M");
  EXPECT_EQ(encode_grpc_timeout(std::chrono::hours(24 * 365 * 200)), "1752000H");
}

TEST(GrpcTimeout, Parses) {
  EXPECT_EQ(parse_grpc_timeout("30000000u"), std::chrono::nanoseconds(30s));
  EXPECT_EQ(parse_grpc_timeout("5S"), std::chrono::nanoseconds(5s));
  EXPECT_EQ(parse_grpc_timeout("2M"), std::chrono::nanoseconds(120s));
  EXPECT_EQ(parse_grpc_timeout("1H"), std::chrono::nanoseconds(3600s));
  EXPECT_EQ(parse_grpc_timeout("7m"), std::chrono::nanoseconds(7ms));
  EXPECT_EQ(parse_grpc_timeout("9n"), std::chrono::nanoseconds(9));
  // Eight digits are valid syntax, but this many hours overflow 64-bit nanoseconds, so the result
  // is the maximum and not a failure.
  EXPECT_EQ(parse_grpc_timeout("99999999H"), std::chrono::nanoseconds::max());
  // The rejected forms are too short to hold both a digit and a unit, a lower-case "s" where only
  // "S" means seconds, a sign, nine digits, and blanks before or between the characters.
  for (const char* bad : {"", "S", "5", "5s", "-5S", "123456789S", " 5S", "5 S"})
    EXPECT_EQ(parse_grpc_timeout(bad), std::nullopt) << bad;
}

// Covers the edges of both accepted lengths: "9" and "10", then "16" against "17". "013" shows
// that a leading zero is not skipped, and "20" that a second digit in range does not help when the
// first is not 1.
TEST(StatusCode, ParsesOnlyTheSeventeenCodes) {
  const std::pair<const char*, RpcCode> cases[] = {
      {"0", RpcCode::Ok},           {"9", RpcCode::FailedPrecondition}, {"10", RpcCode::Aborted},
      {"13", RpcCode::Internal},    {"16", RpcCode::Unauthenticated},   {"17", RpcCode::Unknown},
      {"013", RpcCode::Unknown},    {"1a", RpcCode::Unknown},           {"ok", RpcCode::Unknown},
      {"", RpcCode::Unknown},       {"20", RpcCode::Unknown},           {" 1", RpcCode::Unknown},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(parse_grpc_status_code(text), code) << text;
}

TEST(StatusCode, Names) {
  const char* names[] = {"Ok",      "Cancelled",          "Unknown",       "InvalidArgument", "DeadlineExceeded",
                         "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
                         "FailedPrecondition", "Aborted", "OutOfRange",    "Unimplemented",   "Internal",
                         "Unavailable", "DataLoss",       "Unauthenticated"};
  // The index is the numeric value of the code, so a reordered or renumbered enum fails here as
  // well as a misspelled name.
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(rpc_code_name(static_cast<RpcCode>(i)), names[i]);
}

TEST(GrpcMessage, PercentDecodingThenUtf8) {
  EXPECT_EQ(decode_grpc_message("plain text"), "plain text");
  EXPECT_EQ(decode_grpc_message("a%20b%25c"), "a b%c");
  EXPECT_EQ(decode_grpc_message("caf%C3%A9"), "caf\xc3\xa9");
  // Malformed escapes are kept as they are.
  EXPECT_EQ(decode_grpc_message("100%"), "100%");
  // Neither escape has two hex digits after the percent sign, so both pass through unchanged and
  // nothing is dropped.
  EXPECT_EQ(decode_grpc_message("%zz%4"), "%zz%4");
  // 0xFF can never start a UTF-8 sequence, so the one byte is invalid by itself.
  EXPECT_EQ(decode_grpc_message("%FF").error(), "invalid utf-8 sequence of 1 bytes from index 0");
  // 0xC3 needs one continuation byte and the input ends instead, which is reported as incomplete
  // rather than invalid. The index counts decoded bytes: "ab" takes 0 and 1.
  EXPECT_EQ(decode_grpc_message("ab%C3").error(), "incomplete utf-8 byte sequence from index 2");
  // 0xE2 0x82 is a good start of a three-byte sequence that "x" breaks off, so two bytes are
  // reported.
  EXPECT_EQ(decode_grpc_message("%E2%82x").error(), "invalid utf-8 sequence of 2 bytes from index 0");
  // These three bytes would encode the surrogate U+D800, which strict UTF-8 forbids. 0xA0 is
  // already not allowed after 0xED, hence only one byte is counted.
  EXPECT_EQ(decode_grpc_message("%ED%A0%80").error(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(StatusFromHeaders, CodeMessageDetailsAndMetadata) {
  // Without "grpc-status" there is no status at all, not one with the code Unknown.
  EXPECT_EQ(status_from_header_block(md({{"content-type", "application/grpc"}})), std::nullopt);
  auto s = status_from_header_block(md({{"content-type", "application/grpc"},
                                        {"grpc-status", "5"},
                                        {"grpc-message", "no%20such%20thing"},
                                        {"grpc-status-details-bin", "AQID"},
                                        {"x-extra", "1"}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, RpcCode::NotFound);
  EXPECT_EQ(s->message, "no such thing");
  EXPECT_EQ(s->details, "\x01\x02\x03"s);
  // The three status fields are consumed and do not show up again in the metadata.
  EXPECT_EQ(s->metadata, md({{"content-type", "application/grpc"}, {"x-extra", "1"}}));
  EXPECT_EQ(s->to_string(),
            "status: NotFound, message: \"no such thing\", details: [1, 2, 3], metadata: {\"content-type\": "
            "\"application/grpc\", \"x-extra\": \"1\"}");
}

// "%C3" decodes to a lone lead byte. The failure replaces both the NotFound code and the message.
TEST(StatusFromHeaders, UndecodableMessageGivesUnknownWhateverTheCode) {
  auto s = status_from_header_block(md({{"grpc-status", "5"}, {"grpc-message", "%C3"}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, RpcCode::Unknown);
  EXPECT_EQ(s->message, "Error deserializing status message header: incomplete utf-8 byte sequence from index 0");
}

// Padded and unpadded forms of the same bytes have to decode alike. "A" is filled up to "A===",
// which is not valid base64, and "AQ=x" already has four characters, so it is rejected as it
// stands. In each failing row the code and message must survive.
TEST(StatusFromHeaders, DetailsWithOrWithoutPaddingAndBadBase64KeepTheStatus) {
  const std::pair<std::string, std::string> cases[] = {
      {"AQ", "\x01"s},         {"AQ==", "\x01"s},     {"AQI", "\x01\x02"s}, {"AQI=", "\x01\x02"s},
      {"AQID", "\x01\x02\x03"s}, {"AQIDBA", "\x01\x02\x03\x04"s},
      // Not base64: the details stay empty.
      {"*", ""},                {"A", ""},              {"AQ=x", ""},
  };
  for (const auto& [value, details] : cases) {
    auto s = status_from_header_block(
        md({{"grpc-status", "7"}, {"grpc-message", "denied"}, {"grpc-status-details-bin", value}}));
    ASSERT_TRUE(s) << value;
    EXPECT_EQ(s->code, RpcCode::PermissionDenied) << value;
    EXPECT_EQ(s->message, "denied") << value;
    EXPECT_EQ(s->details, details) << value;
  }
}

TEST(StatusText, ChainAddsTheCauses) {
  RpcStatus s(RpcCode::Unavailable, "tcp connect error");
  EXPECT_EQ(s.chain_text(), "status: Unavailable, message: \"tcp connect error\", details: [], metadata: {}");
  // A nested cause shows that the whole chain is printed, outermost first. The status text repeats
  // the first cause here because both carry the same words.
  s.cause = Error("tcp connect error", Error("Connection refused (os error 111)"));
  EXPECT_EQ(s.chain_text(),
            "status: Unavailable, message: \"tcp connect error\", details: [], metadata: {}; tcp connect error; "
            "Connection refused (os error 111)");
}

TEST(HttpStatusMapping, EveryRow) {
  EXPECT_EQ(status_from_http_status(200), std::nullopt);
  // The last four rows have no mapping of their own and give Unknown. 201 and 302 among them show
  // that only 200 counts as a reply without an error.
  const std::pair<int, RpcCode> cases[] = {
      {400, RpcCode::Internal},    {401, RpcCode::Unauthenticated}, {403, RpcCode::PermissionDenied},
      {404, RpcCode::Unimplemented}, {429, RpcCode::Unavailable},   {502, RpcCode::Unavailable},
      {503, RpcCode::Unavailable}, {504, RpcCode::Unavailable},     {500, RpcCode::Unknown},
      {201, RpcCode::Unknown},     {302, RpcCode::Unknown},         {418, RpcCode::Unknown},
  };
  for (const auto& [http, code] : cases) {
    auto s = status_from_http_status(http);
    ASSERT_TRUE(s) << http;
    EXPECT_EQ(s->code, code) << http;
    EXPECT_EQ(s->message, "grpc-status header missing, mapped from HTTP status code " + std::to_string(http));
  }
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  // 599 has no registered reason phrase, so the placeholder is used and the number is kept.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// ---- framing ----

TEST(Framing, PrefixIsFlagAndBigEndianLength) {
  // The s suffix matters: it builds the string from the literal's full length, while a plain char
  // pointer would end at the first zero byte.
  EXPECT_EQ(frame_message(""), "\0\0\0\0\0"s);
  // The literal is split because a hex escape takes as many hex digits as follow, so "a" and "b"
  // would be read as part of it.
  EXPECT_EQ(frame_message("ab"), "\0\0\0\0\x02" "ab"s);
  // The length has a different value in each byte, so a wrong byte order cannot pass unnoticed.
  EXPECT_EQ(frame_message(std::string(0x010203, 'x')).substr(0, 5), "\0\x00\x01\x02\x03"s);
}

// Collects what the deframer can give right now. An empty optional means more bytes are needed and
// ends the loop; an error is recorded as a "status ..." text and ends it too.
std::vector<std::string> drain(MessageDeframer& d) {
  std::vector<std::string> out;
  while (auto m = d.next()) {
    if (!*m) {
      out.push_back("status " + std::string(rpc_code_name(m->error().code)) + ": " + m->error().message);
      break;
    }
    out.push_back(**m);
  }
  return out;
}

TEST(Deframer, MessagesAcrossArbitraryChunks) {
  const std::string body = frame_message("one") + frame_message("") + frame_message("three");
  // Goes from single bytes up to the whole 23-byte body at once, so each prefix and message gets
  // split at many different places. Draining after each feed also checks that nothing is delivered
  // twice.
  for (std::size_t chunk = 1; chunk <= body.size(); ++chunk) {
    MessageDeframer d(200);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < body.size(); i += chunk) {
      d.feed(std::string_view(body).substr(i, chunk));
      for (auto& m : drain(d)) got.push_back(m);
    }
    // The empty message must appear as an element of its own: a length of zero is a message, not a
    // sign that there is nothing to read.
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"})) << chunk;
    EXPECT_FALSE(d.has_partial());
  }
}

TEST(Deframer, LargeMessagesAcrossPiecesOfAnySize) {
  // The two large messages differ by one byte in length, and an empty one stands between them, so
  // bytes or lengths carried over from one message to the next would show.
  const std::string big(40000, 'x');
  const std::string body = frame_message("one") + frame_message(big) + frame_message("") + frame_message(big + "y");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{16384}, std::size_t{16389},
                            body.size()}) {
    MessageDeframer d(200);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < body.size(); i += chunk) {
      d.feed(std::string_view(body).substr(i, chunk));
      for (auto& m : drain(d)) got.push_back(m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", big, "", big + "y"})) << chunk;
    EXPECT_FALSE(d.has_partial());
  }
}

TEST(Deframer, PartialPrefixOrBodyIsOwed) {
  MessageDeframer d(200);
  // Three of the five prefix bytes: too few to know the length, yet already a partial message.
  d.feed("\0\0\0"s);
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.has_partial());
  // Completes the prefix with a length of 3.
  d.feed("\0\x03"s);
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.has_partial());  // the prefix was read, its three bytes are owed
  d.feed("abc");
  EXPECT_EQ(**d.next(), "abc");
  EXPECT_FALSE(d.has_partial());
}

TEST(Deframer, PrefixErrors) {
  // The second body is no framed message: its first byte "<" is 60, read as the flag. The third is
  // a bare prefix with the length 0x00400001, which is 4194305, so the limit is enforced from the
  // prefix alone, before any of the message arrives.
  const std::pair<std::string, std::string> cases[] = {
      {"\x01\0\0\0\0"s,
       "status Internal: protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"<html><body>Not found</body></html>",
       "status Internal: protocol error: received message with invalid compression flag: 60 (valid flags are 0 and 1) "
       "while receiving response with status: 404 Not Found"},
      {"\0\x00\x40\x00\x01"s,
       "status OutOfRange: Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
  };
  for (const auto& [body, text] : cases) {
    // The 404 given here reappears in the text for the invalid flag, but not in the other two.
    MessageDeframer d(404);
    d.feed(body);
    EXPECT_EQ(drain(d), std::vector<std::string>{text});
  }
}

// The limit is inclusive; the oversized case in PrefixErrors is just one byte above it.
TEST(Deframer, MessageOfExactlyTheLimitIsAccepted) {
  MessageDeframer d(200);
  d.feed(frame_message(std::string(kMaxReplyMessageBytes, 'm')));
  auto m = d.next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->size(), kMaxReplyMessageBytes);
}

TEST(EndOfBody, Decisions) {
  auto text = [](const std::optional<RpcStatus>& s) {
    return s ? std::string(rpc_code_name(s->code)) + ": " + s->message : std::string("end");
  };
  // An unfinished message outweighs a trailer that reports success.
  EXPECT_EQ(text(status_at_end_of_body(true, md({{"grpc-status", "0"}}), 200)), "Internal: Unexpected EOF decoding stream.");
  EXPECT_EQ(text(status_at_end_of_body(false, md({{"grpc-status", "0"}}), 200)), "end");
  // An explicit "grpc-status" wins over the HTTP status, so 503 is ignored here.
  EXPECT_EQ(text(status_at_end_of_body(false, md({{"grpc-status", "0"}}), 503)), "end");
  EXPECT_EQ(text(status_at_end_of_body(false, md({{"grpc-status", "13"}, {"grpc-message", "boom"}}), 200)),
            "Internal: boom");
  EXPECT_EQ(text(status_at_end_of_body(false, std::nullopt, 200)), "end");
  // Trailers without "grpc-status" count the same as no trailers: the HTTP status decides, with
  // 200 ending cleanly here and 503 and 404 mapped below.
  EXPECT_EQ(text(status_at_end_of_body(false, md({{"x", "y"}}), 200)), "end");
  EXPECT_EQ(text(status_at_end_of_body(false, std::nullopt, 503)),
            "Unavailable: grpc-status header missing, mapped from HTTP status code 503");
  EXPECT_EQ(text(status_at_end_of_body(false, md({{"x", "y"}}), 404)),
            "Unimplemented: grpc-status header missing, mapped from HTTP status code 404");
}

}  // namespace
}  // namespace korvel::grpc
