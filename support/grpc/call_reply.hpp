#pragma once
// The reply side of one gRPC call: the transport feeds the head, body pieces, trailers and the
// end; the caller waits for the head and then takes message bytes or the status that ends the
// stream. A transport whose waiters drive it (http2_connection.hpp) gives the reply its wait, so
// that a reader who waits reads the connection meanwhile.
//
// Reply rules: a "grpc-encoding" other than "identity" is refused; a "grpc-status" in the head
// ends the call there (non-zero: that status; zero: an empty stream whatever the body holds);
// otherwise the body is read as length-prefixed messages, and at its end the trailers' status
// decides, or the HTTP status when no "grpc-status" came. After one status the stream is over.
//
// The reply holds at most a few messages; the body bytes behind them wait unsplit, and the reader
// gives bytes back to the transport's flow control as it takes messages, so a peer that sends
// faster than the reader reads is held back instead of filling memory.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "support/grpc/framing.hpp"
#include "support/grpc/metadata.hpp"
#include "support/grpc/status.hpp"

namespace korvel::grpc {

struct ReplyHead {
  int http_status = 0;
  Metadata metadata;  // the head's fields
};

class CallReply {
 public:
  explicit CallReply(std::size_t max_message = kMaxReplyMessageBytes) : max_message_(max_message) {}

  // Messages split from the body and not yet taken, at most.
  static constexpr std::size_t kHeldMessages = 8;

  // Where body bytes go back once the reader has taken them (or they were dropped unread): set
  // once, after the call started; bytes taken before are handed over then. It runs on the
  // reader's thread or the one driving the transport, never under the reply's lock, and must not
  // block.
  void set_flow_control(std::function<void(std::size_t)> give_back);

  // How a reader waits on the transport: blocks until `ready()` holds or the deadline passes
  // (none: no limit), true when it holds; `ready` is called without the reply's lock held. Set
  // once, after the call started, before anyone waits. Without it, or when it returns early, the
  // reader sleeps until the transport's side calls in from another thread.
  using TransportWait = std::function<bool(const std::function<bool()>& ready,
                                           std::optional<std::chrono::steady_clock::time_point> deadline)>;
  void set_transport_wait(TransportWait wait);

  // ---- the transport's side; each call is quick and never blocks on the caller ----
  void on_head(int http_status, Metadata headers);
  void on_data(std::string_view bytes);
  void on_trailers(Metadata trailers);
  // The end of the exchange; `failure` is the status made from a transport error.
  void on_close(std::optional<RpcStatus> failure);

  // ---- the caller's side ----
  // Waits for the head and applies the head rules.
  [[nodiscard]] tl::expected<ReplyHead, RpcStatus> wait_head();

  struct End {};
  struct TimedOut {};
  using Item = std::variant<std::string, RpcStatus, End>;
  // The next message's bytes, the status that ends the stream, or its clean end. Call after a
  // successful wait_head().
  Item next();
  // As next(), but gives TimedOut when nothing arrived within `timeout`. When an item arrives
  // just as the time runs out, `item_first` decides which one is taken.
  std::variant<std::string, RpcStatus, End, TimedOut> next_for(std::chrono::nanoseconds timeout, bool item_first);

  // The trailers, once the stream has ended.
  std::optional<Metadata> trailers() const;
  // Nothing more will come from the transport: what is left is only to be read.
  bool received_all() const;

 private:
  struct Held {
    std::variant<std::string, RpcStatus> item;
    std::size_t wire_bytes = 0;  // of the body, prefix included
  };
  // All with mu_ held.
  void push(std::variant<std::string, RpcStatus> item, std::size_t wire_bytes);
  void push_status(RpcStatus status);
  void finish_stream();
  void drain_deframer();
  void end_body();
  bool item_ready() const { return held_count_ > 0 || finished_; }
  bool drained() const { return held_count_ == 0 && finished_; }  // the reader has had everything
  Item pop();  // item_ready()
  // Bytes to give back now: all of them, or only a batch worth the trip.
  std::size_t take_owed(bool all);
  void give_back(std::size_t bytes);  // without mu_
  // With mu_ held by `lock`: waits until `ready()` (called with mu_ held) holds or the deadline
  // passes; true when it holds.
  bool wait_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                  std::optional<std::chrono::steady_clock::time_point> deadline);

  const std::size_t max_message_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ReplyHead> head_;
  std::optional<RpcStatus> head_failure_;  // the call failed before or at the head
  std::optional<MessageDeframer> deframer_;
  std::array<Held, kHeldMessages> held_;  // a ring, oldest at held_first_
  std::size_t held_first_ = 0;
  std::size_t held_count_ = 0;
  std::optional<Metadata> trailers_;
  std::optional<RpcStatus> close_failure_;  // the transport's, once the unsplit bytes are read
  bool closed_ = false;
  bool finished_ = false;       // no further item will be queued
  std::size_t unsplit_ = 0;     // body bytes in the deframer
  std::size_t owed_ = 0;        // body bytes taken or dropped, not yet given back
  bool has_flow_control_ = false;
  std::function<void(std::size_t)> give_back_;  // never changed once has_flow_control_
  TransportWait transport_wait_;                // never changed once set
};

