#pragma once
// The proxy agent's connection status, published process-wide through a watch channel: any thread
// can read the latest value or wait for the next publication.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace korvel::controlplane {

enum class ConnectionStatus : int { Disconnected = 0, Connecting = 1, Connected = 2 };

namespace detail {
struct StatusChannel;
}

class ConnectionStatusReceiver {
 public:
  ConnectionStatusReceiver(const ConnectionStatusReceiver&);
  ConnectionStatusReceiver& operator=(const ConnectionStatusReceiver&) = delete;
  ~ConnectionStatusReceiver();

  // The current value; marks nothing as seen.
  ConnectionStatus borrow() const;
  // A publication happened since this receiver last marked one as seen.
  bool has_changed() const;
  // The current value, marked as seen.
  ConnectionStatus borrow_and_update();
  // Waits for a publication newer than the last seen one and gives its value (marked as seen);
  // none when `timeout` passes first.
  std::optional<ConnectionStatus> wait_changed(std::chrono::nanoseconds timeout);

  // Made by subscribe_connection_status().
  explicit ConnectionStatusReceiver(detail::StatusChannel& channel);

 private:
  detail::StatusChannel* channel_;
  std::uint64_t seen_;
};

void set_connecting();
void set_connected();
void set_disconnected();
// The current value is Connected.
bool is_connected();
// A new receiver that has already seen the current value.
ConnectionStatusReceiver subscribe_connection_status();

}  // namespace korvel::controlplane
