/*
 * Feeds CallReply by hand through its transport side (head, body bytes, trailers, close) and reads
 * the result through read_unary_reply, flattened to one line of text, or through a
 * TypedReplyStream, item by item. No transport wait is set, so a reader that finds neither an item
 * nor an end sleeps until another thread calls in; apart from the one test with its own thread,
 * whatever a read needs is therefore fed before it. Expected texts include the metadata, because
 * which side's fields survive a merge is part of the outcome. The flow-control tests also record
 * the bytes given back and compare them with frame sizes.
 */
#include "support/grpc/call_reply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace korvel::grpc {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

// A reply message for the tests: any bytes decode, except those starting with 0xFF.
struct TestError {
  // Both readers put this text into an Internal status as its message, so the expected strings
  // below repeat it word for word.
  std::string to_string() const { return "failed to decode Protobuf message: bad"; }
};
struct Msg {
  std::string bytes;
  static tl::expected<Msg, TestError> decode(std::string_view b) {
    // The empty check comes first because a zero-length message is valid here and has no b[0] to
    // look at.
    if (!b.empty() && b[0] == '\xff') return tl::unexpected(TestError{});
    return Msg{std::string(b)};
  }
};

Metadata md(std::vector<MetadataField> f) { return Metadata(std::move(f)); }
// cache-control is here so that tests can send it again in the trailers with another value and see
// which side wins.
const Metadata kHead = md({{"content-type", "application/grpc"}, {"cache-control", "max-age=1"}});

// The outcome of a unary call as one line: "ok <message> <metadata>" or "<Code>: <message> <metadata>".
std::string unary(CallReply& r) {
  // No body deadline is passed, so this blocks until the reply yields a result; a test must have
  // fed enough to end the call.
  auto out = read_unary_reply<Msg>(r);
  if (out) return "ok " + out->message.bytes + " " + out->metadata.debug();
  return std::string(rpc_code_name(out.error().code)) + ": " + out.error().message + " " + out.error().metadata.debug();
}

TEST(RpcResponse, OneMessageWithTrailersMergesMetadata) {
  CallReply r;
  r.on_head(200, kHead);
  r.on_data(frame_message("hello"));
  r.on_trailers(md({{"grpc-status", "0"}, {"cache-control", "max-age=2"}}));
  r.on_close(std::nullopt);
  // The trailers are merged over the head: max-age=2 replaces max-age=1, and the field then stands
  // where the trailers put it, behind grpc-status, instead of in its old place.
  EXPECT_EQ(unary(r),
            "ok hello {\"content-type\": \"application/grpc\", \"grpc-status\": \"0\", \"cache-control\": "
            "\"max-age=2\"}");
}

TEST(RpcResponse, NoTrailersAtAllWithStatus200Succeeds) {
  CallReply r;
  r.on_head(200, kHead);
  r.on_data(frame_message("m"));
  r.on_close(std::nullopt);
  // With no grpc-status anywhere the HTTP status decides, and 200 counts as a clean end.
  EXPECT_EQ(unary(r), "ok m " + kHead.debug());
}

TEST(RpcResponse, SecondMessageDroppedButMustDecode) {
  CallReply ok;
  ok.on_head(200, kHead);
  ok.on_data(frame_message("one") + frame_message("two"));
  ok.on_trailers(md({{"grpc-status", "0"}}));
  ok.on_close(std::nullopt);
  EXPECT_TRUE(unary(ok).starts_with("ok one "));

  CallReply bad;
  bad.on_head(200, kHead);
  bad.on_data(frame_message("one") + frame_message("\xff"));
  bad.on_trailers(md({{"grpc-status", "0"}}));
  bad.on_close(std::nullopt);
  // The metadata is empty because read_unary_reply adds the head's fields only to failures up to
  // and including the first message; this one comes from the second.
  EXPECT_EQ(unary(bad), "Internal: failed to decode Protobuf message: bad {}");
}

TEST(RpcResponse, TrailerStatusAfterAMessageFailsTheCall) {
  CallReply r;
  r.on_head(200, kHead);
  r.on_data(frame_message("lost"));
  r.on_trailers(md({{"grpc-status", "13"}, {"grpc-message", "server%20broke"}, {"x", "1"}}));
  r.on_close(std::nullopt);
  // The message already read is discarded. The status text is percent-decoded, the two status
  // fields are taken out of the metadata, and only x is left; the head's fields are not added
  // after a first message.
  EXPECT_EQ(unary(r), "Internal: server broke {\"x\": \"1\"}");
}

