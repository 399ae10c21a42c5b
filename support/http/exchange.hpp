#pragma once
// One HTTP/1.1 request driven without blocking, so that several run side by side in the calling
// thread's own poll loop (net::drive) without a thread each: plain http straight to its host, as the
// metadata services are asked (no proxy, no TLS, no redirects). The request is checked, framed and
// timed and its reply read by the rules of send() (client.hpp), so an exchange ends with the outcome
// send() gives for the same peer.

#include <poll.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/http/client.hpp"
#include "support/http/reply_reader.hpp"
#include "support/http/request.hpp"
#include "support/http/request_wire.hpp"
#include "support/net/poll_loop.hpp"
#include "support/net/socket.hpp"

namespace korvel::http {

// Ends with the reply or the failure.
class Exchange final : public net::PolledResult<Outcome> {
 public:
  // Checks `request` and starts its connect (a name's lookup first). A request that needs more than
  // plain http to its host fails as a builder error. Never throws.
  explicit Exchange(const Request& request);
  // Closes the connection at once, finished or not.
  ~Exchange() override;

  net::Deadline wants(std::vector<pollfd>& fds) const override;
  void advance(std::span<const pollfd> ready) override;
  void wait_failed(const Error& cause) override;

 private:
  enum class Step { kConnecting, kSending, kReading };

  void start(const Request& request);
  void step(std::span<const pollfd> ready);
  void connected();
  void send_some();
  void read_some(bool readable);
  void read_done();
  void fail_step(const Error& cause);
  void finish(Outcome outcome);
  void release();
  void out_of_memory();

  Step step_ = Step::kConnecting;
  std::string context_ = "error sending request";
  std::string reply_url_;
  Limits limits_{};
  net::Deadline connect_deadline_{};
  net::Cancellation cancel_;
  std::optional<net::TcpConnect> connect_;  // while connecting
  net::Fd fd_;
  std::string wire_;  // the request's bytes, while sending
  std::size_t sent_ = 0;
  std::optional<ReplyReader> reader_;  // from the start, read from once the request is sent
};

}  // namespace korvel::http
