/*
 * Exercises client connections end to end over real TLS sockets: a test connects to a peer
 * process, starts calls whose request path selects how the peer behaves, and checks what the
 * handlers heard. Nothing moves by itself, because the connection has no thread; a call makes
 * progress while some thread sits in a wait, a `unary`, a `close` or a `failure`. The handlers
 * below therefore keep their state under their own mutex, since another waiter may run their
 * callbacks, and their wait helpers go through the call's handle so that the test thread can
 * drive. Time limits on a wait use the steady clock, while head deadlines use the clock given to
 * the connection, which some tests replace with a fake one.
 */
#include "support/grpc/http2_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/grpc/testing/test_peer.hpp"
#include "support/net/connector.hpp"
#include "support/testing/resource_watch.hpp"
#include "support/testing/testing.hpp"

namespace korvel::grpc {
namespace {

using net::DirectConnector;

using ::testing::HasSubstr;
using testing::start_h2_server;
using testing::test_ca_dir;

using testing::config_for;
using testing::soon;

// Connects and then starts HTTP/2 on the stream, passing the first error on, so a test can look at
// a failed handshake as well as a refused start. A null `clock` is replaced by the system clock in
// `Http2Connection::start`.
Result<std::shared_ptr<Http2Connection>> open(int port, const std::string& host = "localhost", const std::string& ca = "ca",
                                              std::shared_ptr<runtime::Clock> clock = nullptr) {
  DirectConnector connector(host, static_cast<std::uint16_t>(port), config_for(ca));
  auto stream = connector.connect(soon());
  if (!stream) return fail(std::move(stream).error());
  Http2ConnectionOptions options;
  // The port belongs to the authority: the peer reports it back as `:authority`, and the unary
  // test compares it with "localhost:" and the port.
  options.authority = host + ":" + std::to_string(port);
  options.clock = std::move(clock);
  return Http2Connection::start(std::move(*stream), std::move(options));
}

// Adds no message framing: `body` goes out as given, and a test that wants the five-byte prefix
// writes it itself. No head timeout is set either, so a call to a path that never answers must be
// bounded by the test.
Http2Request post(std::string path, std::string body = "") {
  Http2Request r;
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers = {{"te", "trailers"}, {"content-type", "application/grpc"}};
  return r;
}

// Returns the first match, comparing names exactly. The marker for a missing field keeps it
// distinct from a field with an empty value in a failed comparison.
std::string header(const Headers& hs, std::string_view name) {
  for (const auto& h : hs) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// One peer process serves the whole suite while the tests open their own connections, so ending a
// connection in one test leaves the others alone.
class Http2ConnectionTest : public ::testing::Test {
 protected:
  // Ownership passes from the smart pointer to the static raw pointer, and `TearDownTestSuite`
  // deletes it. The peer is thus gone before static objects are destroyed.
  static void SetUpTestSuite() { server_ = start_h2_server().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  static testing::PeerProcess* server_;
};
testing::PeerProcess* Http2ConnectionTest::server_ = nullptr;

TEST_F(Http2ConnectionTest, UnaryCarriesHeadersBodyAndTrailers) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value()) << conn.error().chain_text();
  // The length is spelled out because the literal holds NUL bytes and would otherwise end at the
  // first. It is one framed message: flag 0, big-endian length 00 00 00 03, then "abc", 1 + 4 + 3
  // = 8 bytes.
  auto req = post("/echo", std::string("\0\0\0\0\3abc", 8));
  req.headers.push_back({"authorization", "Bearer tok"});
  auto reply = (*conn)->unary(std::move(req));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::string("\0\0\0\0\3abc", 8));
  EXPECT_EQ(header(reply->headers, "content-type"), "application/grpc");
  ASSERT_TRUE(reply->trailers.has_value());
  EXPECT_EQ(*reply->trailers, (Headers{{"grpc-status", "0"}, {"x-trailer", "t"}}));
  auto seen = nlohmann::json::parse(header(reply->headers, "x-request-headers"));
  // `json::array` is needed here: from a plain list of pairs that start with a string nlohmann
  // builds an object, which loses the order of the fields. As an array of arrays the comparison
  // also checks that the pseudo-headers come first and the regular fields follow in the order
  // given.
  nlohmann::json want = nlohmann::json::array({{":method", "POST"},
                                               {":scheme", "https"},
                                               {":authority", "localhost:" + std::to_string(port())},
                                               {":path", "/echo"},
                                               {"te", "trailers"},
                                               {"content-type", "application/grpc"},
                                               {"authorization", "Bearer tok"}});
  EXPECT_EQ(seen, want);
}

TEST_F(Http2ConnectionTest, IpAddressNameIsVerifiedAgainstTheCertificate) {
  // The address serves both as the name checked against the certificate and as the host part of
  // the authority, so this opens only if the certificate covers the IP address.
  auto conn = open(port(), "127.0.0.1");
  ASSERT_TRUE(conn.has_value()) << conn.error().chain_text();
  auto reply = (*conn)->unary(post("/echo", "x"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "x");
}

// Records a call's events; its waits drive the connection through the call's handle.
class Recorder : public Http2StreamHandler {
 public:
  void on_head(Http2ResponseHead head) override { add("head " + std::to_string(head.status)); }
  void on_data(std::string_view bytes) override { add("data " + std::string(bytes)); }
  void on_trailers(Headers trailers) override { add("trailers " + header(trailers, "grpc-status")); }
  // The last event, its thread and `done_` change under one lock, so whoever sees `done()` also
  // finds the close event and the failure. Going through `add` and setting the flag afterwards
  // would leave a gap between them.
  void on_close(std::optional<TransportError> failure) override {
    std::lock_guard lock(mu_);
    events_.push_back(failure ? "close " + failure->error.message() : "close ok");
    threads_.push_back(std::this_thread::get_id());
    failure_ = std::move(failure);
    done_ = true;
  }
  // The events once the call has ended (or what came within the limit).
  std::vector<std::string> wait(Http2Call& call, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The result is dropped on purpose: after a timeout the caller gets the events so far, and a
    // failed comparison shows how far the call came. `mu_` must not be held here, as `done` and
    // the callbacks this wait may run both lock it.
    call.wait([this] { return done(); }, std::chrono::steady_clock::now() + limit);
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until there are more than `seen` events or the call has ended; how many there are.
  std::size_t wait_more(Http2Call& call, std::size_t seen, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Comparing with the count the caller last saw means nothing is missed between two waits: with
    // `seen` 2 and a third event already recorded, the condition holds at the first look. `done_`
    // ends the wait for a caller that has already seen the last event.
    call.wait(
        [&] {
          std::lock_guard lock(mu_);
          return events_.size() > seen || done_;
        },
        std::chrono::steady_clock::now() + limit);
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The thread that ran each callback.
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::optional<TransportError> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  // Keeps `threads_` in step with `events_`, one id for one event, which the tests on who drives
  // rely on.
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    threads_.push_back(std::this_thread::get_id());
  }
  std::mutex mu_;
  bool done_ = false;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
  std::optional<TransportError> failure_;
};

TEST_F(Http2ConnectionTest, StreamingBodyArrivesPieceByPiece) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto rec = std::make_shared<Recorder>();
  auto call = (*conn)->start_call(post("/stream/3"), rec);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(rec->wait(**call), (std::vector<std::string>{"head 200", "data chunk-0", "data chunk-1", "data chunk-2",
                                                   "trailers 0", "close ok"}));
}

TEST_F(Http2ConnectionTest, LargeBodiesPassFlowControlBothWays) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  // 20,000,000 bytes exceed both the call's window of 8,388,608 and the connection's of
  // 16,777,216, so the body arrives whole only if taken bytes are given back on both levels.
  // `unary` does not pace its reads, so bytes count as taken when `on_data` returns.
  auto big = (*conn)->unary(post("/big/20000000"));
  ASSERT_TRUE(big.has_value()) << big.error().error.message();
  EXPECT_EQ(big->body.size(), 20000000u);
  EXPECT_EQ(big->body.find_first_not_of('x'), std::string::npos);
  // 3,145,735 bytes are 192 pieces of 16,384 and 7 bytes over, so the upload does not end on a
  // round piece.
  std::string upload(3 * 1024 * 1024 + 7, 'u');
  auto echo = (*conn)->unary(post("/echo", upload));
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->body, upload);
}