TEST(RpcResponse, StatusBeforeAnyMessageGetsTheHeadMerged) {
  CallReply r;
  r.on_head(200, kHead);
  r.on_trailers(md({{"grpc-status", "7"}, {"grpc-message", "no"}, {"cache-control", "t"}}));
  r.on_close(std::nullopt);
  // Here the merge runs the other way: the head's fields go over those of the status, so the
  // trailers' cache-control "t" gives way to "max-age=1".
  EXPECT_EQ(unary(r), "PermissionDenied: no {\"content-type\": \"application/grpc\", \"cache-control\": \"max-age=1\"}");

  // A stream that ends well without a message is no status of the reply: the head is not merged.
  CallReply empty;
  empty.on_head(200, kHead);
  empty.on_trailers(md({{"grpc-status", "0"}, {"x", "1"}}));
  empty.on_close(std::nullopt);
  EXPECT_EQ(unary(empty), "Internal: Missing response message. {}");
}

TEST(RpcResponse, TrailersOnlyReplies) {
  CallReply failed;
  failed.on_head(200, md({{"content-type", "application/grpc"}, {"grpc-status", "5"}, {"grpc-message", "gone"}}));
  failed.on_close(std::nullopt);
  // The head alone decides the call; its grpc-status and grpc-message become the status and no
  // longer show in the metadata.
  EXPECT_EQ(unary(failed), "NotFound: gone {\"content-type\": \"application/grpc\"}");

  // Status 0 in the head: an empty stream whatever the body holds.
  CallReply zero;
  zero.on_head(200, md({{"grpc-status", "0"}}));
  zero.on_data(frame_message("ignored"));
  zero.on_close(std::nullopt);
  EXPECT_EQ(unary(zero), "Internal: Missing response message. {}");
}

TEST(RpcResponse, CompressedRepliesRefused) {
  CallReply gzip;
  gzip.on_head(200, md({{"grpc-encoding", "gzip"}}));
  gzip.on_data(frame_message("x"));
  gzip.on_close(std::nullopt);
  // The body is well framed and would decode, so the refusal rests on the head's field alone. The
  // metadata tells what would have been accepted instead of listing the head's fields.
  EXPECT_EQ(unary(gzip), "Unimplemented: Content is compressed with `gzip` which isn't supported "
                         "{\"grpc-accept-encoding\": \"identity\"}");

  CallReply identity;
  identity.on_head(200, md({{"grpc-encoding", "identity"}}));
  identity.on_data(frame_message("x"));
  identity.on_close(std::nullopt);
  EXPECT_EQ(unary(identity), "ok x {\"grpc-encoding\": \"identity\"}");

  // A value with a byte that is no visible text is still a value other than "identity".
  CallReply unseen;
  unseen.on_head(200, md({{"grpc-encoding", "gz\x80ip"}}));
  unseen.on_data(frame_message("x"));
  unseen.on_close(std::nullopt);
  // The byte 0x80 is not valid UTF-8 by itself, so the text shows U+FFFD, the three bytes EF BF
  // BD, in its place.
  EXPECT_EQ(unary(unseen), "Unimplemented: Content is compressed with `gz\xef\xbf\xbdip` which isn't supported "
                           "{\"grpc-accept-encoding\": \"identity\"}");

  CallReply flag;
  flag.on_head(200, kHead);
  // Flag 1, length 1, payload "x". The s suffix is needed: as a plain C string the bytes would end
  // at the first zero, after the flag.
  flag.on_data("\x01\0\0\0\x01x"s);
  flag.on_close(std::nullopt);
  EXPECT_EQ(unary(flag), "Internal: protocol error: received message with compressed-flag but no grpc-encoding was "
                         "specified " + kHead.debug());
}

