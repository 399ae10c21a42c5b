/*
 * Turns the events of one HTTP/2 reply into gRPC messages for a reader that waits. on_head decides
 * whether there is a body to split, on_data feeds the deframer, and drain_deframer moves whole
 * messages into a fixed ring until it is full; taking an item frees a slot and drains again. The
 * state is shared between transport and reader under mu_, which is released before calling back
 * into the transport. Bytes are owed back once their message is taken or once it is clear that
 * they will not be read.
 */
#include "support/grpc/call_reply.hpp"

#include <utility>

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace korvel::grpc {
namespace {

// Taken bytes go back in batches, so a stream of small messages does not wake the transport for
// each; a reader about to wait gives back everything.
constexpr std::size_t kGiveBackBatch = 64 * 1024;

}  // namespace

void CallReply::set_flow_control(std::function<void(std::size_t)> give_back) {
  std::size_t owed = 0;
  {
    std::lock_guard lock(mu_);
    // The first non-empty callback stays; give_back calls it without the lock, so it must not
    // change afterwards.
    if (has_flow_control_ || !give_back) return;
    give_back_ = std::move(give_back);
    has_flow_control_ = true;
    // Must follow the flag above, since take_owed yields nothing while it is false.
    owed = take_owed(true);
  }
  this->give_back(owed);
}

void CallReply::set_transport_wait(TransportWait wait) {
  std::lock_guard lock(mu_);
  if (!transport_wait_) transport_wait_ = std::move(wait);
}

// Called with the lock held and returns with it held; `ready` also runs under it. Returns false
// only when the deadline passed and `ready` still does not hold.
bool CallReply::wait_until(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (ready()) return true;
  if (transport_wait_) {
    // Driving the connection can deliver events to this reply, and those handlers lock mu_
    // themselves.
    lock.unlock();
    transport_wait_(
        [&] {
          std::lock_guard relock(mu_);
          return ready();
        },
        deadline);
    lock.lock();
    if (ready()) return true;
  }
  if (!deadline) {
    cv_.wait(lock, ready);
    return true;
  }
  return cv_.wait_until(lock, *deadline, ready);
}

// Needs mu_ held. The count is zeroed here, so the caller must pass the result to give_back after
// unlocking or the bytes are lost to the peer. Without `all`, 65535 owed bytes yield 0 and 65536
// yield everything.
std::size_t CallReply::take_owed(bool all) {
  if (!has_flow_control_ || owed_ == 0 || (!all && owed_ < kGiveBackBatch)) return 0;
  return std::exchange(owed_, 0);
}

void CallReply::give_back(std::size_t bytes) {
  if (bytes > 0) give_back_(bytes);
}

void CallReply::on_head(int http_status, Metadata headers) {
  {
    std::lock_guard lock(mu_);
    if (head_ || closed_) return;
    head_ = ReplyHead{http_status, std::move(headers)};
    const Metadata& h = head_->metadata;
    // Checked before the status, so an unsupported encoding wins even over a head that carries
    // one.
    if (const std::string* encoding = h.get("grpc-encoding"); encoding != nullptr && *encoding != "identity") {
      RpcStatus s(RpcCode::Unimplemented,
                  fmt::format("Content is compressed with `{}` which isn't supported",
                              text::utf8_lossy_maximal_subpart(*encoding)));
      s.metadata.insert("grpc-accept-encoding", "identity");
      head_failure_ = std::move(s);
      finished_ = true;
    } else if (auto status = status_from_header_block(h)) {
      // Zero gives an empty stream, whatever the body holds.
      if (status->code != RpcCode::Ok) head_failure_ = std::move(*status);
      finished_ = true;
    } else {
      // Exists only while a body is to be split; on_data discards bytes when it is absent.
      deframer_.emplace(http_status, max_message_);
    }
  }
  cv_.notify_all();
}

void CallReply::on_data(std::string_view bytes) {
  std::size_t owed = 0;
  {
    std::lock_guard lock(mu_);
    if (finished_ || !deframer_) {
      // Nobody will read these: they go back at once.
      owed_ += bytes.size();
      owed = take_owed(true);
    } else {
      deframer_->feed(bytes);
      unsplit_ += bytes.size();
      drain_deframer();
    }
  }
  cv_.notify_all();
  give_back(owed);
}

void CallReply::drain_deframer() {
  // A full ring leaves bytes in the deframer, not yet owed, which holds the sender back. The check
  // also guarantees a free slot for the status that end_body may push.
  while (!finished_ && held_count_ < kHeldMessages) {
    auto next = deframer_->next();
    if (!next) {
      if (closed_) end_body();
      return;
    }
    if (!*next) {
      push_status(std::move(*next).error());
      return;
    }
    // A gRPC frame has 5 bytes before the message, a flag and a four-byte length, so a 10-byte
    // message accounts for 15. The min keeps the unsigned count from wrapping.
    const std::size_t wire = 5 + (*next)->size();
    unsplit_ -= std::min(unsplit_, wire);
    push(std::move(**next), wire);
  }
}

void CallReply::end_body() {
  // A failed close outranks any trailers that came before it.
  if (close_failure_) {
    push_status(std::move(*close_failure_));
  } else if (auto end = status_at_end_of_body(deframer_->has_partial(), trailers_, head_->http_status)) {
    push_status(std::move(*end));
  } else {
    finish_stream();
  }
}

void CallReply::on_trailers(Metadata trailers) {
  std::lock_guard lock(mu_);
  // Only stored: they are judged when the body ends, so no reader is woken here.
  if (!trailers_) trailers_ = std::move(trailers);
}

void CallReply::on_close(std::optional<RpcStatus> failure) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!head_) {
      // Without a head, wait_head has only this failure to report.
      head_failure_ = failure ? std::move(*failure) : RpcStatus(RpcCode::Internal, "Missing response head.");
      finished_ = true;
    } else if (!finished_) {
      // Whole messages still unsplit come first; the end is decided once they are taken.
      close_failure_ = std::move(failure);
      drain_deframer();
    }
  }
  cv_.notify_all();
}