// Counts the body; with `paced`, the test gives bytes back itself.
class BodyCounter : public Http2StreamHandler {
 public:
  explicit BodyCounter(bool paced) : paced_(paced) {}
  void on_head(Http2ResponseHead) override {}
  void on_data(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    bytes_ += bytes.size();
  }
  void on_trailers(Headers) override {}
  void on_close(std::optional<TransportError> failure) override {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
    closed_ = true;
  }
  // Decides who returns the window: with true, bytes stay counted against the peer until the test
  // calls `consume`.
  bool paces_reads() const override { return paced_; }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  bool wait_bytes(Http2Call& call, std::size_t at_least, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto enough = [&] {
      std::lock_guard lock(mu_);
      return bytes_ >= at_least || closed_;
    };
    // The wait also ends when the call closes, so the count is checked again: a call that closed
    // short of `at_least` gives false instead of passing for success.
    return call.wait(enough, std::chrono::steady_clock::now() + limit) && bytes() >= at_least;
  }
  // Waits for the end, giving back what arrives when `give_back` (for paced reads).
  bool wait_closed(Http2Call& call, bool give_back, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Fixed once before the loop, so `limit` covers all turns together and a trickle of data
    // cannot extend it.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t given = 0;
    // Without `give_back` only the close counts as news, and the wait goes on driving through
    // arriving data.
    auto news = [&] {
      std::lock_guard lock(mu_);
      return closed_ || (give_back && bytes_ > given);
    };
    while (call.wait(news, until)) {
      // The amount is worked out under the lock and given back after it is released, so `mu_` is
      // not held while `consume` takes the connection's lock. With `bytes_` at 100 and `given` at
      // 40, this gives back 60 and moves `given` to 100, so no byte is returned twice.
      std::unique_lock lock(mu_);
      if (closed_) return true;
      const std::size_t n = bytes_ - given;
      given = bytes_;
      lock.unlock();
      call.consume(n);
    }
    // Reached when the time is up or the wait could not go on; the flag is read afresh because the
    // close may have come after the last look.
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::optional<TransportError> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  const bool paced_;
  std::mutex mu_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  std::optional<TransportError> failure_;
};

// Must equal the session's window for one call, 8,388,608 bytes, because the tests below compare
// byte counts with it exactly.
constexpr std::size_t kStreamWindow = 8 * 1024 * 1024;

TEST_F(Http2ConnectionTest, PacedReaderHoldsThePeerAtTheStreamWindow) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto reader = std::make_shared<BodyCounter>(true);
  // 12,000,000 lies between the call's window and the connection's 16,777,216, so it is the call's
  // window that stops the peer, with 3,611,392 bytes still to come.
  auto call = (*conn)->start_call(post("/big/12000000"), reader);
  ASSERT_TRUE(call.has_value());
  ASSERT_TRUE(reader->wait_bytes(**call, kStreamWindow)) << reader->bytes();
  // Nothing given back: the peer must wait, however long the connection is read.
  EXPECT_FALSE(reader->wait_bytes(**call, kStreamWindow + 1, std::chrono::milliseconds(300)));
  // The exact count shows both sides of the limit: the peer could use the full window, and not a
  // byte more came during the 300 ms of further reading.
  EXPECT_EQ(reader->bytes(), kStreamWindow);
  // Given back as it comes, the rest follows.
  ASSERT_TRUE(reader->wait_closed(**call, true));
  EXPECT_FALSE(reader->failure().has_value());
  EXPECT_EQ(reader->bytes(), 12000000u);
}

