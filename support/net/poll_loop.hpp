#pragma once
// Non-blocking operations driven by one poll loop on the calling thread: each names the descriptors it
// waits on and the time by which it must run again, and takes a step when either comes. Several run
// side by side without a thread of their own.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::net {

using Deadline = std::chrono::steady_clock::time_point;

// Not copied or moved: an operation's descriptors and timers are its own, and others may point at it.
class Polled {
 public:
  Polled() = default;
  Polled(const Polled&) = delete;
  Polled& operator=(const Polled&) = delete;
  virtual ~Polled() = default;

  virtual bool finished() const = 0;
  // Appends the descriptors to wait on, with their events, and returns the time by which the next
  // step must run even when none of them is ready. Not called once finished.
  virtual Deadline wants(std::vector<pollfd>& fds) const = 0;
  // The step after a wait, whatever ended it: `ready` holds the entries `wants` appended, in that
  // order, with their revents. Looks at the time and the stop itself.
  virtual void advance(std::span<const pollfd> ready) = 0;
  // The wait itself failed (poll's own error): the operation ends with `cause`.
  virtual void wait_failed(const Error& cause) = 0;
};

// A polled operation that ends with a value of `R` (a Result, say), kept until it is taken.
template <typename R>
class PolledResult : public Polled {
 public:
  bool finished() const override { return result_.has_value(); }
  // Once finished.
  const R& result() const { return *result_; }
  [[nodiscard]] R take() { return std::move(*result_); }

 protected:
  std::optional<R> result_;
};

// Runs `operations` together until each has finished, or until `on_finished` returns false: it is
// called once for each operation as it finishes, in the order they finish (in list order within one
// wake). Unfinished operations are left as they are for the caller to drop.
void drive(std::span<Polled* const> operations, const std::function<bool(std::size_t index)>& on_finished);

// Runs one operation to its end.
void drive(Polled& operation);

// The poll time-out that reaches `deadline`: 0 once it has passed, rounded up, at most an hour.
int poll_timeout_ms(Deadline deadline);

}  // namespace korvel::net
