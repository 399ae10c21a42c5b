/*
 * Tests the socket calls against real descriptors: limits on reads and writes over a local socket
 * pair, and the connect race against loopback listeners, closed ports and addresses that never
 * answer. Many cases measure elapsed time, because the moment a call returns shows which rule
 * ended it. Lower bounds prove that a wait took place, and upper bounds that it did not run on.
 */
#include "support/net/socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "support/net/stream.hpp"
#include "support/net/testing/loopback.hpp"
#include "support/testing/resource_watch.hpp"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using korvel::testing::ResourceWatch;
using testing::BlackHole;
using testing::DualStackPort;
using testing::Listener;
using testing::loopback;
using Clock = std::chrono::steady_clock;

// Two connected non-blocking ends, each owned by an Fd, so a failed assertion that leaves the test
// early still closes both.
struct Pair {
  Fd mine, theirs;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    mine = Fd(sv[0]);
    theirs = Fd(sv[1]);
  }
};

std::string text_of(const Error& e) { return e.message(); }

TEST(Socket, WaitingBytesDoNotOutliveTheDeadlineOrTheStop) {
  std::stop_source stopped;
  stopped.request_stop();
  const Cancellation canceled(stopped.get_token());
  struct Case {
    std::string name;
    Deadline deadline;
    const Cancellation* cancel;
    std::string want;
  } cases[] = {
      {"deadline passed", Clock::now() - 1ms, nullptr, "timed out"},
      {"stop requested", Clock::now() + 10s, &canceled, "canceled"},
  };
  for (const Case& c : cases) {
    Pair p;
    // The bytes are queued before the calls, so a read could succeed at once; only the check of
    // the limits can make it fail.
    ASSERT_EQ(::send(p.theirs.get(), "bytes", 5, 0), 5);
    char buf[16];
    auto read = read_into(p.mine.get(), buf, sizeof buf, c.deadline, c.cancel);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(text_of(read.error()), c.want) << c.name;

    // The descriptor moves into the stream, so p.mine is empty from here on and the later calls
    // use stream.fd. With null tls, stream_read goes straight to read_into.
    Stream stream{std::move(p.mine), nullptr};
    auto streamed = stream_read(stream, buf, sizeof buf, c.deadline, c.cancel);
    ASSERT_FALSE(streamed.has_value()) << c.name;
    EXPECT_EQ(text_of(streamed.error()), c.want) << c.name;

    auto ready = wait_ready(stream.fd.get(), false, c.deadline, c.cancel);
    ASSERT_FALSE(ready.has_value()) << c.name;
    EXPECT_EQ(text_of(ready.error()), c.want) << c.name;

    auto written = write_all(stream.fd.get(), "x", c.deadline, c.cancel);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(text_of(written.error()), c.want) << c.name;
    char got;
    // MSG_DONTWAIT keeps an empty socket from blocking the test; -1 shows that write_all gave up
    // before its first send.
    EXPECT_EQ(::recv(p.theirs.get(), &got, 1, MSG_DONTWAIT), -1) << c.name << ": nothing was written";
  }
}

TEST(Socket, AFloodingPeerEndsAtTheDeadline) {
  Pair p;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string block(16384, 'x');
    while (!stop) {
      // EAGAIN only means the buffer is full, so the thread tries again and keeps the reader
      // supplied; any other error ends it.
      if (::send(p.theirs.get(), block.data(), block.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) return;
    }
  });
  ResourceWatch watch;
  const Deadline deadline = Clock::now() + 1s;
  char buf[16384];
  size_t total = 0;
  // Starts as a success only because the variable needs a value; the loop below overwrites it and
  // ends at the first error.
  Result<size_t> last = size_t{0};
  while ((last = read_into(p.mine.get(), buf, sizeof buf, deadline))) total += *last;
  stop = true;
  // Joined before the checks, and before p closes the descriptor that the thread writes to.
  flood.join();
  EXPECT_EQ(text_of(last.error()), "timed out");
  EXPECT_GT(total, 0u);
  EXPECT_GE(watch.elapsed(), 1s);
  EXPECT_LT(watch.elapsed(), 2s);
  EXPECT_LT(watch.peak_growth_mib(), 64);
}

TEST(Socket, AWriteToAPeerThatNeverReadsEndsAtTheDeadline) {
  Pair p;
  ResourceWatch watch;
  // 8 << 20 is 8 MiB. write_all fills the buffers first, then waits in wait_ready for room that
  // never comes.
  const std::string lots(8 << 20, 'x');  // far more than the socket buffers hold
  auto written = write_all(p.mine.get(), lots, Clock::now() + 1s);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(text_of(written.error()), "timed out");
  EXPECT_GE(watch.elapsed(), 1s);
  EXPECT_LT(watch.elapsed(), 2s);
  EXPECT_LT(watch.peak_growth_mib(), 64);
}