TEST_F(Http2ConnectionTest, BytesHeldByCancelledReadersGoBackToTheConnection) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  // Two readers that never give back fill the connection's window (16 MiB) between them.
  for (int i = 0; i < 2; ++i) {
    auto reader = std::make_shared<BodyCounter>(true);
    auto call = (*conn)->start_call(post("/big/12000000"), reader);
    ASSERT_TRUE(call.has_value());
    ASSERT_TRUE(reader->wait_bytes(**call, kStreamWindow)) << i << ": " << reader->bytes();
    (*call)->cancel();
    // Nothing is given back here, so 8 MiB are still held when the cancelled call closes. After
    // two rounds that makes the whole 16 MiB, and the connection can carry more body only if the
    // cancelled calls' bytes were returned to it.
    ASSERT_TRUE(reader->wait_closed(**call, false));
  }
  // An unpaced reader needs 12,000,000 bytes of connection window; had the two calls above kept
  // theirs, it would receive nothing and run into the wait's limit.
  auto next = std::make_shared<BodyCounter>(false);
  auto call = (*conn)->start_call(post("/big/12000000"), next);
  ASSERT_TRUE(call.has_value());
  ASSERT_TRUE(next->wait_closed(**call, false)) << next->bytes();
  EXPECT_FALSE(next->failure().has_value());
  EXPECT_EQ(next->bytes(), 12000000u);
}

// A handler that fails the way a full heap does.
class ThrowingHandler : public Recorder {
 public:
  void on_head(Http2ResponseHead) override { throw std::bad_alloc(); }
};

TEST_F(Http2ConnectionTest, HandlerExceptionFailsTheConnectionNotTheProcess) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto handler = std::make_shared<ThrowingHandler>();
  auto call = (*conn)->start_call(post("/echo", "x"), handler);
  ASSERT_TRUE(call.has_value());
  // There is no head event because the override throws instead of recording. `on_close` is still
  // the recorder's, so the wait ends normally, and the exception appears as the reason the
  // connection ended.
  EXPECT_EQ(handler->wait(**call),
            std::vector<std::string>{"close connection error: the reply could not be handled: out of memory"});
  EXPECT_EQ(handler->failure()->kind, TransportErrorKind::ConnectionLost);
  EXPECT_TRUE((*conn)->failure().has_value());
}

TEST_F(Http2ConnectionTest, HeadOnlyReplyEndsWithoutTrailers) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  // The reply is a single header block that also ends the stream, so the gRPC status is found
  // among the head's fields. `trailers` stays unset, which differs from a trailer block without
  // fields.
  auto reply = (*conn)->unary(post("/trailers-only"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(header(reply->headers, "grpc-status"), "7");
  EXPECT_EQ(header(reply->headers, "grpc-message"), "no");
  EXPECT_FALSE(reply->trailers.has_value());
  EXPECT_TRUE(reply->body.empty());
}

TEST_F(Http2ConnectionTest, HeadTimeoutFollowsTheInjectedClock) {
  // This clock moves only through `advance`, so the head deadline can be crossed without sleeping.
  // Polling still copes with it: while a head timer runs, the driver sleeps at most 50 ms at a
  // time and then asks the clock again.
  auto clock = std::make_shared<runtime::FakeClock>();
  auto conn = open(port(), "localhost", "ca", clock);
  ASSERT_TRUE(conn.has_value());
  auto rec = std::make_shared<Recorder>();
  auto req = post("/never");
  req.head_timeout = std::chrono::seconds(30);
  // The deadline is fixed here, at fake time 0 plus 30 s, and not when the request goes out. At 29
  // s the call is therefore still open, and the further 2 s bring the clock to 31 s, past the
  // limit.
  auto call = (*conn)->start_call(std::move(req), rec);
  ASSERT_TRUE(call.has_value());
  clock->advance(std::chrono::seconds(29));
  // Still waiting: a second call on the same connection completes meanwhile.
  auto other = (*conn)->unary(post("/echo", "y"));
  ASSERT_TRUE(other.has_value());
  // The echo call above drove the connection and ran the timers of both calls at 29 s, so this
  // really checks that the timer did not fire early.
  EXPECT_FALSE(rec->failure().has_value());
  clock->advance(std::chrono::seconds(2));
  auto events = rec->wait(**call);
  EXPECT_EQ(events, std::vector<std::string>{"close Timeout expired"});
  ASSERT_TRUE(rec->failure().has_value());
  EXPECT_EQ(rec->failure()->kind, TransportErrorKind::HeadTimeout);
  // The connection stays usable.
  EXPECT_TRUE((*conn)->unary(post("/echo", "z")).has_value());
}

TEST_F(Http2ConnectionTest, HeadArrivingInTimeStopsTheTimer) {
  auto clock = std::make_shared<runtime::FakeClock>();
  auto conn = open(port(), "localhost", "ca", clock);
  ASSERT_TRUE(conn.has_value());
  auto req = post("/slow-head/50", "q");
  // The fake clock is not advanced in this test, so a slow machine cannot use up the second.
  req.head_timeout = std::chrono::seconds(1);
  auto reply = (*conn)->unary(std::move(req));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "q");
}

TEST_F(Http2ConnectionTest, StreamResetCarriesItsCode) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto reply = (*conn)->unary(post("/rst/7"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, TransportErrorKind::Http2);
  // The code given in the path comes back unchanged: 7 is REFUSED_STREAM, which the message spells
  // out.
  EXPECT_EQ(reply.error().http2_code, 7u);
  EXPECT_EQ(reply.error().error.message(), "stream error received: REFUSED_STREAM");
}

TEST_F(Http2ConnectionTest, CancelEndsTheCall) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto rec = std::make_shared<Recorder>();
  // Nobody drives yet, so the start and the cancel below are both just queued. The first turn of
  // the wait takes submissions before cancellations; the other way round the session would be
  // asked to cancel a call it does not know.
  auto call = (*conn)->start_call(post("/never"), rec);
  ASSERT_TRUE(call.has_value());
  (*call)->cancel();
  EXPECT_EQ(rec->wait(**call), std::vector<std::string>{"close the call was cancelled"});
  EXPECT_EQ(rec->failure()->kind, TransportErrorKind::Cancelled);
}

