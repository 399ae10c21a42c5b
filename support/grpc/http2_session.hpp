#pragma once
// The client side of one HTTP/2 connection (nghttp2) without any I/O: what the peer sent goes in
// with `receive`, what is to be sent comes out of `next_output`, and the calls' handlers hear of
// their replies from inside those two. One thread at a time drives it (the connection's waiter
// that drives, see http2_connection.hpp); the callbacks only move bytes and state.
//
// Limits that hold whatever the peer sends: each header block (a reply head, an interim head or
// trailers) is at most kMaxHeaderListBytes, counted as RFC 9113 counts (name + value + 32 per
// field) over the decoded fields, and SETTINGS advertises it; a block past it resets the stream
// and its fields are dropped as they are decoded. A call may be sent at most its window (8 MiB)
// of body that its reader has not yet taken, the connection at most 16 MiB.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/grpc/http2_connection.hpp"
#include "support/runtime/clock.hpp"

struct nghttp2_session;

namespace korvel::grpc {

// The decoded size of one header block at most, in bytes. 32 KiB is far above what a gRPC reply
// carries (a status, its message and details, a few caching fields) and keeps a call's head and
// trailers, and any log line made of them, small.
inline constexpr std::uint32_t kMaxHeaderListBytes = 32 * 1024;

// One call as the session keeps it. Shared with the caller's handle, but once submitted only the
// thread driving the session touches it, `events` aside.
struct Http2CallState {
  Http2Request request;
  std::shared_ptr<Http2StreamHandler> handler;
  std::optional<runtime::Clock::MonoTime> head_deadline;
  std::size_t body_offset = 0;
  std::int32_t stream_id = -1;
  bool paced = false;          // the reader gives body bytes back itself
  std::size_t unconsumed = 0;  // body bytes received and not yet given back to flow control
  bool head_done = false;
  bool end_stream_seen = false;
  bool finished = false;  // on_close was called
  int status = 0;
  Headers block;                // the header block being received
  std::size_t block_bytes = 0;  // its size as the limit counts it
  // Counts the handler's callbacks, each counted once it has returned: a waiter that saw a count
  // and then found nothing to take sleeps until the count moves.
  std::atomic<std::uint64_t> events{0};
};

// Ends a call: its handler hears `on_close` once, then the call lets go of it.
void finish_call(Http2CallState& call, std::optional<TransportError> failure);

class Http2Session {
 public:
  // A client session whose requests carry `authority` and `scheme`; the connection preface and
  // SETTINGS are the first output.
  [[nodiscard]] static Result<std::unique_ptr<Http2Session>> create(std::string authority, std::string scheme);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Opens the call's stream; when that fails, the call ends at once (kind Request).
  void submit(std::shared_ptr<Http2CallState> call);
  // Resets the call's stream (CANCEL) and ends it with kind Cancelled, unless it had ended.
  void cancel(Http2CallState& call);
  // The reader has taken `bytes` more of the call's body: the peer may send that much more.
  void give_back(Http2CallState& call, std::size_t bytes);
  // Ends the calls whose head is late at `now` (kind HeadTimeout, "Timeout expired"); the time
  // until the next head deadline, none without one.
  std::optional<std::chrono::nanoseconds> run_timers(runtime::Clock::MonoTime now);

  // Hands bytes the peer sent to the session. An error means the connection cannot go on; then
  // `failure()` tells why when one side named it.
  [[nodiscard]] Result<void> receive(std::string_view bytes);
  // The next bytes to send, empty when nothing is due; valid until the session is next used.
  [[nodiscard]] Result<std::string_view> next_output();
  bool wants_write() const;
  // Neither side has anything more to say: the connection is over.
  bool done() const;
  // The connection error that either side named (a GOAWAY with an error code), once there is one.
  const std::optional<TransportError>& failure() const { return failure_; }
  // Ends every open call with `end`.
  void end_calls(const TransportError& end);

 private:
  struct Callbacks;
  Http2Session(std::string authority, std::string scheme);
  // The text of a failed nghttp2 step, with a callback's reason when a callback failed it.
  std::string library_error(std::string_view step, long code) const;

  std::string authority_;
  std::string scheme_;
  nghttp2_session* session_ = nullptr;
  std::map<const Http2CallState*, std::shared_ptr<Http2CallState>> active_;
  std::optional<TransportError> failure_;
  std::optional<Error> callback_failure_;  // why a callback failed the session
};

}  // namespace korvel::grpc