// Who accepted: the listener's next connection, or none within a moment.
bool accepts(const Listener& listener) {
  pollfd p{listener.fd(), POLLIN, 0};
  // A listening socket polls readable once a connection is queued. The connection is not accepted
  // here, so it stays in the queue.
  return ::poll(&p, 1, 1000) == 1;
}

TEST(ConnectRace, ABlackHoledFirstAddressLetsTheNextOneConnectAfterTheAttemptDelay) {
  DualStackPort port;
  ResourceWatch watch;
  auto fd = connect_race({port.black_hole->address(), port.serving->address()}, Clock::now() + 3s);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  // The serving address is the IPv4 one, so the peer's family tells which attempt won.
  EXPECT_EQ(testing::peer_of(fd->get()).family(), AF_INET);
  EXPECT_TRUE(accepts(*port.serving));
  // The default attempt delay is 250 ms; the bound leaves 10 ms for timer rounding.
  EXPECT_GE(watch.elapsed(), 240ms);
  EXPECT_LT(watch.elapsed(), 1s);
  EXPECT_LT(watch.peak_growth_mib(), 64);
}

TEST(ConnectRace, ARefusingFirstAddressLetsTheNextOneStartAtOnce) {
  Listener serving(AF_INET);
  const std::uint16_t closed = Listener(AF_INET6).port();  // nobody listens there any more
  ResourceWatch watch;
  auto fd = connect_race({loopback(AF_INET6, closed), serving.address()}, Clock::now() + 3s);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(testing::peer_of(fd->get()).family(), AF_INET);
  // Less than the 250 ms delay, so the second attempt was started by the refusal and not by the
  // timer.
  EXPECT_LT(watch.elapsed(), 200ms);
}

TEST(ConnectRace, Failures) {
  const std::uint16_t closed4 = Listener(AF_INET).port();
  const std::uint16_t closed6 = Listener(AF_INET6).port();
  BlackHole hole4(AF_INET), hole6(AF_INET6);
  std::stop_source stop;
  const Cancellation cancel(stop.get_token());
  struct Case {
    std::string name;
    std::vector<SocketAddress> addresses;
    bool stop_at_300ms;
    std::string want;
    std::chrono::milliseconds took_at_least;
  } cases[] = {
      {"every address refuses: the last error", {loopback(AF_INET6, closed6), loopback(AF_INET, closed4)}, false,
       "Connection refused (os error 111)", 0ms},
      {"no address", {}, false, "could not resolve to any address", 0ms},
      {"every address black-holed", {hole6.address(), hole4.address()}, false, "timed out", 1000ms},
      {"a refusal and a black hole", {loopback(AF_INET, closed4), hole6.address()}, false, "timed out", 1000ms},
      {"stopped while black-holed", {hole6.address(), hole4.address()}, true, "canceled", 300ms},
  };
  // All cases share one stop source, and a stop cannot be taken back, so the case that requests it
  // has to come last: any after it would end as "canceled".
  for (const Case& c : cases) {
    // Declared outside the if so that it lives through the connect; its destructor joins the
    // thread at the end of the round.
    std::jthread stopper;
    if (c.stop_at_300ms) {
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
    }
    ResourceWatch watch;
    auto fd = connect_race(c.addresses, Clock::now() + 1s, &cancel);
    ASSERT_FALSE(fd.has_value()) << c.name;
    // Where one address refuses and the other stays silent, the refusal is remembered but "timed
    // out" is reported, because an attempt was still pending at the deadline.
    EXPECT_EQ(text_of(fd.error()), c.want) << c.name;
    EXPECT_GE(watch.elapsed(), c.took_at_least) << c.name;
    // For the stopped case this gives 300 + 700 = 1000 ms, so it must end before the 1 s deadline
    // could have ended it.
    EXPECT_LT(watch.elapsed(), c.took_at_least + 700ms) << c.name;
  }
}

TEST(ConnectRace, AttemptsStartOneDelayApartAndTheFirstToCompleteWins) {
  BlackHole first(AF_INET6), second(AF_INET);
  Listener third(AF_INET6);
  ResourceWatch watch;
  // Attempts start at about 0, 100 and 200 ms, and only the third can complete, hence the lower
  // bound of 190 ms.
  auto fd = connect_race({first.address(), second.address(), third.address()}, Clock::now() + 3s, nullptr, 100ms);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  // The first and third addresses are both IPv6, so the port is needed to tell them apart.
  EXPECT_EQ(testing::port_of(testing::peer_of(fd->get())), third.port());
  EXPECT_GE(watch.elapsed(), 190ms);
  EXPECT_LT(watch.elapsed(), 700ms);
}

}  // namespace
}  // namespace korvel::net