TEST_F(Http2ConnectionTest, CloseEndsTheCallsWhileCopiesOfTheHandleRemain) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  // A second owner keeps the destructor from running, so what ends the connection below is the
  // explicit `close`.
  std::shared_ptr<Http2Connection> copy = *conn;
  auto rec = std::make_shared<Recorder>();
  // The returned handle is dropped at once, which does not cancel the call; it stays open until
  // the connection ends it.
  ASSERT_TRUE((*conn)->start_call(post("/never"), rec).has_value());
  (*conn)->close();
  // Returned once the connection had ended, so the open call has heard of it already.
  ASSERT_TRUE(rec->failure().has_value());
  EXPECT_EQ(rec->failure()->kind, TransportErrorKind::Cancelled);
  EXPECT_EQ(rec->failure()->error.message(), "the connection was closed by its owner");
  auto later = copy->unary(post("/echo", "x"));
  ASSERT_FALSE(later.has_value());
  // The refusal keeps the text of the original end but changes the kind from Cancelled to Request,
  // which tells the caller that nothing of this call was sent.
  EXPECT_EQ(later.error().kind, TransportErrorKind::Request);
  EXPECT_EQ(later.error().error.message(), "the connection was closed by its owner");
  copy->close();  // again: nothing left to do
}

// Closes the connection from its own callback when its call ends.
class ClosingHandler : public Recorder {
 public:
  void on_close(std::optional<TransportError> failure) override {
    // Running on the driving thread, `close` sets the stop flag and returns at once; waiting there
    // would mean waiting for itself. The weak pointer avoids a cycle in which the connection holds
    // the call, the call its handler and the handler the connection.
    if (auto conn = connection.lock()) conn->close();
    Recorder::on_close(std::move(failure));
  }
  std::weak_ptr<Http2Connection> connection;
};

TEST_F(Http2ConnectionTest, CloseFromACallbackWhileTheOwnerClosesReturns) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto handler = std::make_shared<ClosingHandler>();
  handler->connection = *conn;
  auto call = (*conn)->start_call(post("/never"), handler);
  ASSERT_TRUE(call.has_value());
  // The owner's close ends the call, whose handler closes again from inside that close.
  (*conn)->close();
  // The call has ended by now, so the condition holds at the first look and the wait returns
  // without touching the closed connection.
  EXPECT_EQ(handler->wait(**call), std::vector<std::string>{"close the connection was closed by its owner"});
}

TEST_F(Http2ConnectionTest, CallsFromManyThreadsShareOneConnection) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread and turn has its own body, such as "t3-17", so a reply delivered to the
        // wrong caller fails the comparison instead of going unnoticed. 8 threads with 25 calls
        // make the 200 checked below.
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = (*conn)->unary(post("/echo", body));
        if (r && r->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

// ---- calls in parallel over one connection, driven by the threads that wait on them ----

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(Http2ConnectionTest, CallsStartNoThreadAndTheirHandlersRunOnTheWaiter) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  korvel::testing::ThreadWatch threads;
  auto rec = std::make_shared<Recorder>();
  auto call = (*conn)->start_call(post("/stream/3"), rec);
  ASSERT_TRUE(call.has_value());
  // Every round is a separate wait, so the driving is taken up and given back several times within
  // one call, and the events must survive the changes.
  for (std::size_t seen = 0; !rec->done();) {
    seen = rec->wait_more(**call, seen);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*conn)->unary(post("/slow-head/10", "x")).has_value());
  }
  EXPECT_EQ(threads.peak_growth(), 0);
  EXPECT_EQ(rec->events().size(), 6u);
  // The six events are the head, three pieces, the trailers and the close. This thread is the only
  // waiter, so it must have run the callback for each of them.
  for (const auto& id : rec->threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(Http2ConnectionTest, TwoUnaryCallersAndAStreamReaderShareTheConnection) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  korvel::testing::ThreadWatch peak;
  const auto start = std::chrono::steady_clock::now();
  auto stream = std::make_shared<Recorder>();
  auto stream_call = (*conn)->start_call(post("/stream/20"), stream);  // a chunk each 20 ms
  ASSERT_TRUE(stream_call.has_value());
  std::vector<std::thread> threads;
  // Plain integers are enough because each thread writes its own element and they are read after
  // the joins.
  int good[2] = {0, 0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        // `unary` waits without a deadline, so a caller that is not driving sleeps until it is
        // woken for news of its call or to take over the driving. A missed wake-up would show as a
        // stall against the time limit below, while the stream itself needs about 400 ms.
        auto r = (*conn)->unary(post("/slow-head/20", body));
        if (r && r->body == body) ++good[t];
      }
    });
  }
  threads.emplace_back([&] {
    // Piece by piece as it comes, as a stream's reader takes it.
    for (std::size_t seen = 0; !stream->done();) {
      seen = stream->wait_more(**stream_call, seen);
    }
  });
  for (auto& th : threads) th.join();
  // None of them slept past news of its own call.
  EXPECT_LT(since(start), std::chrono::seconds(3));
  EXPECT_EQ(good[0], 10);
  EXPECT_EQ(good[1], 10);
  std::vector<std::string> want = {"head 200"};
  for (int i = 0; i < 20; ++i) want.push_back("data chunk-" + std::to_string(i));
  want.insert(want.end(), {"trailers 0", "close ok"});
  EXPECT_EQ(stream->events(), want);
  // The three threads are the test's own two callers and its stream reader.
  EXPECT_LE(peak.peak_growth(), 3) << "the calls started threads of their own";
}

