#include "support/http/reply_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <boost/beast/http/basic_parser.hpp>
#include <fmt/format.h>

#include "support/error/errno_text.hpp"

namespace korvel::http {
namespace {

namespace beast_http = boost::beast::http;
using beast_error = boost::system::error_code;

constexpr const char* kHeadContext = "error reading response head";
constexpr const char* kBodyContext = "error reading response body";

bool is_interim(std::uint16_t status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace

Failure call_failure(Failure::Kind kind, std::string context, Error cause, bool timed_out, bool canceled) {
  Failure f;
  f.kind = kind;
  f.timed_out = timed_out;
  f.canceled = canceled;
  f.error = Error(std::move(context), std::move(cause));
  return f;
}

// One message as it arrives: status, header lines in arrival order (Beast's own field container
// groups duplicates), and a body that stops at the caller's limit.
class ReplyReader::Parser final : public beast_http::basic_parser<false> {
 public:
  Parser(size_t head_budget, size_t max_body, bool head_request) {
    header_limit(static_cast<std::uint32_t>(head_budget));
    body_limit(max_body);
    // Not eager until the head is done: a put that reads the head stops at its end, so the head's
    // size is known apart from what follows.
    eager(false);
    if (head_request) skip(true);
  }

  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       beast_error& ec) override {
    ec = beast_http::error::bad_method;  // never called for a response parser
  }
  void on_response_impl(int code, boost::beast::string_view, int, beast_error&) override {
    status = static_cast<std::uint16_t>(code);
  }
  void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                     beast_error&) override {
    headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(beast_error&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast_error&) override {
    // Within the body limit already; reserving spares the copies of growing.
    if (length) body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(boost::beast::string_view bytes, beast_error&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, beast_error&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes, beast_error&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(beast_error&) override {}
};

ReplyReader::ReplyReader(std::string send_context, std::size_t max_body_bytes, bool head_request)
    : send_context_(std::move(send_context)), max_body_bytes_(max_body_bytes), head_request_(head_request) {
  start_message();
}

ReplyReader::~ReplyReader() = default;

void ReplyReader::start_message() {
  parser_ = std::make_unique<Parser>(kMaxReplyHead - framing_, max_body_bytes_, head_request_);
}

bool ReplyReader::final_head_done() const { return parser_ != nullptr && parser_->is_header_done(); }

void ReplyReader::take_reply() {
  Response reply;
  reply.status = parser_->status;
  reply.headers = std::move(parser_->headers);
  reply.body = std::move(parser_->body);
  outcome_ = std::move(reply);
  buffer_.clear();  // what follows the reply is not read
}

void ReplyReader::fail(Failure::Kind kind, std::string context, Error cause, bool timed_out, bool canceled) {
  outcome_ = tl::unexpected(call_failure(kind, std::move(context), std::move(cause), timed_out, canceled));
  buffer_.clear();
}

void ReplyReader::fail_over_budget(bool in_head) {
  if (in_head) {
    fail(Failure::Kind::kBody, kHeadContext,
         Error(fmt::format("the reply head is larger than {} bytes", kMaxReplyHead)));
    return;
  }
  fail(Failure::Kind::kBody, kBodyContext,
       Error(fmt::format("a chunk line or the trailers of the reply are larger than {} bytes", kMaxReplyHead)));
}

// Parses from `bytes` as far as they go, message after message, and returns how many were used.
// What is left (when nothing is finished) is an unfinished head, chunk line or trailer block.
size_t ReplyReader::parse(std::string_view bytes) {
  size_t used = 0;
  while (!outcome_ && used < bytes.size()) {
    beast_error ec;
    const bool in_head = !parser_->is_header_done();
    const size_t body_before = parser_->body.size();
    const size_t n = parser_->put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    const size_t body_gained = parser_->body.size() - body_before;
    if (!in_head && body_gained > 0) {
      // Each chunk line and the trailer block stand against the limit alone: a body of many small
      // chunks is bounded by the body limit, not by its framing.
      framing_ = 0;
    } else {
      framing_ += n - body_gained;
    }
    const bool final_head_ended = in_head && parser_->is_header_done() && !is_interim(parser_->status);
    if (in_head && parser_->is_header_done()) parser_->eager(true);
    // The head had its budget; the body's framing starts afresh (an oversized head fails below).
    if (final_head_ended && framing_ <= kMaxReplyHead) framing_ = 0;
    if (ec == beast_http::error::header_limit) {
      fail_over_budget(true);
    } else if (ec == beast_http::error::body_limit) {
      fail(Failure::Kind::kBody, kBodyContext,
           Error(fmt::format("the body is larger than the limit of {} bytes", max_body_bytes_)));
    } else if (ec && ec != beast_http::error::need_more) {
      if (final_head_done()) {
        fail(Failure::Kind::kBody, kBodyContext, Error("invalid body: " + ec.message()));
      } else {
        fail(Failure::Kind::kSend, send_context_, Error("invalid reply head: " + ec.message()));
      }
    } else if (framing_ > kMaxReplyHead) {
      fail_over_budget(in_head);
    } else if (parser_->is_done()) {
      if (is_interim(parser_->status)) {
        start_message();  // 100 Continue, 102 Processing, ... precede the reply
        continue;
      }
      take_reply();
    } else if (ec == beast_http::error::need_more || n == 0) {
      break;
    }
  }
  return used;
}

void ReplyReader::keep(std::string_view rest) {
  if (framing_ + rest.size() > kMaxReplyHead) {
    fail_over_budget(!final_head_done());
    return;
  }
  buffer_.assign(rest.data(), rest.size());
}

bool ReplyReader::feed(std::string_view bytes) {
  if (outcome_) return true;
  try {
    while (!outcome_ && !bytes.empty()) {
      if (buffer_.empty()) {
        bytes.remove_prefix(parse(bytes));
        if (!outcome_ && !bytes.empty()) keep(bytes);
        break;
      }
      // A head must be parsed from one piece of memory: top the unfinished piece up, as far as
      // the budget lets it grow, and parse it again.
      const size_t room = kMaxReplyHead - framing_ - buffer_.size();
      if (room == 0) {
        fail_over_budget(!final_head_done());
        break;
      }
      const size_t take = std::min(room, bytes.size());
      buffer_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      buffer_.erase(0, parse(buffer_));
    }
  } catch (...) {
    // Beast reports every fault of the bytes through error codes; what throws is an allocation in
    // our hooks or buffer. Memory goes first, so the failure itself can be made.
    const bool in_body = final_head_done();
    parser_.reset();
    std::string().swap(buffer_);
    fail(Failure::Kind::kBody, in_body ? kBodyContext : kHeadContext, Error(kOutOfMemoryText));
  }
  return outcome_.has_value();
}

void ReplyReader::end_of_stream() {
  if (outcome_) return;
  // Beast's end-of-stream call needs a message begun; none begun is a reply that never came.
  if (parser_->got_some()) {
    beast_error ec;
    parser_->put_eof(ec);
    if (!ec && parser_->is_done()) {
      take_reply();
      return;
    }
    if (parser_->is_header_done()) {
      fail(Failure::Kind::kBody, kBodyContext, Error("connection closed before the body was complete"));
      return;
    }
  }
  fail(Failure::Kind::kSend, send_context_, Error("connection closed before the reply head arrived"));
}

void ReplyReader::fail_reading(const Error& cause, bool timed_out, bool canceled) {
  if (outcome_) return;
  if (final_head_done()) {
    fail(Failure::Kind::kBody, kBodyContext, cause, timed_out, canceled);
  } else if (cause.message() == errno_text(ECONNRESET)) {
    fail(Failure::Kind::kSend, send_context_, Error("connection closed before the reply head arrived", cause));
  } else {
    fail(Failure::Kind::kSend, send_context_, cause, timed_out, canceled);
  }
}

void ReplyReader::timed_out() { fail_reading(Error(kTimedOutText), true, false); }
void ReplyReader::canceled() { fail_reading(Error(kCanceledText), false, true); }
void ReplyReader::read_failed(const Error& cause) { fail_reading(Error(cause.chain_text()), false, false); }

Outcome ReplyReader::take() { return std::move(*outcome_); }

bool ReplyReader::in_time(net::Deadline deadline, const net::Cancellation& cancel) {
  if (cancel.requested()) {
    canceled();
  } else if (std::chrono::steady_clock::now() >= deadline) {
    timed_out();
  }
  return !finished();
}

Outcome read_reply(net::Stream& stream, ReplyReader& reader, net::Deadline deadline, const net::Cancellation& cancel) {
  char chunk[kReplyReadChunk];
  while (reader.in_time(deadline, cancel)) {
    auto got = net::stream_read(stream, chunk, sizeof chunk, deadline, &cancel);
    if (!reader.in_time(deadline, cancel)) break;
    if (!got) {
      reader.read_failed(got.error());
    } else if (*got == 0) {
      reader.end_of_stream();
    } else {
      reader.feed(std::string_view(chunk, *got));
    }
  }
  return reader.take();
}

}  // namespace korvel::http
