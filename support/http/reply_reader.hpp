#pragma once
// Reads one HTTP/1.1 reply from the bytes of a connection as they arrive: interim (1xx) heads,
// the final head and its body (by length, chunked, or up to the end of the stream).
//
// Whatever the peer sends, the reader holds no more than its bounds: the interim heads and the head
// together, each chunk-size line with its extensions, and the trailer block each count against a
// budget of kMaxReplyHead bytes, which also bounds the unparsed bytes it keeps; the body stops at
// the caller's limit. A failure is one of the call's (client.hpp): before the final
// head it is a send failure, except a head over its budget or out of memory, which is a body
// failure as any failure after the head is.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error/error.hpp"
#include "support/http/client.hpp"
#include "support/net/socket.hpp"
#include "support/net/stream.hpp"

namespace korvel::http {

inline constexpr std::size_t kMaxReplyHead = 64 * 1024;
// The most one read takes from the stream.
inline constexpr std::size_t kReplyReadChunk = 16 * 1024;

// The causes of a call that ran out of time or was stopped.
inline constexpr const char* kTimedOutText = "operation timed out";
inline constexpr const char* kCanceledText = "request canceled";
// The cause of a call whose memory ran out.
inline constexpr const char* kOutOfMemoryText = "out of memory";

// A failure of the call: `context` over `cause`.
Failure call_failure(Failure::Kind kind, std::string context, Error cause, bool timed_out = false,
                     bool canceled = false);

class ReplyReader {
 public:
  // `send_context` heads the failures that come before a reply ("error sending request for url
  // (...)"). A reply to HEAD has no body whatever its head says.
  ReplyReader(std::string send_context, std::size_t max_body_bytes, bool head_request);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes the next bytes of the stream. True once the reply is whole or reading it failed.
  bool feed(std::string_view bytes);
  // The peer closed the stream.
  void end_of_stream();
  // The read ran out of time, was stopped, or failed with `cause`.
  void timed_out();
  void canceled();
  void read_failed(const Error& cause);
  // Ends the read when it is stopped or past `deadline`; true while reading goes on.
  bool in_time(net::Deadline deadline, const net::Cancellation& cancel);

  bool finished() const { return outcome_.has_value(); }
  // Bytes received and kept but not parsed yet; never more than kMaxReplyHead.
  std::size_t buffered() const { return buffer_.size(); }
  // The reply (its URL left empty) or the failure; once finished().
  Outcome take();

 private:
  class Parser;
  void start_message();
  size_t parse(std::string_view bytes);
  void keep(std::string_view rest);
  bool final_head_done() const;
  void take_reply();
  void fail(Failure::Kind kind, std::string context, Error cause, bool timed_out = false, bool canceled = false);
  void fail_over_budget(bool in_head);
  void fail_reading(const Error& cause, bool timed_out, bool canceled);

  std::string send_context_;
  std::size_t max_body_bytes_;
  bool head_request_;
  std::unique_ptr<Parser> parser_;
  std::string buffer_;     // unparsed bytes: always an unfinished head, chunk line or trailer block
  std::size_t framing_ = 0;  // framing bytes of the current head, chunk line or trailer block
  std::optional<Outcome> outcome_;
};

// Reads from `stream` into `reader` until the reply is whole or failed. The deadline and the stop
// token are checked before every read and after every wake, so a peer that keeps bytes coming
// cannot outlast them.
[[nodiscard]]
Outcome read_reply(net::Stream& stream, ReplyReader& reader, net::Deadline deadline, const net::Cancellation& cancel);

}  // namespace korvel::http