TEST_F(Http2ConnectionTest, AWaiterWhoseCallEndsHandsTheDrivingOver) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  struct Caller {
    explicit Caller(Http2Request r) : request(std::move(r)) {}
    Http2Request request;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::thread::id thread;
    std::chrono::milliseconds took{0};
  };
  // Counted from the first start, the first call ends at about 200 ms, the second starts at 50 and
  // ends from 650 on, and the third starts at 100 and reaches its deadline at 1100. The driving
  // has to pass from one thread to the next twice for the last timer to fire.
  Caller first{post("/slow-head/200", "a")}, second{post("/slow-head/600", "b")}, third{post("/never")};
  second.request.head_timeout = std::chrono::seconds(5);
  third.request.head_timeout = std::chrono::seconds(1);
  auto run = [&](Caller& c) {
    return std::thread([&] {
      c.thread = std::this_thread::get_id();
      const auto start = std::chrono::steady_clock::now();
      auto call = (*conn)->start_call(c.request, c.rec);
      if (call) c.rec->wait(**call);
      c.took = since(start);
    });
  };
  // The first waits alone, so it drives; the others wait behind it and take over in turn.
  std::thread a = run(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread b = run(second);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread c = run(third);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first.rec->events(), (std::vector<std::string>{"head 200", "data a", "trailers 0", "close ok"}));
  EXPECT_EQ(second.rec->events(), (std::vector<std::string>{"head 200", "data b", "trailers 0", "close ok"}));
  EXPECT_EQ(third.rec->events(), std::vector<std::string>{"close Timeout expired"});
  // The second reply cannot come before about 650 ms, so staying below 550 shows that the first
  // caller returned at its own end and did not go on driving for the others.
  EXPECT_LT(first.took, std::chrono::milliseconds(550));
  EXPECT_GE(second.took, std::chrono::milliseconds(600));
  // Its deadline held after both drivers before it had gone.
  EXPECT_GE(third.took, std::chrono::seconds(1));
  EXPECT_LT(third.took, std::chrono::seconds(2));
  for (const auto& id : first.rec->threads()) EXPECT_EQ(id, first.thread);
  // The second reply arrives long after the first caller has left, so its callbacks cannot have
  // run on that thread. Which of the remaining two waiters drove is left open.
  for (const auto& id : second.rec->threads()) EXPECT_NE(id, first.thread);
  EXPECT_EQ(third.rec->threads(), std::vector<std::thread::id>{third.thread});
}

// Starts a call and cancels another from its head's callback, and tries to wait there.
class ChainingHandler : public Recorder {
 public:
  void on_head(Http2ResponseHead head) override {
    Recorder::on_head(std::move(head));
    auto conn = connection.lock();
    if (!conn) return;
    // Starting a call here only queues it, as the callback runs on the driver without its lock
    // held; the driver looks for queued work before it polls again. The handle is kept because the
    // test later waits through it.
    if (auto call = conn->start_call(post("/echo", "from a callback"), second)) started = *call;
    victim->cancel();
    // The call is started and queued, but its wait returns false at once on the driving thread;
    // `unary` then cancels it and reports the refusal, which is saved for the test to check.
    auto blocked = conn->unary(post("/echo", "never waited for"));
    refused = blocked ? "the call was waited for" : blocked.error().error.message();
  }
  std::weak_ptr<Http2Connection> connection;
  std::shared_ptr<Http2Call> victim;
  std::shared_ptr<Recorder> second = std::make_shared<Recorder>();
  std::shared_ptr<Http2Call> started;
  std::string refused;
};

TEST_F(Http2ConnectionTest, HandlersStartAndCancelCallsFromTheirCallbacks) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto victim = std::make_shared<Recorder>();
  auto victim_call = (*conn)->start_call(post("/never"), victim);
  ASSERT_TRUE(victim_call.has_value());
  auto chain = std::make_shared<ChainingHandler>();
  chain->connection = *conn;
  chain->victim = *victim_call;
  auto call = (*conn)->start_call(post("/stream/2"), chain);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(chain->wait(**call),
            (std::vector<std::string>{"head 200", "data chunk-0", "data chunk-1", "trailers 0", "close ok"}));
  ASSERT_TRUE(chain->started);
  EXPECT_EQ(chain->second->wait(*chain->started),
            (std::vector<std::string>{"head 200", "data from a callback", "trailers 0", "close ok"}));
  // No wait is needed for the victim: its cancel was queued during the head's callback, and the
  // driver takes queued work at the top of a turn, before it looks whether the chain's wait is
  // over.
  EXPECT_EQ(victim->events(), std::vector<std::string>{"close the call was cancelled"});
  // Waiting inside a callback would wait for the thread that runs it: refused at once.
  EXPECT_EQ(chain->refused, "a call cannot be waited for from a handler");
  EXPECT_TRUE((*conn)->unary(post("/echo", "after")).has_value());
}

TEST_F(Http2ConnectionTest, CancelOrCloseFromAnotherThreadReachesADriverInPoll) {
  const struct {
    const char* what;
    std::function<void(Http2Connection&, Http2Call&)> act;
    std::string event;
  } cases[] = {
      {"cancel", [](Http2Connection&, Http2Call& call) { call.cancel(); }, "close the call was cancelled"},
      {"close", [](Http2Connection& conn, Http2Call&) { conn.close(); }, "close the connection was closed by its owner"},
  };
  for (const auto& c : cases) {
    auto conn = open(port());
    ASSERT_TRUE(conn.has_value());
    auto rec = std::make_shared<Recorder>();
    // No head deadline: the driver sleeps in poll until something wakes it.
    auto call = (*conn)->start_call(post("/never"), rec);
    ASSERT_TRUE(call.has_value());
    // Written by the other thread just before it acts and read here only after the join, which
    // makes the plain variable sufficient.
    std::chrono::steady_clock::time_point acted;
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      acted = std::chrono::steady_clock::now();
      c.act(**conn, **call);
    });
    auto events = rec->wait(**call);
    const auto ended = std::chrono::steady_clock::now();
    other.join();
    EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.what;
    // The recorder's limit lets poll sleep for up to about 10 s, so ending within 500 ms shows
    // that the wake descriptor interrupted it.
    EXPECT_LT(ended - acted, std::chrono::milliseconds(500)) << c.what;
  }
}