TEST(RpcResponse, HttpStatusWithoutGrpcStatus) {
  CallReply unavailable;
  unavailable.on_head(503, md({{"content-type", "text/plain"}}));
  unavailable.on_close(std::nullopt);
  EXPECT_EQ(unary(unavailable), "Unavailable: grpc-status header missing, mapped from HTTP status code 503 "
                                "{\"content-type\": \"text/plain\"}");

  // An HTML page is read as messages before the HTTP status is looked at.
  CallReply html;
  html.on_head(404, md({{"content-type", "text/html"}}));
  html.on_data("<html><body>Not Found</body></html>");
  html.on_close(std::nullopt);
  // The page's first byte, '<', is 60 and is taken for the compression flag. The HTTP status only
  // appears as an addition to that error.
  EXPECT_EQ(unary(html), "Internal: protocol error: received message with invalid compression flag: 60 (valid flags "
                         "are 0 and 1) while receiving response with status: 404 Not Found {\"content-type\": "
                         "\"text/html\"}");
}

TEST(RpcResponse, TruncatedAndOversizedMessages) {
  CallReply truncated;
  truncated.on_head(200, kHead);
  // The frame is 5 prefix bytes and 6 of payload; the first 8 bytes leave only "abc" of the
  // message. A grpc-status of 0 in the trailers does not make up for the cut.
  truncated.on_data(frame_message("abcdef").substr(0, 8));
  truncated.on_trailers(md({{"grpc-status", "0"}}));
  truncated.on_close(std::nullopt);
  EXPECT_EQ(unary(truncated), "Internal: Unexpected EOF decoding stream. " + kHead.debug());

  CallReply big;
  big.on_head(200, kHead);
  // Flag 0 and length 0x00400001, which is 4194305, one byte over the limit. The prefix alone must
  // be enough to refuse it: no payload and no close follow, so otherwise the read below would wait
  // for ever.
  big.on_data("\0\x00\x40\x00\x01"s);
  EXPECT_EQ(unary(big), "OutOfRange: Error, decoded message length too large: found 4194305 bytes, the limit is: "
                        "4194304 bytes " + kHead.debug());
}

TEST(RpcResponse, EmptyMessageDecodesToDefaults) {
  CallReply r;
  r.on_head(200, kHead);
  r.on_data("\0\0\0\0\0"s);
  r.on_trailers(md({{"grpc-status", "0"}}));
  r.on_close(std::nullopt);
  // Five zero bytes are a message of length 0, which differs from having no message. The two
  // spaces enclose its empty text.
  EXPECT_TRUE(unary(r).starts_with("ok  {"));
}

TEST(RpcResponse, TransportFailures) {
  CallReply before_head;
  before_head.on_close(RpcStatus(RpcCode::Cancelled, "Timeout expired"));
  // With no head, the transport's failure is what wait_head returns.
  EXPECT_EQ(unary(before_head), "Cancelled: Timeout expired {}");

  CallReply mid_body;
  mid_body.on_head(200, kHead);
  mid_body.on_data(frame_message("m"));
  mid_body.on_close(RpcStatus(RpcCode::Unknown, "connection lost"));
  // The message was read first, but the failure behind it still fails the whole call.
  EXPECT_EQ(unary(mid_body), "Unknown: connection lost {}");
}

TEST(RpcResponse, WaitsForTheIoThread) {
  CallReply r;
  std::thread io([&] {
    r.on_head(200, kHead);
    const std::string body = frame_message("slow");
    // One byte at a time, so the prefix and the payload are each split at every possible place.
    // The view points at a loop variable, so the bytes must be copied before on_data returns.
    for (char c : body) r.on_data(std::string_view(&c, 1));
    r.on_trailers(md({{"grpc-status", "0"}}));
    r.on_close(std::nullopt);
  });
  EXPECT_TRUE(unary(r).starts_with("ok slow "));
  io.join();
}

TEST(RpcResponse, ReplyStillArrivingAtTheDeadlineTimesOut) {
  // With the deadline past, the time left is clamped to zero at each read, and received_all()
  // alone decides whether reading may go on.
  const auto past = std::chrono::steady_clock::now() - 1s;
  // Messages keep coming: a reader that always finds one ready must still stop.
  CallReply arriving;
  arriving.on_head(200, kHead);
  arriving.on_data(frame_message("a") + frame_message("b"));
  // Two messages are ready but the reply was not closed, so it counts as late before the first one
  // is taken.
  auto late = read_unary_reply<Msg>(arriving, past);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, RpcCode::Cancelled);
  EXPECT_EQ(late.error().message, "Timeout expired");

  // All of it arrived in time: a reader that comes late still gets it.
  CallReply complete;
  complete.on_head(200, kHead);
  complete.on_data(frame_message("a") + frame_message("b"));
  complete.on_trailers(md({{"grpc-status", "0"}}));
  complete.on_close(std::nullopt);
  auto in_time = read_unary_reply<Msg>(complete, past);
  ASSERT_TRUE(in_time) << in_time.error().message;
  EXPECT_EQ(in_time->message.bytes, "a");
}

