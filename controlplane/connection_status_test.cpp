#include "controlplane/connection_status.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvel::controlplane {
namespace {

using namespace std::chrono_literals;

// The channel is process-wide: this is the only test binary that publishes, and the first test
// below relies on running before any publication.
TEST(ConnectionStatus, StartsDisconnected) {
  EXPECT_FALSE(is_connected());
  auto rx = subscribe_connection_status();
  EXPECT_EQ(rx.borrow(), ConnectionStatus::Disconnected);
  EXPECT_FALSE(rx.has_changed());
}

TEST(ConnectionStatus, IsConnectedFollowsTheLastPublication) {
  set_connected();
  EXPECT_TRUE(is_connected());
  set_connecting();
  EXPECT_FALSE(is_connected());
  set_connected();
  EXPECT_TRUE(is_connected());
  set_disconnected();
  EXPECT_FALSE(is_connected());
}

TEST(ConnectionStatus, ReceiverSeesOnlyLaterPublicationsEvenOfTheSameValue) {
  set_disconnected();
  auto rx = subscribe_connection_status();
  EXPECT_FALSE(rx.has_changed());
  set_disconnected();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), ConnectionStatus::Disconnected);
  EXPECT_TRUE(rx.has_changed());  // borrowing marks nothing
  EXPECT_EQ(rx.borrow_and_update(), ConnectionStatus::Disconnected);
  EXPECT_FALSE(rx.has_changed());
  // is_connected reads through the channel's own receiver and marks nothing for others.
  set_connecting();
  EXPECT_FALSE(is_connected());
  EXPECT_TRUE(rx.has_changed());
}

TEST(ConnectionStatus, WaitingReceiverWakesOnPublication) {
  auto rx = subscribe_connection_status();
  EXPECT_EQ(rx.wait_changed(0ns), std::nullopt);
  std::thread publisher([] { set_connected(); });
  auto seen = rx.wait_changed(60s);
  publisher.join();
  EXPECT_EQ(seen, ConnectionStatus::Connected);
  EXPECT_FALSE(rx.has_changed());
  set_disconnected();
}

}  // namespace
}  // namespace korvel::controlplane
