#include "support/grpc/call_reply.hpp"

#include <fmt/format.h>

namespace korvel::grpc {
namespace {

// A value the HTTP layer could show as text: visible ASCII and tabs.
bool is_visible_text(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

}  // namespace

void CallReply::on_head(int http_status, Metadata headers) {
  {
    std::lock_guard lock(mu_);
    if (head_ || closed_) return;
    head_ = ReplyHead{http_status, std::move(headers)};
    const Metadata& h = head_->metadata;
    if (const std::string* encoding = h.get("grpc-encoding");
        encoding != nullptr && is_visible_text(*encoding) && *encoding != "identity") {
      RpcStatus s(RpcCode::Unimplemented, fmt::format("Content is compressed with `{}` which isn't supported", *encoding));
      s.metadata.insert("grpc-accept-encoding", "identity");
      head_failure_ = std::move(s);
      finished_ = true;
    } else if (auto status = status_from_header_block(h)) {
      // Zero gives an empty stream, whatever the body holds.
      if (status->code != RpcCode::Ok) head_failure_ = std::move(*status);
      finished_ = true;
    } else {
      deframer_.emplace(http_status, max_message_);
    }
  }
  cv_.notify_all();
}

void CallReply::on_data(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (finished_ || !deframer_) return;
    deframer_->feed(bytes);
    drain_deframer();
  }
  cv_.notify_all();
}

void CallReply::drain_deframer() {
  while (!finished_) {
    auto next = deframer_->next();
    if (!next) return;
    if (!*next) {
      push_status(std::move(*next).error());
      return;
    }
    items_.emplace_back(std::move(**next));
  }
}

void CallReply::on_trailers(Metadata trailers) {
  std::lock_guard lock(mu_);
  if (!trailers_) trailers_ = std::move(trailers);
}

void CallReply::on_close(std::optional<RpcStatus> failure) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!head_) {
      head_failure_ = failure ? std::move(*failure) : RpcStatus(RpcCode::Internal, "Missing response head.");
      finished_ = true;
    } else if (!finished_) {
      if (failure) {
        push_status(std::move(*failure));
      } else if (auto end = status_at_end_of_body(deframer_ && deframer_->has_partial(), trailers_,
                                                  head_->http_status)) {
        push_status(std::move(*end));
      }
      finished_ = true;
    }
  }
  cv_.notify_all();
}

void CallReply::push_status(RpcStatus status) {
  items_.emplace_back(std::move(status));
  finished_ = true;
}

tl::expected<ReplyHead, RpcStatus> CallReply::wait_head() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return head_.has_value() || head_failure_.has_value(); });
  if (head_failure_) return tl::unexpected(*head_failure_);
  return *head_;
}

CallReply::Item CallReply::pop() {
  if (items_.empty()) return End{};
  auto front = std::move(items_.front());
  items_.pop_front();
  if (auto* bytes = std::get_if<std::string>(&front)) return std::move(*bytes);
  return std::get<RpcStatus>(std::move(front));
}

CallReply::Item CallReply::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return item_ready(); });
  return pop();
}

std::variant<std::string, RpcStatus, CallReply::End, CallReply::TimedOut> CallReply::next_for(
    std::chrono::nanoseconds timeout, bool item_first) {
  std::unique_lock lock(mu_);
  const bool ready_at_once = item_ready();
  if (!ready_at_once) {
    const bool arrived = cv_.wait_for(lock, timeout, [&] { return item_ready(); });
    if (!arrived) return TimedOut{};
  } else if (timeout <= std::chrono::nanoseconds::zero() && !item_first) {
    // Both are ready at once: the one polled first wins.
    return TimedOut{};
  }
  auto item = pop();
  if (auto* bytes = std::get_if<std::string>(&item)) return std::move(*bytes);
  if (auto* status = std::get_if<RpcStatus>(&item)) return std::move(*status);
  return End{};
}

std::optional<Metadata> CallReply::trailers() const {
  std::lock_guard lock(mu_);
  return trailers_;
}

RpcStatus body_timeout_status() {
  RpcStatus status(RpcCode::Cancelled, "Timeout expired");
  status.cause = Error("Timeout expired");
  return status;
}

}  // namespace korvel::grpc