void CallReply::push(std::variant<std::string, RpcStatus> item, std::size_t wire_bytes) {
  // Wraps around the ring: with 4 slots, the first at 3 and 2 held, the next goes to (3 + 2) % 4 =
  // 1.
  Held& slot = held_[(held_first_ + held_count_) % kHeldMessages];
  slot.item = std::move(item);
  slot.wire_bytes = wire_bytes;
  ++held_count_;
}

void CallReply::push_status(RpcStatus status) {
  // A status used no window of its own; a bad frame's bytes are still in unsplit_ and become owed
  // in finish_stream.
  push(std::move(status), 0);
  finish_stream();
}

void CallReply::finish_stream() {
  finished_ = true;
  // What the deframer still holds will never be read.
  owed_ += std::exchange(unsplit_, 0);
  deframer_.reset();
}

tl::expected<ReplyHead, RpcStatus> CallReply::wait_head() {
  std::unique_lock lock(mu_);
  wait_until(lock, [&] { return head_.has_value() || head_failure_.has_value(); }, std::nullopt);
  // Checked first because head_ is also set when the head itself carried the failure. Both are
  // copied, so the call can be repeated.
  if (head_failure_) return tl::unexpected(*head_failure_);
  return *head_;
}

CallReply::Item CallReply::pop() {
  if (held_count_ == 0) return End{};
  Held& slot = held_[held_first_];
  auto front = std::move(slot.item);
  slot.item = std::string();
  // Owed only now that the reader takes the message, which ties the sender's pace to the reader's.
  owed_ += slot.wire_bytes;
  held_first_ = (held_first_ + 1) % kHeldMessages;
  --held_count_;
  // The freed slot lets out the next message or, after the close, the end of the body.
  if (deframer_) drain_deframer();
  if (auto* bytes = std::get_if<std::string>(&front)) return std::move(*bytes);
  return std::get<RpcStatus>(std::move(front));
}

CallReply::Item CallReply::next() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (item_ready()) {
      auto item = pop();
      const std::size_t owed = take_owed(drained());
      lock.unlock();
      give_back(owed);
      return item;
    }
    // Before waiting, the peer learns of everything taken: it may be waiting for window.
    if (const std::size_t owed = take_owed(true); owed > 0) {
      lock.unlock();
      give_back(owed);
      lock.lock();
      // Events may have come in while the lock was released, so look again before waiting.
      continue;
    }
    wait_until(lock, [&] { return item_ready(); }, std::nullopt);
  }
}

std::variant<std::string, RpcStatus, CallReply::End, CallReply::TimedOut> CallReply::next_for(
    std::chrono::nanoseconds timeout, bool item_first) {
  std::unique_lock lock(mu_);
  if (!item_ready()) {
    if (const std::size_t owed = take_owed(true); owed > 0) {
      lock.unlock();
      give_back(owed);
      lock.lock();
    }
  }
  // Looked up again because the lock may have been released above. An item that arrives during the
  // wait below is returned without the tie rule.
  const bool ready_at_once = item_ready();
  if (!ready_at_once) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    // A zero or negative timeout makes the deadline now; one too long for the clock is capped,
    // because now + timeout would overflow.
    const auto deadline = timeout <= std::chrono::nanoseconds::zero() ? now
                          : timeout >= room                            ? std::chrono::steady_clock::time_point::max()
                                                                       : now + timeout;
    if (!wait_until(lock, [&] { return item_ready(); }, deadline)) return TimedOut{};
  } else if (timeout <= std::chrono::nanoseconds::zero() && !item_first) {
    // Both are ready at once: the one polled first wins.
    return TimedOut{};
  }
  auto item = pop();
  const std::size_t owed = take_owed(drained());
  lock.unlock();
  give_back(owed);
  if (auto* bytes = std::get_if<std::string>(&item)) return std::move(*bytes);
  if (auto* status = std::get_if<RpcStatus>(&item)) return std::move(*status);
  return End{};
}

std::optional<Metadata> CallReply::trailers() const {
  std::lock_guard lock(mu_);
  return trailers_;
}

bool CallReply::received_all() const {
  std::lock_guard lock(mu_);
  // Items may still be held for the reader when this turns true.
  return closed_ || finished_;
}

RpcStatus body_timeout_status() {
  // Same code and text as a head time-out gets in status_from_transport_error.
  RpcStatus status(RpcCode::Cancelled, "Timeout expired");
  status.cause = Error("Timeout expired");
  return status;
}

}  // namespace korvel::grpc