std::string item_text(const TypedReplyStream<Msg>::Item& item) {
  if (auto* m = std::get_if<Msg>(&item)) return "msg " + m->bytes;
  if (auto* s = std::get_if<RpcStatus>(&item)) return std::string(rpc_code_name(s->code)) + ": " + s->message;
  return "end";
}

TEST(ReplyStream, MessagesThenStatusThenEndForEver) {
  auto r = std::make_shared<CallReply>();
  r->on_head(200, kHead);
  ASSERT_TRUE(r->wait_head());
  TypedReplyStream<Msg> stream(r);
  r->on_data(frame_message("a") + frame_message("b"));
  r->on_trailers(md({{"grpc-status", "14"}, {"grpc-message", "bye"}}));
  r->on_close(std::nullopt);
  EXPECT_EQ(item_text(stream.next()), "msg a");
  EXPECT_EQ(item_text(stream.next()), "msg b");
  EXPECT_EQ(item_text(stream.next()), "Unavailable: bye");
  // next() asks the reply again even after the stream is done, so the reply too must keep
  // answering with its end instead of waiting.
  EXPECT_EQ(item_text(stream.next()), "end");
  EXPECT_EQ(item_text(stream.next()), "end");
}

TEST(ReplyStream, DecodeFailureEndsTheStream) {
  auto r = std::make_shared<CallReply>();
  r->on_head(200, kHead);
  TypedReplyStream<Msg> stream(r);
  r->on_data(frame_message("\xff") + frame_message("after"));
  // The failed decode sets done_. The second next() then takes "after" from the reply and turns it
  // into the end without decoding it.
  EXPECT_EQ(item_text(stream.next()), "Internal: failed to decode Protobuf message: bad");
  EXPECT_EQ(item_text(stream.next()), "end");
}

TEST(ReplyStream, ZeroStatusInTheHeadEndsAtOnce) {
  auto r = std::make_shared<CallReply>();
  r->on_head(200, md({{"grpc-status", "0"}}));
  ASSERT_TRUE(r->wait_head());
  TypedReplyStream<Msg> stream(r);
  // No close was fed: the zero status in the head already finishes the stream.
  EXPECT_EQ(item_text(stream.next()), "end");
}

TEST(ReplyStream, TimedWait) {
  auto r = std::make_shared<CallReply>();
  r->on_head(200, kHead);
  TypedReplyStream<Msg> stream(r);
  EXPECT_TRUE(std::holds_alternative<TypedReplyStream<Msg>::TimedOut>(stream.next_for(0ns, true)));
  r->on_data(frame_message("x"));
  // Both ready at once: whichever is polled first wins.
  EXPECT_TRUE(std::holds_alternative<TypedReplyStream<Msg>::TimedOut>(stream.next_for(0ns, false)));
  // The poll that preferred the timeout left the message in place, so it is still here to take.
  auto got = stream.next_for(0ns, true);
  ASSERT_TRUE(std::holds_alternative<Msg>(got));
  EXPECT_EQ(std::get<Msg>(got).bytes, "x");
  r->on_close(std::nullopt);
  // The end counts as an item, so the hour is not waited out.
  EXPECT_TRUE(std::holds_alternative<TypedReplyStream<Msg>::End>(stream.next_for(1h, true)));
}

// ---- flow control ----

struct GivenBack {
  // One entry for each call, so a test can check how the bytes were split up as well as their sum.
  std::vector<std::size_t> pieces;
  std::size_t total() const {
    std::size_t n = 0;
    for (auto p : pieces) n += p;
    return n;
  }
};

// Holds g by reference and without a lock: g must outlive the last read or feed of the reply, and
// the calls must not overlap.
std::function<void(std::size_t)> recorder(GivenBack& g) {
  return [&g](std::size_t n) { g.pieces.push_back(n); };
}

