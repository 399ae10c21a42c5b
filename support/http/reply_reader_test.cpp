/*
 * Drives ReplyReader with scripted wires and checks the reply or the exact failure text, then runs
 * read_reply over a real socket pair. Most tests are tables of wires passed through read_all,
 * which cuts each one into pieces of a chosen size, so that the same bytes take both the direct
 * path and the path through the reader's buffer. A failure is judged by its kind, its flags and
 * its whole chain of messages. The socket tests cover what feeding by hand cannot: the checks of
 * deadline and stop token around each read.
 */
#include "support/http/reply_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>

#include "support/error/errno_text.hpp"
#include "support/testing/resource_watch.hpp"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;

// Heads the expected text of failures before the final head is done; those over budget or in the
// body have fixed contexts of their own.
const std::string kContext = "error sending request for url (http://peer.test/x)";

// Feeds `wire` in pieces of `piece` bytes (all at once for 0), then the end of the stream when
// `eof`; checks the buffer bound after every piece.
Outcome read_all(const std::string& wire, size_t piece, bool eof = true, size_t max_body = kDefaultMaxBodyBytes,
                 bool head_request = false) {
  // With `eof` false the wire itself must finish the reader, because take() needs an outcome to
  // move from.
  ReplyReader reader(kContext, max_body, head_request);
  std::string_view rest = wire;
  while (!rest.empty() && !reader.finished()) {
    // Clamped because remove_prefix must not go past the end of the view.
    const size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
    reader.feed(rest.substr(0, n));
    rest.remove_prefix(n);
    EXPECT_LE(reader.buffered(), kMaxReplyHead);
  }
  // Skipped when the bytes already settled the outcome, so in practice it matters for bodies that
  // run to the end of the stream and for wires cut short.
  if (eof && !reader.finished()) reader.end_of_stream();
  EXPECT_TRUE(reader.finished());
  return reader.take();
}

// Turns either outcome into one string, so a comparison with an expected failure shows the status
// when a reply came instead.
std::string failure_text(const Outcome& outcome) {
  return outcome ? "reply " + std::to_string(outcome->status) : outcome.error().error.chain_text();
}

TEST(ReplyReader, RepliesReadTheSameWhateverTheSplit) {
  // Expected headers include trailers, which the parser appends to the same list (X-T), but not
  // the fields of interim heads (X-I), since each message gets a new parser. The HEAD row declares
  // 99 bytes, sends none and is still complete at the end of its head.
  struct Case {
    std::string name;
    std::string wire;
    bool head_request;
    std::uint16_t status;
    HeaderList headers;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\nx-a: 2\r\n\r\nhello", false, 200,
       {{"Content-Length", "5"}, {"X-A", "1"}, {"x-a", "2"}}, "hello"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n1\r\n!\r\n0;z\r\nX-T: t\r\n\r\n",
       false, 201, {{"Transfer-Encoding", "chunked"}, {"X-T", "t"}}, "hello!"},
      {"up to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 200, {}, "all of it"},
      {"interim heads first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-I: 1\r\n\r\n"
       "HTTP/1.1 204 No Content\r\nX-F: 1\r\n\r\n",
       false, 204, {{"X-F", "1"}}, ""},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200, {{"Content-Length", "99"}}, ""},
  };
  for (const Case& c : cases) {
    // Whole, byte by byte, and in sevens. A piece that ends inside a head or chunk line leaves a
    // remainder in the buffer, which the next piece tops up and parses again.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      Outcome out = read_all(c.wire, piece, true, kDefaultMaxBodyBytes, c.head_request);
      ASSERT_TRUE(out) << c.name << " / " << piece << ": " << failure_text(out);
      EXPECT_EQ(out->status, c.status) << c.name << " / " << piece;
      EXPECT_EQ(out->headers, c.headers) << c.name << " / " << piece;
      EXPECT_EQ(out->body, c.body) << c.name << " / " << piece;
    }
  }
}

