/*
 * Holds polled exchanges against the blocking send() over loopback: the same request goes through
 * both, and the replies or failures must match. Further tests cover requests that are refused
 * before connecting, several exchanges in one loop, and a stop requested from another thread.
 * Watches around the polled runs bound their time, memory or threads, so an exchange that ends
 * correctly but too late or too large fails as well.
 */
#include "support/http/exchange.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "support/http/testing/test_peer.hpp"
#include "support/net/poll_loop.hpp"
#include "support/net/testing/loopback.hpp"
#include "support/testing/resource_watch.hpp"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using korvel::testing::ResourceWatch;
using korvel::testing::ThreadWatch;
using testing::Peer;

Outcome exchanged(const Request& request) {
  // A refused request is finished as soon as it is constructed, so drive() is also handed
  // exchanges that have nothing left to wait for.
  Exchange exchange(request);
  net::drive(exchange);
  return exchange.take();
}

std::string describe(const Outcome& o) {
  return o ? "reply " + std::to_string(o->status) : o.error().error.chain_text();
}

// The reply without the peer's Date line, which may tick between two requests.
HeaderList stable_headers(const Response& r) {
  HeaderList out;
  for (const Header& h : r.headers) {
    if (!header_name_equal(h.name, "date")) out.push_back(h);
  }
  return out;
}

void expect_same(const Outcome& polled, const Outcome& blocking, const std::string& name) {
  // Has to be an ASSERT: the lines below read the same side of both outcomes, which is undefined
  // if one holds a reply and the other a failure. It leaves just this function, so the caller's
  // table goes on with its next case.
  ASSERT_EQ(polled.has_value(), blocking.has_value()) << name << ": " << describe(polled) << " / " << describe(blocking);
  if (polled) {
    EXPECT_EQ(polled->status, blocking->status) << name;
    EXPECT_EQ(stable_headers(*polled), stable_headers(*blocking)) << name;
    EXPECT_EQ(polled->body, blocking->body) << name;
    EXPECT_EQ(polled->url, blocking->url) << name;
    return;
  }
  EXPECT_EQ(polled.error().kind, blocking.error().kind) << name;
  EXPECT_EQ(polled.error().timed_out, blocking.error().timed_out) << name;
  EXPECT_EQ(polled.error().canceled, blocking.error().canceled) << name;
  EXPECT_EQ(polled.error().error.chain_text(), blocking.error().error.chain_text()) << name;
}

class HttpExchange : public ::testing::Test {
 protected:
  Peer peer_;
  // The one time-out serves as both the total and the connect limit, so a case with 1s has no
  // other limit to run into. The proxy is set to none because an exchange refuses any other mode.
  Request get(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    Request r;
    r.url = peer_.url("http", path);
    r.proxy = ProxySetting::none();
    r.timeout = timeout;
    r.connect_timeout = timeout;
    return r;
  }
};