TEST_F(Http2ConnectionTest, BytesConsumedOnAnotherThreadReachADriverInPoll) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto reader = std::make_shared<BodyCounter>(true);
  auto call = (*conn)->start_call(post("/big/12000000"), reader);
  ASSERT_TRUE(call.has_value());
  // This thread drives without giving anything back; the window comes back from another, first
  // once the peer has filled it and the driver sleeps in poll.
  std::atomic<bool> stop{false};
  std::thread giver([&] {
    while (reader->bytes() < kStreamWindow && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(reader->bytes(), kStreamWindow);
    std::size_t given = 0;
    while (!stop.load()) {
      // Only the growth since the last round is returned. The call comes from a thread that is not
      // driving, so it must wake the driver out of poll before the new window can reach the peer.
      if (const std::size_t have = reader->bytes(); have > given) {
        (*call)->consume(have - given);
        given = have;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // With `give_back` false this thread does nothing but drive, so the remaining 3,611,392 bytes
  // can arrive only through what the other thread returns.
  const bool closed = reader->wait_closed(**call, false);
  stop = true;
  // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  giver.join();
  ASSERT_TRUE(closed) << reader->bytes();
  EXPECT_FALSE(reader->failure().has_value());
  EXPECT_EQ(reader->bytes(), 12000000u);
}

// The connection ends between a waiter's look at its call and its taking the lock again.
TEST_F(Http2ConnectionTest, AWaiterThatLookedJustBeforeTheEndSeesItsCallEnd) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto driver_rec = std::make_shared<Recorder>();
  auto driven = (*conn)->start_call(post("/never"), driver_rec);
  ASSERT_TRUE(driven.has_value());
  std::thread driver([&] { driver_rec->wait(**driven); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it drives now
  auto rec = std::make_shared<Recorder>();
  auto call = (*conn)->start_call(post("/never"), rec);
  ASSERT_TRUE(call.has_value());
  // `wait` looks once before it registers as a waiter and again inside its loop with the lock
  // released. The second look is the one stretched out here, so the connection ends while that
  // look already holds an outdated answer.
  int looks = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool ended = (*call)->wait(
      [&] {
        // Read before the connection is brought down, so the second look returns false although
        // the call has ended by then. The wait must find the connection over and look a third
        // time; otherwise it would report false.
        const bool done = rec->done();
        if (++looks == 2) {  // the first look inside the wait: the driver ends the connection now
          EXPECT_TRUE((*conn)->start_call(post("/drop"), std::make_shared<Recorder>()).has_value());
          while (!driver_rec->done() && since(start) < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          // The calls hear their end shortly before the connection is marked as over; this pause
          // lets the driver reach that mark before the waiter takes the lock again.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done;
      },
      start + std::chrono::seconds(10));
  driver.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(rec->events(), std::vector<std::string>{"close connection closed before message completed"});
  EXPECT_LT(since(start), std::chrono::seconds(5));
}

// A handler run by the readiness check closes the connection: it ends there, not at the next wait.
TEST_F(Http2ConnectionTest, CloseFromAHandlerOfTheReadinessCheckEndsTheConnection) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto handler = std::make_shared<ClosingHandler>();
  handler->connection = *conn;
  auto late = (*conn)->start_call(post("/slow-head/200", "late"), handler);
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE((*conn)->unary(post("/echo", "x")).has_value());  // sends both requests
  std::optional<TransportError> failure;
  const auto start = std::chrono::steady_clock::now();
  // Each check takes in at most one piece of input and never waits, so the reply may need several
  // rounds. The round whose callback closes the connection also ends it.
  while (!(failure = (*conn)->failure()) && since(start) < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, TransportErrorKind::Cancelled);
  EXPECT_EQ(failure->error.message(), "the connection was closed by its owner");
  // The call's own end is "close ok" since its reply was complete; the owner's close is the reason
  // of the connection alone, and the call is not told a second time.
  EXPECT_EQ(handler->events(), (std::vector<std::string>{"head 200", "data late", "trailers 0", "close ok"}));
  EXPECT_LT(since(start), std::chrono::seconds(2));
}

TEST_F(Http2ConnectionTest, APeerGoneWhileNobodyWaitedIsSeenBeforeTheNextCall) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->unary(post("/echo-then-goaway", "x")).has_value());
  // Nothing reads the connection now: the readiness check itself takes in what came.
  std::optional<TransportError> failure;
  const auto start = std::chrono::steady_clock::now();
  while (!(failure = (*conn)->failure()) && since(start) < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, TransportErrorKind::ConnectionLost);
  // This text belongs to a session that finished without a failure, after a GOAWAY that carried no
  // error. A socket that simply closed would read "connection closed before message completed".
  EXPECT_EQ(failure->error.message(), "connection closed");
  auto later = (*conn)->unary(post("/echo", "y"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, TransportErrorKind::Request);
}

TEST_F(Http2ConnectionTest, HeaderValuesWithControlBytesAreRefusedBeforeSending) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto req = post("/echo");
  // The carriage return, 0x0d, is the first byte below 0x20 that is not a tab, and the check stops
  // there. The error names the field but not its value, so a token does not end up in messages.
  req.headers.push_back({"authorization", "Bearer a\r\nx-injected: 1"});
  auto reply = (*conn)->unary(std::move(req));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, TransportErrorKind::Request);
  EXPECT_EQ(reply.error().error.message(), "invalid header value for authorization");
  auto upper = post("/echo");
  upper.headers.push_back({"X-Upper", "1"});
  EXPECT_FALSE((*conn)->unary(std::move(upper)).has_value());
  // Both refusals happen in `start_call` before anything is queued, so the connection has seen
  // nothing of them.
  EXPECT_TRUE((*conn)->unary(post("/echo", "still fine")).has_value());
}

TEST_F(Http2ConnectionTest, DroppedConnectionFailsOpenAndLaterCalls) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto reply = (*conn)->unary(post("/drop"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, TransportErrorKind::ConnectionLost);
  // The peer closed without a session failure, so the reason comes from `receive_end`. The call
  // that was open gets ConnectionLost, while the later one is refused as Request.
  EXPECT_EQ(reply.error().error.message(), "connection closed before message completed");
  auto later = (*conn)->unary(post("/echo"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, TransportErrorKind::Request);
  EXPECT_TRUE((*conn)->failure().has_value());
}

TEST_F(Http2ConnectionTest, GoawayWithAnErrorFailsTheCallWithItsCode) {
  auto conn = open(port());
  ASSERT_TRUE(conn.has_value());
  auto reply = (*conn)->unary(post("/goaway"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, TransportErrorKind::Http2);
  EXPECT_EQ(reply.error().http2_code, 11u);
  EXPECT_EQ(reply.error().error.message(), "connection error received: ENHANCE_YOUR_CALM");
}

TEST_F(Http2ConnectionTest, CertificateOfAnotherCaIsRefused) {
  // The client trusts a different authority here, so the connector already fails and
  // `Http2Connection::start` is not reached.
  auto conn = open(port(), "localhost", "otherca");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().chain_text("; "),
            "TLS handshake failed; invalid peer certificate: unable to get local issuer certificate");
}

TEST(Http2ConnectStandalone, WrongHostNameIsRefused) {
  // The certificate is chosen when the peer starts, so this test needs a server of its own instead
  // of the suite's.
  auto server = start_h2_server("wrongname");
  auto conn = open(server->port(), "localhost");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().chain_text("; "), "TLS handshake failed; invalid peer certificate: hostname mismatch");
  auto by_ip = open(server->port(), "127.0.0.1");
  ASSERT_FALSE(by_ip.has_value());
  EXPECT_EQ(by_ip.error().chain_text("; "), "TLS handshake failed; invalid peer certificate: IP address mismatch");
}

TEST(Http2ConnectStandalone, ServerWithoutH2IsRefused) {
  auto server = start_h2_server("server", "http/1.1");
  DirectConnector connector("localhost", static_cast<std::uint16_t>(server->port()), config_for());
  auto stream = connector.connect(soon());
  ASSERT_TRUE(stream.has_value()) << stream.error().chain_text("; ");
  // The handshake itself succeeded; it is `start` that refuses the stream. The list sets
  // authority, scheme and a null clock, and leaves `require_h2_alpn` at its default of true.
  auto conn = Http2Connection::start(std::move(*stream), {"localhost", "https", nullptr});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "the server did not negotiate HTTP/2 (no ALPN protocol selected)");
}

TEST(Http2ConnectStandalone, ConnectTimeoutBoundsASilentServer) {
  net::testing::Listener listener(AF_INET);
  DirectConnector connector("127.0.0.1", listener.port(), config_for());
  auto start = std::chrono::steady_clock::now();
  auto stream = connector.connect(soon(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stream.has_value());
  // The text shows where the time went: the TCP connection was made, and the deadline passed
  // during the TLS handshake.
  EXPECT_EQ(stream.error().chain_text("; "), "TLS handshake failed; timed out");
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(Http2ConnectStandalone, RefusedPortReportsTheTcpError) {
  DirectConnector connector("127.0.0.1", 1, config_for());
  auto stream = connector.connect(soon());
  ASSERT_FALSE(stream.has_value());
  // 111 is the Linux number for ECONNREFUSED, so the expected text is tied to that platform.
  EXPECT_EQ(stream.error().chain_text("; "), "tcp connect error; Connection refused (os error 111)");
}

// ---- a peer that attacks the limits: HPACK amplification, oversized blocks, floods ----

class HostilePeer : public testing::PeerSuite<testing::kHostileH2Peer> {
 protected:
  // Each test gets a fresh connection, and a fatal failure here keeps the test body from running
  // with a null `conn_`.
  void SetUp() override {
    auto conn = open(peer_port());
    ASSERT_TRUE(conn.has_value()) << conn.error().chain_text();
    conn_ = *conn;
  }
  // The connection carries another call after what the test did to it.
  void expect_still_usable() {
    auto next = conn_->unary(post("/settings", std::string("\0\0\0\0\1z", 6)));
    ASSERT_TRUE(next.has_value()) << next.error().error.message();
    EXPECT_EQ(next->body, std::string("\0\0\0\0\1z", 6));
  }

  std::shared_ptr<Http2Connection> conn_;
};

TEST_F(HostilePeer, AdvertisesItsHeaderListLimit) {
  // Five zero bytes are a framed message without content: flag 0 and length 0.
  auto reply = conn_->unary(post("/settings", std::string(5, '\0')));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message();
  EXPECT_EQ(header(reply->headers, "x-max-header-list-size"), "32768");
}

TEST_F(HostilePeer, AmplifiedHeaderBlockResetsTheStreamWithBoundedMemory) {
  for (const auto& [path, text] : testing::kAmplifiedBlocks) {
    korvel::testing::ResourceWatch watch;
    auto req = post(path);
    req.head_timeout = std::chrono::seconds(5);  // a regression must not wait for ever
    auto reply = conn_->unary(std::move(req));
    testing::print_cost(path, watch);
    if (reply.has_value()) {
      ADD_FAILURE() << path << ": the call succeeded";
      continue;  // the other cases still say what they cost
    }
    EXPECT_EQ(reply.error().kind, TransportErrorKind::Http2) << path;
    EXPECT_EQ(reply.error().http2_code, 0xbu) << path;  // ENHANCE_YOUR_CALM
    EXPECT_EQ(reply.error().error.message(), text);
    // Bounds the memory, not just the outcome: a client that expanded the whole block before
    // refusing it would still report the right error.
    EXPECT_LT(watch.peak_growth_mib(), 64) << path;
    EXPECT_LT(watch.elapsed(), std::chrono::seconds(1)) << path;
    // The rest of the block still went through the HPACK decoder: the table stays in step.
    expect_still_usable();
  }
}

TEST_F(HostilePeer, HeaderListAtTheLimitPassesOneByteMoreDoesNot) {
  // ":status: 200" counts 42, "x-pad" 37 and its value.
  auto at_limit = conn_->unary(post("/big-head/32689"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().error.message();
  EXPECT_EQ(header(at_limit->headers, "x-pad"), std::string(32689, 'p'));
  // A field counts its name, its value and 32 bytes. So 7 + 3 + 32 = 42 for the status and 5 + 32
  // = 37 for the pad's name give 42 + 37 + 32689 = 32768, exactly the limit, and this request
  // makes it 32769.
  auto over = conn_->unary(post("/big-head/32690"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, TransportErrorKind::Http2);
  EXPECT_EQ(over.error().error.message(), "the reply's header list is larger than the limit of 32768 bytes");
  expect_still_usable();
}

TEST_F(HostilePeer, FloodOfCheapFramesDoesNotHoldTheHeadDeadline) {
  for (const char* path : {"/flood/window/60", "/flood/unknown/60"}) {
    auto conn = open(peer_port());
    ASSERT_TRUE(conn.has_value());
    korvel::testing::ResourceWatch watch;
    auto req = post(path);
    req.head_timeout = std::chrono::seconds(1);
    auto reply = (*conn)->unary(std::move(req));
    // Kept apart so that the later check can subtract it and measure the closing alone.
    const auto took = watch.elapsed();
    testing::print_cost(path, watch);
    ASSERT_FALSE(reply.has_value()) << path;
    EXPECT_EQ(reply.error().kind, TransportErrorKind::HeadTimeout) << path;
    EXPECT_EQ(reply.error().error.message(), "Timeout expired") << path;
    EXPECT_GE(took, std::chrono::seconds(1)) << path;
    EXPECT_LT(took, std::chrono::seconds(2)) << path;
    // The peer floods on; the connection takes other calls' work and closes at once all the same.
    EXPECT_FALSE((*conn)->failure().has_value()) << path;
    // This resets the shared pointer inside the result, the last owner, so the destructor runs
    // here and blocks until the connection has ended.
    conn->reset();
    EXPECT_LT(watch.elapsed() - took, std::chrono::seconds(1)) << path;
    EXPECT_LT(watch.peak_growth_mib(), 64) << path;
  }
}

TEST_F(HostilePeer, CancelUnderAFloodEndsTheCallAtOnce) {
  auto rec = std::make_shared<Recorder>();
  auto call = conn_->start_call(post("/flood/window-after-head/60"), rec);
  ASSERT_TRUE(call.has_value());
  // This thread reads the flood while another cancels the call.
  std::optional<korvel::testing::ResourceWatch> watch;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Created just before the cancel, so the time counts from there and not from the 300 ms of
    // reading before it. The other thread reads it only after the join.
    watch.emplace();
    (*call)->cancel();
  });
  auto events = rec->wait(**call);
  canceller.join();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "close the call was cancelled"}));
  testing::print_cost("cancel during /flood/window-after-head/60", *watch);
  EXPECT_LT(watch->elapsed(), std::chrono::seconds(1));
  EXPECT_EQ(rec->failure()->kind, TransportErrorKind::Cancelled);
  // Dropping the connection, the owner's stop, is as quick.
  conn_.reset();
  // Still measured from the cancel, so ending the call and dropping the connection must fit into
  // the same second.
  EXPECT_LT(watch->elapsed(), std::chrono::seconds(1));
  EXPECT_LT(watch->peak_growth_mib(), 64);
}

TEST_F(HostilePeer, FloodWhileTwoCallersWaitEndsEachAtItsHeadDeadline) {
  for (const char* path : {"/flood/window/60", "/flood/unknown/60"}) {
    auto conn = open(peer_port());
    ASSERT_TRUE(conn.has_value());
    korvel::testing::ThreadWatch peak;
    korvel::testing::ResourceWatch watch;
    // The limits differ so that one caller leaves 500 ms before the other. Whichever of them
    // drives runs the timers of both, and the one that remains must still end on time.
    const std::chrono::milliseconds limits[2] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)};
    std::optional<tl::expected<Http2Response, TransportError>> replies[2];
    std::chrono::milliseconds took[2];
    auto call = [&](int i) {
      auto req = post(path);
      req.head_timeout = limits[i];
      const auto start = std::chrono::steady_clock::now();
      replies[i] = (*conn)->unary(std::move(req));
      took[i] = since(start);
    };
    std::thread other(call, 1);
    call(0);
    other.join();
    testing::print_cost(std::string("two callers, ") + path, watch);
    for (int i = 0; i < 2; ++i) {
      // The arrow goes through the optional to the reply itself; asking the optional would only
      // say that the call returned.
      ASSERT_FALSE(replies[i]->has_value()) << path << " " << i;
      EXPECT_EQ(replies[i]->error().kind, TransportErrorKind::HeadTimeout) << path << " " << i;
      EXPECT_EQ(replies[i]->error().error.message(), "Timeout expired") << path << " " << i;
      EXPECT_GE(took[i], limits[i]) << path << " " << i;
      EXPECT_LT(took[i], limits[i] + std::chrono::seconds(1)) << path << " " << i;
    }
    // The one thread allowed is the test's second caller.
    EXPECT_LE(peak.peak_growth(), 1) << path;
    conn->reset();
    EXPECT_LT(watch.elapsed(), limits[1] + std::chrono::seconds(1)) << path;
    EXPECT_LT(watch.peak_growth_mib(), 64) << path;
  }
}

// A tab is the one control byte a value may hold. The value with a NUL needs its explicit length
// of 3, as the literal would otherwise shrink to "x" and pass; 0x7f is refused although it lies
// above the range below 0x20.
TEST(HeaderCheck, Table) {
  struct Case {
    Header h;
    bool ok;
  } cases[] = {
      {{"te", "trailers"}, true},         {{"x-a", "tab\tok"}, true},  {{"", "v"}, false},
      {{"X-A", "v"}, false},              {{"a b", "v"}, false},       {{"a", "x\ny"}, false},
      {{"a", std::string("x\0y", 3)}, false}, {{"a", "x\x7fy"}, false}, {{"grpc-timeout", "30S"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_header_field(c.h).has_value(), c.ok) << c.h.name;
}

}  // namespace
}  // namespace korvel::grpc