// Appends whole units, so the result may run past `bytes` by less than one unit: 1034-byte units
// for 60000 bytes give 59 of them, 61006 bytes.
std::string repeated(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// The head, each chunk line and the trailers are bounded, whatever the split.
TEST(ReplyReader, FramingOfEveryKindCountsAgainstTheHeadLimit) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string head_text = "error reading response head: the reply head is larger than 65536 bytes";
  const std::string framing_text =
      "error reading response body: a chunk line or the trailers of the reply are larger than 65536 bytes";
  // The endless wires run to at least 1 MiB, 16 times the budget. In the row that joins interim
  // heads and head, neither part is too large alone: 61006 bytes of interim heads and a final head
  // of 10047 make 71053, over 65536.
  struct Case {
    std::string name;
    std::string wire;
    std::string text;
  } cases[] = {
      {"endless chunk extension", chunked + "5;x=" + repeated("a", 1 << 20), framing_text},
      {"endless chunk-size line", chunked + repeated("0", 1 << 20), framing_text},
      {"endless trailers", chunked + "5\r\nhello\r\n0\r\n" + repeated("X-Trailer: more\r\n", 1 << 20), framing_text},
      {"endless 100 Continue", repeated("HTTP/1.1 100 Continue\r\n\r\n", 1 << 20), head_text},
      {"interim heads and the head together",
       repeated("HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n", 60000) +
           "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(10000, 'p') + "\r\nContent-Length: 0\r\n\r\n",
       head_text},
      {"endless head", "HTTP/1.1 200 OK\r\n" + repeated("X-More: more\r\n", 1 << 20), head_text},
  };
  for (const Case& c : cases) {
    // 16384 divides the budget evenly and 1000 does not, so the limit is met both at the edge of a
    // piece and within one.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{1000}, size_t{16384}}) {
      // Created inside the loop, after the wires are built, so each combination is measured by
      // itself.
      korvel::testing::ResourceWatch watch;
      // No end of stream is sent, so the wire alone must cause the failure, and the largest
      // possible body limit keeps that check from being the cause.
      Outcome out = read_all(c.wire, piece, false, std::numeric_limits<size_t>::max());
      ASSERT_FALSE(out) << c.name << " / " << piece;
      // Holds for the head rows too: a head over its budget is a body failure, unlike a malformed
      // or missing head.
      EXPECT_EQ(out.error().kind, Failure::Kind::kBody) << c.name << " / " << piece;
      EXPECT_EQ(out.error().error.chain_text(), c.text) << c.name << " / " << piece;
      // Byte by byte too: what is kept is parsed on, not parsed again from its start.
      EXPECT_LT(watch.elapsed(), 1s) << c.name << " / " << piece;
      EXPECT_LT(watch.peak_growth_mib(), 64) << c.name << " / " << piece;
    }
  }
}

// Framing is bounded piece by piece: many small chunks are bounded by the body limit alone, and a
// head near its limit leaves the body's chunk lines their own.
TEST(ReplyReader, SmallChunksAndLongLinesEachStandAlone) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each 6-byte unit carries one body byte, so 200000 chunks bring about 1000000 bytes of framing,
  // far over 65536. They pass because parse() sets its framing count back to zero whenever body
  // bytes arrive.
  const std::string many = chunked + repeated("1\r\na\r\n", 6 * 200000) + "0\r\n\r\n";
  const std::string padded_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(60000, 'p') +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Head, chunk line and trailers each hold about 60000 bytes: any one fits the budget, any two
  // together would not.
  const std::string long_lines = padded_head + "2;x=" + std::string(60000, 'e') + "\r\nok\r\n0\r\nX-T: " +
                                 std::string(60000, 't') + "\r\n\r\n";
  for (size_t piece : {size_t{0}, size_t{1000}, size_t{16384}}) {
    Outcome out = read_all(many, piece);
    ASSERT_TRUE(out) << piece << ": " << failure_text(out);
    EXPECT_EQ(out->body, std::string(200000, 'a')) << piece;
    // The same wire with a smaller body limit: the chunks add up, so the thousandth byte fits and
    // the next chunk fails.
    EXPECT_EQ(failure_text(read_all(many, piece, true, 1000)),
              "error reading response body: the body is larger than the limit of 1000 bytes")
        << piece;
    out = read_all(long_lines, piece);
    ASSERT_TRUE(out) << piece << ": " << failure_text(out);
    EXPECT_EQ(out->body, "ok") << piece;
  }
}

