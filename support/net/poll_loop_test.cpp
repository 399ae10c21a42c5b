#include "support/net/poll_loop.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/net/socket.hpp"
#include "support/net/testing/loopback.hpp"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends at its time, or once its pipe is readable; `wake` is written when it ends, so another
// operation of the same loop can wait for it. Counts its steps.
class Timed final : public Polled {
 public:
  explicit Timed(Deadline due, int wait_on = -1, int wake = -1) : due_(due), wait_on_(wait_on), wake_(wake) {}
  bool finished() const override { return finished_; }
  Deadline wants(std::vector<pollfd>& fds) const override {
    if (wait_on_ >= 0) fds.push_back({wait_on_, POLLIN, 0});
    return due_;
  }
  void advance(std::span<const pollfd> ready) override {
    ++steps;
    const bool readable = !ready.empty() && (ready[0].revents & POLLIN) != 0;
    if (!readable && Clock::now() < due_) return;
    finished_ = true;
    if (wake_ >= 0) (void)::write(wake_, "x", 1);
  }
  void wait_failed(const Error& cause) override {
    finished_ = true;
    failure = cause.message();
  }
  int steps = 0;
  std::string failure;

 private:
  Deadline due_;
  int wait_on_;
  int wake_;
  bool finished_ = false;
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    read = Fd(p[0]);
    write = Fd(p[1]);
  }
};

TEST(Drive, ReportsEachOperationAsItFinishes) {
  const auto start = Clock::now();
  Pipe pipe;
  Timed late(start + 150ms);
  Timed early(start + 20ms, -1, pipe.write.get());
  Timed woken(Deadline::max(), pipe.read.get());  // only its descriptor can end it
  Timed already(start - 1ms);
  Polled* const ops[] = {&late, &early, &woken, &already};
  std::vector<std::size_t> order;
  drive(ops, [&](std::size_t i) {
    order.push_back(i);
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 1, 2, 0}));
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 1150ms);
  // Woken by time and descriptors only, not spinning.
  EXPECT_LT(late.steps, 10);
}

TEST(Drive, StopsWhenTheCallerHasWhatItWants) {
  const auto start = Clock::now();
  Timed never(Deadline::max());
  Timed soon(start + 10ms);
  Polled* const ops[] = {&never, &soon};
  std::vector<std::size_t> order;
  drive(ops, [&](std::size_t i) {
    order.push_back(i);
    return false;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{1}));
  EXPECT_FALSE(never.finished());
  EXPECT_LT(Clock::now() - start, 1s);
}

// A wait that cannot be made ends every operation with poll's error instead of spinning.
TEST(Drive, AFailedWaitEndsTheOperations) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // More entries than the process may have descriptors: poll refuses the wait.
  class Wide final : public Polled {
   public:
    bool finished() const override { return !failure.empty(); }
    Deadline wants(std::vector<pollfd>& fds) const override {
      fds.insert(fds.end(), 100, pollfd{-1, POLLIN, 0});
      return Clock::now() + 10s;
    }
    void advance(std::span<const pollfd>) override {}
    void wait_failed(const Error& cause) override { failure = cause.message(); }
    std::string failure;
  } wide;
  Timed other(Clock::now() + 10s);
  Polled* const ops[] = {&wide, &other};
  const auto start = Clock::now();
  drive(ops, [](std::size_t) { return true; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(wide.failure, "Invalid argument (os error 22)");
  EXPECT_EQ(other.failure, "Invalid argument (os error 22)");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(PollTimeout, RoundsUpAndIsBounded) {
  EXPECT_EQ(poll_timeout_ms(Clock::now() - 1s), 0);
  const int soon = poll_timeout_ms(Clock::now() + 50ms);
  EXPECT_GE(soon, 49);
  EXPECT_LE(soon, 51);
  EXPECT_EQ(poll_timeout_ms(Deadline::max()), 3600 * 1000);
}

// The connect race and a name's lookup run side by side in one loop: a black hole does not hold up
// the connection to a listener.
TEST(Drive, ConnectsRaceInOneLoop) {
  testing::BlackHole hole(AF_INET);
  testing::Listener listener(AF_INET);
  const auto start = Clock::now();
  TcpConnect stuck("127.0.0.1", hole.port(), start + 1s);
  TcpConnect by_name("localhost", listener.port(), start + 1s);
  Polled* const ops[] = {&stuck, &by_name};
  std::vector<std::size_t> order;
  drive(ops, [&](std::size_t i) {
    order.push_back(i);
    return true;
  });
  ASSERT_EQ(order, (std::vector<std::size_t>{1, 0}));
  EXPECT_TRUE(by_name.take().has_value());
  auto failed = stuck.take();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "timed out");
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace korvel::net
