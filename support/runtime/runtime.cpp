#include "support/runtime/runtime.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace korvel::runtime {

void internal_failure(std::string_view message) {
  std::fflush(stdout);
  std::string text = "internal failure: " + std::string(message) + "\n";
  (void)!::write(2, text.data(), text.size());
  std::_Exit(kInternalFailureStatus);
}

Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeSettings settings) {
  if (settings.max_blocking_threads == 0) return fail("the blocking pool needs at least one thread");
  return std::unique_ptr<Runtime>(new Runtime(settings));
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::pool_threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool Runtime::start_thread() {
  try {
    threads_.emplace_back([this] { worker(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Runtime::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && threads_.size() < settings_.max_blocking_threads && !start_thread() &&
      threads_.empty()) {
    internal_failure("could not start a thread of the blocking pool");
  }
  cv_.notify_one();
}

void Runtime::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to do
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace korvel::runtime