TEST(ReplyReader, TheBudgetIsExact) {
  // A head of exactly the limit is read; one byte more is not. Interim heads take from the same budget.
  auto head_of = [](size_t size) {
    // Start and end take 24 and 23 bytes, so a head of 65536 gets 65489 bytes of padding. `size`
    // must be at least 47, or the unsigned subtraction wraps.
    std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
    std::string end = "\r\nContent-Length: 2\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
  };
  // 25 bytes, which leaves 65511 for the final head.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  // Pieces of 4096 end exactly where a full budget does, so the head completes with the buffer at
  // its limit and "ok" arrives in a piece of its own.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{4096}}) {
    EXPECT_TRUE(read_all(head_of(kMaxReplyHead) + "ok", piece)) << piece;
    EXPECT_TRUE(read_all(interim + head_of(kMaxReplyHead - interim.size()) + "ok", piece)) << piece;
    // The padding grows by one byte, to 65537 in all; the reader fails only above the limit, not
    // at it.
    EXPECT_EQ(failure_text(read_all(head_of(kMaxReplyHead + 1) + "ok", piece)),
              "error reading response head: the reply head is larger than 65536 bytes")
        << piece;
    EXPECT_EQ(failure_text(read_all(interim + head_of(kMaxReplyHead - interim.size() + 1) + "ok", piece)),
              "error reading response head: the reply head is larger than 65536 bytes")
        << piece;
  }
}

// The dividing line is the final head: before it a closed stream is a send failure, after it a
// body failure. An interim head does not count, because the reader has already started a new
// message by then.
TEST(ReplyReader, EndOfStream) {
  struct Case {
    std::string name;
    std::string wire;
    Failure::Kind kind;
    std::string text;
  } cases[] = {
      {"before any byte", "", Failure::Kind::kSend, kContext + ": connection closed before the reply head arrived"},
      {"after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", Failure::Kind::kSend,
       kContext + ": connection closed before the reply head arrived"},
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Le", Failure::Kind::kSend,
       kContext + ": connection closed before the reply head arrived"},
      {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", Failure::Kind::kBody,
       "error reading response body: connection closed before the body was complete"},
      {"inside a chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a", Failure::Kind::kBody,
       "error reading response body: connection closed before the body was complete"},
  };
  for (const Case& c : cases) {
    // The empty wire never reaches feed(), so end_of_stream() meets a parser that has seen
    // nothing.
    for (size_t piece : {size_t{0}, size_t{1}}) {
      Outcome out = read_all(c.wire, piece);
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind, c.kind) << c.name;
      // A close by the peer must not be mistaken for a deadline that passed.
      EXPECT_FALSE(out.error().timed_out) << c.name;
      EXPECT_EQ(out.error().error.chain_text(), c.text) << c.name;
    }
  }
}

TEST(ReplyReader, ReadFailuresBeforeAndAfterTheHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    std::string name;
    std::string wire;
    // How the read ends. The lambdas capture nothing, so they convert to a plain function pointer.
    void (*stop)(ReplyReader&);
    Failure::Kind kind;
    bool timed_out;
    bool canceled;
    std::string text;
  } cases[] = {
      {"time-out before the head", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2", [](ReplyReader& r) { r.timed_out(); },
       Failure::Kind::kSend, true, false, kContext + ": operation timed out"},
      {"time-out in the body", head + "12", [](ReplyReader& r) { r.timed_out(); }, Failure::Kind::kBody, true, false,
       "error reading response body: operation timed out"},
      {"stop before the head", "", [](ReplyReader& r) { r.canceled(); }, Failure::Kind::kSend, false, true,
       kContext + ": request canceled"},
      {"reset before any byte", "", [](ReplyReader& r) { r.read_failed(Error(errno_text(ECONNRESET))); },
       Failure::Kind::kSend, false, false,
       kContext + ": connection closed before the reply head arrived: " + errno_text(ECONNRESET)},
      {"reset after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\n",
       [](ReplyReader& r) { r.read_failed(Error(errno_text(ECONNRESET))); }, Failure::Kind::kSend, false, false,
       kContext + ": connection closed before the reply head arrived: " + errno_text(ECONNRESET)},
      {"reset in the body", head, [](ReplyReader& r) { r.read_failed(Error(errno_text(ECONNRESET))); },
       Failure::Kind::kBody, false, false, "error reading response body: " + errno_text(ECONNRESET)},
      {"another error before the head", "", [](ReplyReader& r) { r.read_failed(Error("TLS read failed", Error("x"))); },
       Failure::Kind::kSend, false, false, kContext + ": TLS read failed: x"},
  };
  for (const Case& c : cases) {
    // Driven by hand instead of through read_all, which would end the stream before `stop` could
    // act.
    ReplyReader reader(kContext, kDefaultMaxBodyBytes, false);
    // The wire must leave the reply open: once there is an outcome, the calls in `stop` change
    // nothing.
    EXPECT_FALSE(reader.feed(c.wire)) << c.name;
    c.stop(reader);
    ASSERT_TRUE(reader.finished()) << c.name;
    Outcome out = reader.take();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, c.kind) << c.name;
    EXPECT_EQ(out.error().timed_out, c.timed_out) << c.name;
    EXPECT_EQ(out.error().canceled, c.canceled) << c.name;
    // A reset before the head gains the "connection closed" message with the system's text beneath
    // it, while other errors stand directly under the context. In the body a reset gets no such
    // extra message.
    EXPECT_EQ(out.error().error.chain_text(), c.text) << c.name;
  }
}