// Whatever the peer does, the polled exchange ends as the blocking send does: the same reply, or the
// same failure with the same text, in its time and memory.
TEST_F(HttpExchange, EndsAsSendEndsWhateverThePeerDoes) {
  // The kernel completes the handshake for a listening socket even if nobody accepts, so the
  // connect and the small send succeed and the time runs out waiting for the reply.
  net::testing::Listener silent(AF_INET);  // connects, never reads
  std::uint16_t closed = 0;
  {
    // The port comes from a listener that is closed again at the end of this block, so a connect
    // to it is refused.
    net::testing::Listener gone(AF_INET);
    closed = gone.port();
  }
  Request put = get("/echo?x=1");
  put.method = "PUT";
  // A name repeated in another case and an empty value show whether both ways put the same header
  // lines on the wire.
  put.headers = {{"X-A", "1"}, {"x-a", "2"}, {"X-Empty", ""}};
  put.body = std::string(3000, 'b');
  Request head = get("/echo");
  head.method = "HEAD";
  Request refused = get("/");
  refused.url = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  // One second instead of five, because the case waits out its whole time twice, once polled and
  // once in send().
  Request unanswered = get("/", 1s);
  unanswered.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  // Failures before a reply head carry this prefix with the URL; those while reading the head or
  // body have their own text without it.
  auto sent_to = [](const Request& r) { return "error sending request for url (" + r.url + "): "; };
  struct Case {
    std::string name;
    Request request;
    // Empty means a reply is expected, and a 404 or an unfollowed redirect counts as one. The body
    // limit in the texts, 4194304 bytes, is 4 * 1024 * 1024, the default that get() leaves in
    // place; the head and chunk-line limit of 65536 is 64 * 1024.
    std::string text;  // the failure's, where there is one
  } cases[] = {
      {"echo", put, ""},
      {"HEAD", head, ""},
      {"404", get("/status/404"), ""},
      {"redirect not followed", get("/redirect"), ""},
      {"interim heads", get("/interim"), ""},
      {"cut body", get("/short-body"), "error reading response body: connection closed before the body was complete"},
      {"stalled body", get("/stall-body", 1s), "error reading response body: operation timed out"},
      {"slow reply", get("/slow", 1s), sent_to(get("/slow")) + "operation timed out"},
      {"refused", refused, sent_to(refused) + "tcp connect error: Connection refused (os error 111)"},
      {"silent", unanswered, sent_to(unanswered) + "operation timed out"},
      {"closed before a byte", get("/hostile/close-at-once"),
       sent_to(get("/hostile/close-at-once")) + "connection closed before the reply head arrived"},
      {"closed after 100 Continue", get("/hostile/close-after-continue"),
       sent_to(get("/hostile/close-after-continue")) + "connection closed before the reply head arrived"},
      {"reset before a byte", get("/hostile/reset-at-once"),
       sent_to(get("/hostile/reset-at-once")) +
           "connection closed before the reply head arrived: Connection reset by peer (os error 104)"},
      {"endless chunk-size line", get("/hostile/chunk-size-endless"),
       "error reading response body: a chunk line or the trailers of the reply are larger than 65536 bytes"},
      {"endless trailers", get("/hostile/trailers-endless"),
       "error reading response body: a chunk line or the trailers of the reply are larger than 65536 bytes"},
      {"endless head", get("/hostile/headers-endless"),
       "error reading response head: the reply head is larger than 65536 bytes"},
      {"endless 100 Continue", get("/hostile/continue-endless"),
       "error reading response head: the reply head is larger than 65536 bytes"},
      {"200 MB body", get("/hostile/length-200mb"),
       "error reading response body: the body is larger than the limit of 4194304 bytes"},
      {"endless chunked body", get("/hostile/chunked-endless"),
       "error reading response body: the body is larger than the limit of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    // Started afresh for each case and read before send() runs, so it measures the polled exchange
    // alone.
    ResourceWatch watch;
    const Outcome polled = exchanged(c.request);
    // A case with 1s must end within 2s and one with the default 5s within 6s.
    EXPECT_LT(watch.elapsed(), c.request.timeout + 1s) << c.name;
    // Far below the 200 MB one peer announces, so a body that was buffered whole would show here.
    EXPECT_LT(watch.peak_growth_mib(), 64) << c.name;
    EXPECT_EQ(polled ? "" : polled.error().error.chain_text(), c.text) << c.name;
    expect_same(polled, send(c.request), c.name);
  }
}

TEST_F(HttpExchange, RefusesWhatItCannotSendAndChecksAsSendDoes) {
  Request tls = get("/echo");
  // Nothing needs to listen on this port: the scheme is refused before a connect, and an attempted
  // connect would end with another text than the one expected below.
  tls.url = "https://127.0.0.1:1/x";
  Request proxied = get("/echo");
  proxied.proxy = ProxySetting::proxy("http://127.0.0.1:1");
  Request redirected = get("/echo");
  redirected.redirects = RedirectPolicy::limited(2);
  for (const Request& r : {tls, proxied, redirected}) {
    const Outcome out = exchanged(r);
    ASSERT_FALSE(out) << r.url;
    EXPECT_EQ(out.error().kind, Failure::Kind::kRequest);
    EXPECT_EQ(out.error().error.chain_text(),
              "builder error: a polled exchange sends plain http without a proxy or redirects");
  }
  Request framed = get("/echo");
  // The body is empty, so this length contradicts what would be sent.
  framed.headers = {{"Content-Length", "7"}};
  expect_same(exchanged(framed), send(framed), "framing");
  Request zero = get("/echo", 0ms);
  expect_same(exchanged(zero), send(zero), "zero time-out");
  // Covers all the runs above, polled and blocking: not one of them got a request through to the
  // peer.
  EXPECT_TRUE(peer_.requests().empty());
}

// Several exchanges share one loop: the quick ones end without waiting for a silent one, and a
// dropped exchange closes its connection at once. Literals start no thread; a name's lookup one.
TEST_F(HttpExchange, SideBySideInOneLoop) {
  net::testing::SilentPeer silent;
  Request stuck = get("/", 5s);
  stuck.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  Request by_name = get("/echo");
  by_name.url = "http://localhost:" + std::to_string(peer_.port()) + "/echo";
  // On the heap so that the test can destroy it on its own, while the other two live on. Its
  // connect starts here, before the loop runs.
  auto quiet = std::make_unique<Exchange>(stuck);
  Exchange echo(get("/echo")), missing(get("/status/404"));
  // The order gives the index passed to the callback: 0 is the silent one, 1 the echo and 2 the
  // missing page.
  net::Polled* const ops[] = {quiet.get(), &echo, &missing};
  ResourceWatch watch;
  // Made after the peers and the exchanges, so threads that already run do not count as growth.
  ThreadWatch threads;
  int ended = 0;
  net::drive(ops, [&](std::size_t i) {
    EXPECT_NE(i, 0u);
    // The first end makes 1 < 2, so the loop goes on; the second makes 2 < 2, which is false and
    // stops it with the silent exchange still open.
    return ++ended < 2;
  });
  EXPECT_EQ(threads.peak_growth(), 0);
  // Well under the 5s of the silent request, so waiting for it would fail here.
  EXPECT_LT(watch.elapsed(), 2s);
  Outcome got = echo.take();
  ASSERT_TRUE(got) << describe(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(missing.take()->status, 404);
  EXPECT_FALSE(quiet->finished());
  quiet.reset();
  // Taken after the reset, so the peer may have seen the close slightly earlier; the difference is
  // then negative and still passes.
  const auto dropped = std::chrono::steady_clock::now();
  const auto closed = silent.closed_within(1s);
  ASSERT_TRUE(closed) << "the silent peer never saw the close";
  EXPECT_LT(*closed - dropped, 500ms);

  ThreadWatch lookup;
  // The exchange is constructed inside this call, after the watch, so a thread started for the
  // lookup falls within the count.
  Outcome named = exchanged(by_name);
  EXPECT_LE(lookup.peak_growth(), 1);
  ASSERT_TRUE(named) << describe(named);
  EXPECT_EQ(named->status, 200);
}

TEST_F(HttpExchange, AStopEndsItAtOnce) {
  net::testing::SilentPeer silent;
  std::stop_source stop;
  Request r = get("/", 5s);
  r.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  r.stop = stop.get_token();
  // The delay lets the exchange get as far as waiting for its reply, so the stop has to wake a
  // sleeping poll. The thread is declared after stop and joins when destroyed, so its reference to
  // stop stays valid.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  ResourceWatch watch;
  const Outcome out = exchanged(r);
  // The request has 5s, so ending within one second shows that the stop ended it and not the
  // time-out.
  EXPECT_LT(watch.elapsed(), 1s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().canceled);
  // The stop comes while the reply is awaited, yet without a reply head the failure still counts
  // as one of sending.
  EXPECT_EQ(out.error().kind, Failure::Kind::kSend);
  EXPECT_EQ(out.error().error.chain_text(),
            "error sending request for url (http://127.0.0.1:" + std::to_string(silent.port()) + "/x): request canceled");
}

}  // namespace
}  // namespace korvel::http