TEST(ReplyFlowControl, BytesGoBackAsMessagesAreTakenNotAsTheyArrive) {
  auto r = std::make_shared<CallReply>();
  GivenBack given;
  r->set_flow_control(recorder(given));
  r->on_head(200, kHead);
  std::string body;
  // 10 messages of one digit, 90 of two and 900 of three give 2890 payload bytes; with 5 prefix
  // bytes each the body is 7890 bytes.
  for (int i = 0; i < 1000; ++i) body += frame_message(std::to_string(i));
  r->on_data(body);
  EXPECT_EQ(given.total(), 0u);
  TypedReplyStream<Msg> stream(r);
  std::string order;
  for (int i = 0; i < 1000; ++i) {
    auto item = stream.next_for(0ns, true);
    ASSERT_TRUE(std::holds_alternative<Msg>(item)) << i;
    if (std::get<Msg>(item).bytes != std::to_string(i)) order += " " + std::to_string(i);
  }
  EXPECT_EQ(order, "");
  // Small takings are kept back until the reader would wait; then everything goes.
  EXPECT_EQ(given.total(), 0u);
  EXPECT_TRUE(std::holds_alternative<TypedReplyStream<Msg>::TimedOut>(stream.next_for(0ns, true)));
  EXPECT_EQ(given.total(), body.size());

  // Large takings go in batches, without waiting for the reader to wait.
  const std::string big = frame_message(std::string(100 * 1024, 'b'));
  // 102405 bytes with the prefix, enough to pass the batch size in one taking, while the 7890
  // bytes above were not.
  r->on_data(big);
  ASSERT_TRUE(std::holds_alternative<Msg>(stream.next_for(0ns, true)));
  EXPECT_EQ(given.total(), body.size() + big.size());
}

TEST(ReplyFlowControl, BytesNobodyWillReadGoBackAtOnce) {
  // After a status in the head.
  CallReply head_only;
  GivenBack g1;
  head_only.set_flow_control(recorder(g1));
  head_only.on_head(200, md({{"grpc-status", "0"}}));
  head_only.on_data("ignored");
  EXPECT_EQ(g1.total(), 7u);

  // Behind a bad prefix: those not yet split, then those that come later.
  CallReply bad;
  GivenBack g2;
  bad.set_flow_control(recorder(g2));
  bad.on_head(200, kHead);
  const std::string body = frame_message("ok") + "\x02\0\0\0\x01x"s + frame_message("never");
  bad.on_data(body);
  bad.on_data("more");
  // The body is 7 bytes for "ok", 6 for the bad frame and 10 for "never". The last 16 go back at
  // once and then the 4 of "more"; the 7 of "ok" stay owed because a reader can still take that
  // message.
  EXPECT_EQ(g2.total(), body.size() - 7 + 4);
  EXPECT_TRUE(unary(bad).starts_with("Internal: protocol error: received message with invalid compression flag: 2"));
  EXPECT_EQ(g2.total(), body.size() + 4);
}

TEST(ReplyFlowControl, TakenBeforeTheCallStartedIsHandedOverWhenSet) {
  auto r = std::make_shared<CallReply>();
  r->on_head(200, kHead);
  r->on_data(frame_message("early"));
  TypedReplyStream<Msg> stream(r);
  ASSERT_TRUE(std::holds_alternative<Msg>(stream.next()));
  GivenBack given;
  r->set_flow_control(recorder(given));
  // The braces make a list with the one element 10, the size of the frame: what was owed must
  // arrive in a single call.
  EXPECT_EQ(given.pieces, std::vector<std::size_t>{frame_message("early").size()});
}

TEST(ReplyFlowControl, MessagesBehindAFullReplyWaitUntilTaken) {
  // Far more than the reply holds at once, ending with a failure: every message comes before it.
  auto r = std::make_shared<CallReply>();
  r->on_head(200, kHead);
  std::string body;
  for (int i = 0; i < 100; ++i) body += frame_message("m" + std::to_string(i));
  r->on_data(body);
  r->on_close(RpcStatus(RpcCode::Unavailable, "gone"));
  // True although at most 8 messages are split and the rest wait as raw bytes: it speaks of what
  // the transport delivered, not of what was read. The failure has to wait behind those bytes as
  // well.
  EXPECT_TRUE(r->received_all());
  TypedReplyStream<Msg> stream(r);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(item_text(stream.next()), "msg m" + std::to_string(i));
  EXPECT_EQ(item_text(stream.next()), "Unavailable: gone");
  EXPECT_EQ(item_text(stream.next()), "end");
}

}  // namespace
}  // namespace korvel::grpc
