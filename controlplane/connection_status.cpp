/*
 * Keeps one process-wide connection status that setters publish and receivers read or wait on.
 * Each publication stores the value and then raises a version number; a receiver compares that
 * number with the last one it saw, so publishing an equal value still counts as a change.
 */
#include "controlplane/connection_status.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

namespace korvel::controlplane {
namespace detail {

struct StatusChannel {
  mutable std::shared_mutex value_lock;
  ConnectionStatus value = ConnectionStatus::Disconnected;
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::size_t> receivers{0};
  std::mutex wait_mu;
  std::condition_variable wake;

  void publish(ConnectionStatus v) {
    {
      std::unique_lock lock(value_lock);
      value = v;
    }
    {
      // Raising the version under the waiters' mutex closes the gap between a waiter's check and
      // its sleep, where the notification would otherwise be lost. The value is already written,
      // so whoever sees the new version reads that value or a later one.
      std::lock_guard lock(wait_mu);
      version.fetch_add(1, std::memory_order_seq_cst);
    }
    wake.notify_all();
  }
  ConnectionStatus read() const {
    std::shared_lock lock(value_lock);
    return value;
  }
};

}  // namespace detail

namespace {

// Lives for the process, with a receiver of its own, so publishing always has one live receiver.
detail::StatusChannel& channel() {
  // Never deleted, so the raw pointers held by receivers stay valid even while static objects are
  // being destroyed at exit.
  static detail::StatusChannel* c = new detail::StatusChannel();
  return *c;
}

}  // namespace

ConnectionStatusReceiver::ConnectionStatusReceiver(detail::StatusChannel& channel)
    : channel_(&channel), seen_(channel.version.load()) {
  channel_->receivers.fetch_add(1);
}

// The copy inherits the seen version, so a publication still pending for the original is pending
// for the copy too.
ConnectionStatusReceiver::ConnectionStatusReceiver(const ConnectionStatusReceiver& other)
    : channel_(other.channel_), seen_(other.seen_) {
  channel_->receivers.fetch_add(1);
}

ConnectionStatusReceiver::~ConnectionStatusReceiver() { channel_->receivers.fetch_sub(1); }

ConnectionStatus ConnectionStatusReceiver::borrow() const { return channel_->read(); }

bool ConnectionStatusReceiver::has_changed() const { return channel_->version.load() != seen_; }

ConnectionStatus ConnectionStatusReceiver::borrow_and_update() {
  // The version is taken before the value. A publication landing between the two reads then stays
  // marked as unseen; in the reverse order it could be marked seen while the old value is
  // returned.
  seen_ = channel_->version.load();
  return channel_->read();
}

std::optional<ConnectionStatus> ConnectionStatusReceiver::wait_changed(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(channel_->wait_mu);
  // The predicate returns at once if a publication is already unseen, and it filters out spurious
  // wakeups.
  if (!channel_->wake.wait_for(lock, timeout, [&] { return channel_->version.load() != seen_; })) return std::nullopt;
  lock.unlock();
  return borrow_and_update();
}

namespace {
ConnectionStatusReceiver& own_receiver() {
  static ConnectionStatusReceiver* r = new ConnectionStatusReceiver(channel());
  return *r;
}
}  // namespace

void set_connecting() {
  (void)own_receiver();
  channel().publish(ConnectionStatus::Connecting);
}
void set_connected() {
  (void)own_receiver();
  channel().publish(ConnectionStatus::Connected);
}
void set_disconnected() {
  (void)own_receiver();
  channel().publish(ConnectionStatus::Disconnected);
}

bool is_connected() { return own_receiver().borrow() == ConnectionStatus::Connected; }

ConnectionStatusReceiver subscribe_connection_status() {
  (void)own_receiver();
  return ConnectionStatusReceiver(channel());
}

}  // namespace korvel::controlplane