TEST(ReplyReader, MalformedAndTooLargeReplies) {
  // Both limit rows fail on declared sizes, before the excess arrives: a Content-Length of 11
  // against 10, and chunks of 6 and 5 against 10. In the last row the length equals the limit, so
  // the limit lets it through and reserving the memory throws; feed() turns that into the failure.
  struct Case {
    std::string name;
    std::string wire;
    size_t max_body;
    Failure::Kind kind;
    std::string text;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", kDefaultMaxBodyBytes, Failure::Kind::kSend,
       kContext + ": invalid reply head: bad version"},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", kDefaultMaxBodyBytes, Failure::Kind::kSend,
       kContext + ": invalid reply head: bad reason"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kDefaultMaxBodyBytes,
       Failure::Kind::kBody, "error reading response body: invalid body: bad chunk"},
      {"body past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 10, Failure::Kind::kBody,
       "error reading response body: the body is larger than the limit of 10 bytes"},
      {"chunks past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n", 10,
       Failure::Kind::kBody, "error reading response body: the body is larger than the limit of 10 bytes"},
      // Nothing can hold this body; the allocation fails and so does the call, without a throw.
      {"a body no memory holds", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nx",
       std::numeric_limits<size_t>::max(), Failure::Kind::kBody, "error reading response body: out of memory"},
  };
  for (const Case& c : cases) {
    // Although the stream is ended afterwards, an outcome from the bytes stands; a limit that went
    // unnoticed would show as "connection closed" instead.
    Outcome out = read_all(c.wire, 0, true, c.max_body);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind, c.kind) << c.name;
    EXPECT_EQ(out.error().error.chain_text(), c.text) << c.name;
  }
}

// A connected pair: the reader's stream and the peer's end.
struct SocketPair {
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    stream.fd = net::Fd(sv[0]);
    peer = net::Fd(sv[1]);
  }
  void send(const std::string& bytes) const {
    // Expects one call to take everything, which suits the short replies sent here. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
    // program.
    EXPECT_EQ(::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  net::Stream stream;
  net::Fd peer;
};

TEST(ReadReply, WaitingBytesDoNotOutlastTheDeadlineOrTheStop) {
  // The reads below never wait: a flood keeps them fed the same way.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  {
    // Every block makes its own pair and reader, so no unread bytes or outcome carry over.
    SocketPair pair;
    pair.send(reply);
    ReplyReader reader(kContext, kDefaultMaxBodyBytes, false);
    // The peer's end stays open, so it is Content-Length that completes the reply, not the end of
    // the stream.
    Outcome out = read_reply(pair.stream, reader, std::chrono::steady_clock::now() + 5s, net::Cancellation());
    ASSERT_TRUE(out) << failure_text(out);
    EXPECT_EQ(out->body, "ok");
  }
  {
    SocketPair pair;
    pair.send(reply);
    ReplyReader reader(kContext, kDefaultMaxBodyBytes, false);
    // The deadline has passed before the call, so the first check ends the loop and the waiting
    // reply is never read. With no head parsed, that is a send failure.
    Outcome out = read_reply(pair.stream, reader, std::chrono::steady_clock::now() - 1ms, net::Cancellation());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().timed_out);
    EXPECT_EQ(out.error().kind, Failure::Kind::kSend);
    EXPECT_EQ(out.error().error.chain_text(), kContext + ": operation timed out");
  }
  {
    SocketPair pair;
    pair.send(reply);
    std::stop_source stop;
    // Requested before the read starts; with the deadline still 5 s away, the stop is the only
    // thing that can end it early.
    stop.request_stop();
    const net::Cancellation cancel(stop.get_token());
    ReplyReader reader(kContext, kDefaultMaxBodyBytes, false);
    Outcome out = read_reply(pair.stream, reader, std::chrono::steady_clock::now() + 5s, cancel);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().canceled);
    EXPECT_EQ(out.error().error.chain_text(), kContext + ": request canceled");
  }
}

}  // namespace
}  // namespace korvel::http