// The status of a reply that did not end within its call's deadline.
RpcStatus body_timeout_status();

// A unary call's outcome: the first message, and the head's fields with the trailers' merged in.
template <typename M>
struct RpcResponse {
  Metadata metadata;
  M message;
};

// Reads a unary reply: the first message is the result; further messages are decoded and dropped;
// a status anywhere fails the call. `M::decode(bytes)` gives the message or a decode error.
// With a `body_deadline`, the body and trailers must have arrived by then, else the call fails
// Cancelled "Timeout expired" as a late head does.
template <typename M>
[[nodiscard]]
tl::expected<RpcResponse<M>, RpcStatus> read_unary_reply(
    CallReply& reply, std::optional<std::chrono::steady_clock::time_point> body_deadline = std::nullopt) {
  auto head = reply.wait_head();
  if (!head) return tl::unexpected(std::move(head).error());
  auto next = [&]() -> CallReply::Item {
    if (!body_deadline) return reply.next();
    const auto left = std::max(std::chrono::nanoseconds::zero(),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(*body_deadline -
                                                                                   std::chrono::steady_clock::now()));
    // A reply still coming in at the deadline is late, however fast its messages come.
    if (left == std::chrono::nanoseconds::zero() && !reply.received_all()) return body_timeout_status();
    auto item = reply.next_for(left, true);
    if (std::holds_alternative<CallReply::TimedOut>(item)) return body_timeout_status();
    if (auto* bytes = std::get_if<std::string>(&item)) return std::move(*bytes);
    if (auto* status = std::get_if<RpcStatus>(&item)) return std::move(*status);
    return CallReply::End{};
  };
  auto with_head = [&](RpcStatus s) {
    s.metadata.merge(head->metadata);
    return tl::unexpected(std::move(s));
  };
  auto first = next();
  if (auto* status = std::get_if<RpcStatus>(&first)) return with_head(std::move(*status));
  // The stream ended well, so no status of the reply takes the head's fields.
  if (std::holds_alternative<CallReply::End>(first)) {
    return tl::unexpected(RpcStatus(RpcCode::Internal, "Missing response message."));
  }
  auto message = M::decode(std::get<std::string>(first));
  if (!message) return with_head(RpcStatus(RpcCode::Internal, message.error().to_string()));
  for (;;) {
    auto more = next();
    if (auto* status = std::get_if<RpcStatus>(&more)) return tl::unexpected(std::move(*status));
    if (std::holds_alternative<CallReply::End>(more)) break;
    auto dropped = M::decode(std::get<std::string>(more));
    if (!dropped) return tl::unexpected(RpcStatus(RpcCode::Internal, dropped.error().to_string()));
  }
  RpcResponse<M> out{std::move(head->metadata), std::move(*message)};
  if (auto trailers = reply.trailers()) out.metadata.merge(*trailers);
  return out;
}

// Decodes the messages of a reply stream; after the first status it only reports the end.
template <typename M>
class TypedReplyStream {
 public:
  struct End {};
  struct TimedOut {};
  using Item = std::variant<M, RpcStatus, End>;

  explicit TypedReplyStream(std::shared_ptr<CallReply> reply) : reply_(std::move(reply)) {}

  Item next() { return convert(reply_->next()); }
  // TimedOut when nothing came within `timeout` (see CallReply::next_for).
  std::variant<M, RpcStatus, End, TimedOut> next_for(std::chrono::nanoseconds timeout, bool item_first) {
    if (done_) return End{};
    auto raw = reply_->next_for(timeout, item_first);
    if (std::holds_alternative<CallReply::TimedOut>(raw)) return TimedOut{};
    Item item = std::holds_alternative<std::string>(raw) ? convert(std::get<std::string>(std::move(raw)))
                : std::holds_alternative<RpcStatus>(raw) ? convert(std::get<RpcStatus>(std::move(raw)))
                                                         : convert(CallReply::End{});
    if (auto* m = std::get_if<M>(&item)) return std::move(*m);
    if (auto* s = std::get_if<RpcStatus>(&item)) return std::move(*s);
    return End{};
  }

 private:
  Item convert(CallReply::Item raw) {
    if (done_) return End{};
    if (auto* bytes = std::get_if<std::string>(&raw)) {
      auto m = M::decode(*bytes);
      if (m) return std::move(*m);
      done_ = true;
      return RpcStatus(RpcCode::Internal, m.error().to_string());
    }
    done_ = true;
    if (auto* status = std::get_if<RpcStatus>(&raw)) return std::move(*status);
    return End{};
  }

  std::shared_ptr<CallReply> reply_;
  bool done_ = false;
};

}  // namespace korvel::grpc
