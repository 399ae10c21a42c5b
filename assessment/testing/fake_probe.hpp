#pragma once
// Test helper: platform probes without sockets, scripted by the test; for the detector and gatherer tests.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "assessment/platform_detector.hpp"
#include "support/net/socket.hpp"

namespace korvel::assessment::testing {

// How the probes it starts end: each start is counted and its host kept; a probe ends as told once
// its delay has passed (at its first step without one), or never, and notes whether it was closed
// before it ended. A stop ends it at once, as a failure.
struct ProbeScript {
  enum class End { kSuccess, kFailure, kThrow, kNever };
  End end = End::kFailure;
  std::chrono::milliseconds delay{0};
  int calls = 0;
  bool closed_early = false;

  const std::string& host_seen() const { return host_; }
  PlatformProbeStart start();

 private:
  std::string host_;
};

class FakeProbe final : public PlatformProbe {
 public:
  FakeProbe(ProbeScript& script, std::stop_token stop)
      : script_(script),
        end_(script.end),
        due_(std::chrono::steady_clock::now() + script.delay),
        cancel_(std::move(stop)) {}
  ~FakeProbe() override {
    if (!finished_) script_.closed_early = true;
  }

  bool finished() const override { return finished_; }
  net::Deadline wants(std::vector<pollfd>& fds) const override {
    if (cancel_.fd() >= 0) fds.push_back({cancel_.fd(), POLLIN, 0});
    return end_ == ProbeScript::End::kNever ? net::Deadline::max() : due_;
  }
  void advance(std::span<const pollfd>) override {
    if (cancel_.requested()) {
      finished_ = true;
      return;
    }
    if (end_ == ProbeScript::End::kNever || std::chrono::steady_clock::now() < due_) return;
    if (end_ == ProbeScript::End::kThrow) throw std::runtime_error("probe blew up");
    finished_ = true;
    succeeded_ = end_ == ProbeScript::End::kSuccess;
  }
  void wait_failed(const Error&) override { finished_ = true; }
  bool succeeded() const override { return succeeded_; }

 private:
  ProbeScript& script_;
  const ProbeScript::End end_;
  const net::Deadline due_;
  const net::Cancellation cancel_;
  bool finished_ = false;
  bool succeeded_ = false;
};

inline PlatformProbeStart ProbeScript::start() {
  return [this](const std::string& host, std::stop_token stop) -> std::unique_ptr<PlatformProbe> {
    ++calls;
    host_ = host;
    return std::make_unique<FakeProbe>(*this, std::move(stop));
  };
}

}  // namespace korvel::assessment::testing
