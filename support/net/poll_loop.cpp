/*
 * Runs several operations on one thread with a single poll for all of them. Each pass reports what
 * has finished, gathers descriptors and the earliest wake time from the rest, waits, and hands
 * every unreported operation its own slice of the results. Operations already finished at the
 * start are reported before any wait.
 */
#include "support/net/poll_loop.hpp"

#include <algorithm>
#include <cerrno>

#include "support/error/errno_text.hpp"

namespace korvel::net {

int poll_timeout_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > 1000 * 3600) return 1000 * 3600;
  // The cast truncates, so one is added: 2.7 ms becomes 2 and then 3, and the wait does not end
  // before the deadline.
  return static_cast<int>(left.count()) + 1;
}

void drive(std::span<Polled* const> operations, const std::function<bool(std::size_t index)>& on_finished) {
  const std::size_t n = operations.size();
  std::vector<bool> reported(n, false);
  std::vector<pollfd> fds;
  std::vector<std::size_t> first(n + 1, 0);  // where each operation's entries begin in `fds`
  for (;;) {
    for (std::size_t i = 0; i < n; ++i) {
      if (reported[i] || !operations[i]->finished()) continue;
      reported[i] = true;
      if (!on_finished(i)) return;
    }
    fds.clear();
    Deadline wake = Deadline::max();
    bool running = false;
    for (std::size_t i = 0; i < n; ++i) {
      first[i] = fds.size();
      if (reported[i]) continue;
      running = true;
      wake = std::min(wake, operations[i]->wants(fds));
    }
    first[n] = fds.size();
    if (!running) return;

    if (::poll(fds.data(), fds.size(), poll_timeout_ms(wake)) < 0) {
      if (errno == EINTR) continue;
      const Error cause(errno_text(errno));
      for (std::size_t i = 0; i < n; ++i) {
        if (!reported[i]) operations[i]->wait_failed(cause);
      }
      // Goes back to the top, where the operations just ended by wait_failed are reported.
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (reported[i]) continue;
      operations[i]->advance(std::span<const pollfd>(fds.data() + first[i], first[i + 1] - first[i]));
    }
  }
}

void drive(Polled& operation) {
  Polled* const one[] = {&operation};
  drive(one, [](std::size_t) { return true; });
}

}  // namespace korvel::net
