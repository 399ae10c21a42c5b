#pragma once
// The start-up runtime: the main thread runs the program's main function on it, and blocking jobs
// go to its pool. Internal failures (broken invariants) end the process with status 101.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/error/error.hpp"

namespace korvel::runtime {

// Writes "internal failure: <message>" to stderr, flushes stdout and exits with status 101.
[[noreturn]] void internal_failure(std::string_view message);

inline constexpr int kInternalFailureStatus = 101;

struct RuntimeSettings {
  // Upper bound of the blocking pool.
  std::size_t max_blocking_threads = 512;
};

class Runtime {
 public:
  // Fails when the settings are unusable. The pool has no thread until the first blocking job: most runs
  // have none, and a thread that only waits costs its creation and stack.
  static Result<std::unique_ptr<Runtime>> build(RuntimeSettings settings = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f` on the calling thread and gives its result.
  template <typename F>
  auto block_on(F&& f) -> std::invoke_result_t<F> {
    return std::forward<F>(f)();
  }

  // Runs `f` on a pool thread (a new one while all are busy and the bound allows, else queued). When the
  // pool has no thread and none can be made, the process ends as an internal failure.
  template <typename F>
  auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    submit([task] { (*task)(); });
    return future;
  }

  std::size_t pool_threads() const;
  // Waits for queued jobs, then joins the pool. Also done by the destructor.
  void shutdown();

 private:
  explicit Runtime(RuntimeSettings settings) : settings_(settings) {}
  void submit(std::function<void()> job);
  bool start_thread();  // with mu_ held
  void worker();

  RuntimeSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace korvel::runtime
