/*
 * Drives an nghttp2 client session from bytes handed in and out, and turns its callbacks into
 * calls on each stream's handler. `submit` stores the raw call pointer as the stream's user data
 * while `active_` owns the call, so a callback can get from a stream id to its call until
 * `close_stream` breaks that link. `receive` and `next_output` run the callbacks, and a failure
 * inside one comes back as their error. Endings go through `finish_call`, whose `finished` flag
 * lets the first reason win. Resets and window updates are only queued, so the caller has to keep
 * draining `next_output`.
 */
#include "support/grpc/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "support/log/log.hpp"

namespace korvel::grpc {
namespace {

constexpr std::string_view kLogTarget = "korvel_grpc::http2";
// Two paced readers that each hold a full 8 MiB stream window use up the 16 MiB connection window,
// and then no other body can arrive until bytes are given back.
constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// What RFC 9113 adds to each field's name and value when it counts a header list.
constexpr std::size_t kFieldOverhead = 32;
// The reset of a stream whose header block is too large: the peer sends more than it was told.
constexpr std::uint32_t kOversizeResetCode = NGHTTP2_ENHANCE_YOUR_CALM;

// The code stays 0 for endings that are not HTTP/2 errors, such as a cancelled call or a late
// head.
TransportError make_error(TransportErrorKind kind, std::string text, std::uint32_t code = 0) {
  return TransportError{kind, code, Error(std::move(text))};
}

}  // namespace

// The nghttp2 callbacks. No exception may unwind through nghttp2: one that a callback meets fails
// the session instead.
struct Http2Session::Callbacks {
  // Passes on the body's result. After an exception it returns the code that makes nghttp2 abort
  // the running receive or send, and `library_error` later puts the reason noted here in place of
  // that code's generic text.
  template <typename F>
  static int guarded(void* user, F&& body) noexcept {
    auto* self = static_cast<Http2Session*>(user);
    try {
      return body(*self);
    } catch (const std::bad_alloc&) {
      note_failure(*self, "out of memory");
    } catch (const std::exception& e) {
      note_failure(*self, e.what());
    } catch (...) {
      note_failure(*self, "unknown exception");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static void note_failure(Http2Session& self, const char* what) noexcept {
    try {
      // The first reason is kept. Building the Error may itself throw, and the caller is noexcept,
      // hence a try block of its own.
      if (!self.callback_failure_) self.callback_failure_ = Error(what);
    } catch (...) {
      // No memory even for the reason: the session fails all the same.
    }
  }

  // Null for a stream that nghttp2 does not know or that `close_stream` has unlinked, so callers
  // test the result.
  static Http2CallState* call_of(nghttp2_session* s, std::int32_t stream_id) {
    return static_cast<Http2CallState*>(nghttp2_session_get_stream_user_data(s, stream_id));
  }

  // Copies the next part of the request body whenever nghttp2 can send DATA. For 40000 bytes and a
  // length of 16384 the calls return 16384, 16384 and 7232, the last one with EOF. An empty body
  // returns 0 with EOF at once. The body is read in place, so it must stay unchanged while the
  // stream is sending.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* call = static_cast<Http2CallState*>(source->ptr);
    const std::string& body = call->request.body;
    std::size_t n = std::min(length, body.size() - call->body_offset);
    std::memcpy(buf, body.data() + call->body_offset, n);
    call->body_offset += n;
    if (call->body_offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&](Http2Session&) {
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      if (Http2CallState* call = call_of(s, frame->hd.stream_id)) {
        // Reset for each block, so a head does not use up any of the trailers' allowance.
        call->block.clear();
        call->block_bytes = 0;
      }
      return 0;
    });
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    return guarded(user, [&](Http2Session& self) {
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      Http2CallState* call = call_of(s, frame->hd.stream_id);
      if (call == nullptr || call->finished) return 0;
      // Counted before anything is kept, so no field past the limit is ever stored.
      call->block_bytes += namelen + valuelen + kFieldOverhead;
      // A sum equal to the limit passes: from 32708, "content-type: application/grpc" adds 12 + 16
      // + 32 = 60 and lands on 32768, while from 32709 it is refused. Pseudo-headers count as
      // well, although they are not stored in the block.
      if (call->block_bytes > kMaxHeaderListBytes) {
        refuse_oversize_block(self, *call);
        // This code fails one stream and lets the connection go on; NGHTTP2_ERR_CALLBACK_FAILURE
        // would end the session.
        return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
      }
      take_header(*call, std::string_view(reinterpret_cast<const char*>(name), namelen),
                  std::string_view(reinterpret_cast<const char*>(value), valuelen));
      return 0;
    });
  }

  static void take_header(Http2CallState& call, std::string_view n, std::string_view v) {
    if (n == ":status") {
      // A later head overwrites the status, so 103 followed by 200 leaves 200, built up as 2, 20,
      // 200.
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');  // nghttp2 checked it is three digits
      call.status = status;
      return;
    }
    if (!n.empty() && n.front() == ':') return;
    call.block.push_back(Header{std::string(n), std::string(v)});
  }

  // Resets the stream; nghttp2 decodes the rest of the block for its table without handing it on.
  static void refuse_oversize_block(Http2Session& self, Http2CallState& call) {
    // Queued before `on_header` returns its error, because nghttp2 would otherwise choose
    // INTERNAL_ERROR for the reset.
    nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, call.stream_id, kOversizeResetCode);
    // Swapping with an empty list also releases the memory, where clearing could keep the capacity
    // as long as the call lives.
    Headers().swap(call.block);
    const char* what = call.head_done ? "trailers are" : "header list is";
    finish_call(call, make_error(TransportErrorKind::Http2,
                                 fmt::format("the reply's {} larger than the limit of {} bytes", what,
                                             kMaxHeaderListBytes),
                                 kOversizeResetCode));
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&](Http2Session& self) {
      note_goaway(self, frame);
      return take_frame(s, frame);
    });
  }

  static void note_goaway(Http2Session& self, const nghttp2_frame* frame) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      // A received reason replaces an earlier one, while `on_frame_send` only fills an empty slot.
      self.failure_ = make_error(
          TransportErrorKind::Http2,
          fmt::format("connection error received: {}", nghttp2_http2_strerror(frame->goaway.error_code)),
          frame->goaway.error_code);
    }
  }

  // nghttp2 reports a HEADERS frame once its CONTINUATION frames are in, so `block` is complete
  // here. The first one with a status outside 100 to 199 is the head; any later one is trailers.
  static int take_frame(nghttp2_session* s, const nghttp2_frame* frame) {
    if (frame->hd.stream_id == 0) return 0;
    Http2CallState* call = call_of(s, frame->hd.stream_id);
    if (call == nullptr) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // `close_stream` uses this to tell a complete reply from a stream closed early with NO_ERROR.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end) call->end_stream_seen = true;
    if (frame->hd.type != NGHTTP2_HEADERS || call->finished) return 0;
    if (!call->head_done) {
      // The head deadline stays armed here, so informational heads do not put off the timeout.
      if (call->status >= 100 && call->status < 200) {  // informational: the real head follows
        call->block.clear();
        return 0;
      }
      call->head_done = true;
      call->head_deadline.reset();
      call->handler->on_head(Http2ResponseHead{call->status, std::move(call->block)});
    } else {
      call->handler->on_trailers(std::move(call->block));
    }
    ++call->events;
    call->block.clear();
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    return guarded(user, [&](Http2Session& self) {
      Http2CallState* call = call_of(s, stream_id);
      if (call == nullptr || call->finished) {
        // Automatic window updates are off, so bytes dropped without this would stay charged to
        // the connection and hold up the other calls.
        nghttp2_session_consume(s, stream_id, len);  // nobody reads it
        return 0;
      }
      // Counted before the handler runs, so that bytes given back from inside `on_data` are
      // already on the books.
      call->unconsumed += len;
      call->handler->on_data(std::string_view(reinterpret_cast<const char*>(data), len));
      ++call->events;
      if (!call->paced) self.give_back(*call, len);
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session* s, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    return guarded(user, [&](Http2Session& self) { return close_stream(s, stream_id, error_code, self); });
  }

  // A close with NO_ERROR after END_STREAM and a head is a success. Anything else is a failure,
  // including NO_ERROR before END_STREAM. Outside the missing-head case, a connection error noted
  // in `failure_` supplies the text and code in place of the stream's own.
  static int close_stream(nghttp2_session* s, std::int32_t stream_id, std::uint32_t error_code, Http2Session& self) {
    Http2CallState* call = call_of(s, stream_id);
    if (call == nullptr) return 0;
    // What the reader still holds no longer counts against the connection's window.
    if (call->unconsumed > 0) nghttp2_session_consume_connection(s, call->unconsumed);
    // Zeroed so that a reader giving bytes back after the close does not credit them twice.
    call->unconsumed = 0;
    if (!call->finished) {
      if (error_code == NGHTTP2_NO_ERROR && call->end_stream_seen && call->head_done) {
        finish_call(*call, /*failure=*/std::nullopt);
      } else if (error_code == NGHTTP2_NO_ERROR && call->end_stream_seen) {
        finish_call(*call, make_error(TransportErrorKind::Http2, "stream ended without a response head",
                                      NGHTTP2_PROTOCOL_ERROR));
      } else {
        std::string text = self.failure_ ? self.failure_->error.message()
                                         : fmt::format("stream error received: {}", nghttp2_http2_strerror(error_code));
        finish_call(*call, make_error(TransportErrorKind::Http2, std::move(text),
                                      self.failure_ ? self.failure_->http2_code : error_code));
      }
    }
    // Unlinked before the erase, which may free the call; it must not be touched after that.
    nghttp2_session_set_stream_user_data(s, stream_id, nullptr);
    self.active_.erase(call);
    return 0;
  }

  // A connection error that this side found in what the peer sent: the reason names it.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&](Http2Session& self) {
      if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
      if (self.failure_) return 0;
      const std::uint32_t code = frame->goaway.error_code;
      std::string text = fmt::format("connection error sent: {}", nghttp2_http2_strerror(code));
      std::string_view detail(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
      // Debug text carried in the GOAWAY becomes the cause beneath the main message.
      Error error = detail.empty() ? Error(std::move(text)) : Error(std::move(text), Error(std::string(detail)));
      self.failure_ = TransportError{TransportErrorKind::Http2, code, std::move(error)};
      return 0;
    });
  }
};

Http2Session::Http2Session(std::string authority, std::string scheme)
    : authority_(std::move(authority)), scheme_(std::move(scheme)) {}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

Result<std::unique_ptr<Http2Session>> Http2Session::create(std::string authority, std::string scheme) {
  // nghttp2 keeps this object's address as the callbacks' user pointer, so it lives on the heap
  // and only the owning pointer moves.
  std::unique_ptr<Http2Session> self(new Http2Session(std::move(authority), std::move(scheme)));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return fail("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return fail("out of memory");
  }
  // Window updates follow what readers take, not what arrives.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rc = nghttp2_session_client_new2(&self->session_, cbs, self.get(), option);
  // The session has its own copy of callbacks and options, so both are freed before `rc` is looked
  // at, on success and failure alike.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) return fail(fmt::format("could not create the HTTP/2 session: {}", nghttp2_strerror(rc)));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
  };
  rc = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // INITIAL_WINDOW_SIZE covers streams only. The connection starts at 65535 bytes and needs an
  // update of 16711681 to reach 16 MiB.
  if (rc == 0) rc = nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rc != 0) return fail(fmt::format("could not start the HTTP/2 session: {}", nghttp2_strerror(rc)));
  return self;
}

void finish_call(Http2CallState& call, std::optional<TransportError> failure) {
  if (call.finished) return;
  // Set before `on_close` runs, so a handler that cancels the call from there returns at once and
  // does not end it twice.
  call.finished = true;
  call.head_deadline.reset();
  // `call.handler` is empty from here on, which is why the callbacks test `finished` before they
  // use it.
  auto handler = std::move(call.handler);
  try {
    if (handler) handler->on_close(std::move(failure));
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "a call's end could not be handed on: {}", e.what());
  }
  ++call.events;
}

std::string Http2Session::library_error(std::string_view step, long code) const {
  if (code == NGHTTP2_ERR_CALLBACK_FAILURE && callback_failure_) {
    return fmt::format("the reply could not be handled: {}", callback_failure_->message());
  }
  return fmt::format("{}: {}", step, nghttp2_strerror(static_cast<int>(code)));
}

void Http2Session::submit(std::shared_ptr<Http2CallState> call) {
  std::vector<nghttp2_nv> nva;
  const Http2Request& r = call->request;
  // The entries only point into the request and the session's strings; nghttp2 copies them during
  // the submit, since no NO_COPY flag is set.
  auto add = [&nva](std::string_view n, std::string_view v) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  };
  // HTTP/2 requires the pseudo-headers to come before the regular fields.
  add(":method", r.method);
  add(":scheme", scheme_);
  add(":authority", authority_);
  add(":path", r.path);
  for (const Header& h : r.headers) add(h.name, h.value);
  nghttp2_data_provider provider{};
  provider.source.ptr = call.get();
  provider.read_callback = &Callbacks::read_body;
  // Without a provider the HEADERS frame itself carries END_STREAM. A POST or PUT with an empty
  // body still gets one and ends with an empty DATA frame.
  bool has_body = !r.body.empty() || r.method == "POST" || r.method == "PUT";
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr,
                                           call.get());
  // On this path the call does not enter `active_`, and its `on_close` has run before `submit`
  // returns.
  if (id < 0) {
    finish_call(*call, make_error(TransportErrorKind::Request,
                             fmt::format("could not submit the request: {}", nghttp2_strerror(id))));
    return;
  }
  call->stream_id = id;
  call->paced = call->handler->paces_reads();
  // `active_` now keeps the call alive for the raw pointers held by nghttp2.
  active_.emplace(call.get(), std::move(call));
}

void Http2Session::cancel(Http2CallState& call) {
  if (call.finished) return;
  // The id is -1 until a submit has succeeded. The reset is only queued, and the call stays in
  // `active_` until its stream closes.
  if (call.stream_id > 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
  finish_call(call, make_error(TransportErrorKind::Cancelled, "the call was cancelled"));
}

void Http2Session::give_back(Http2CallState& call, std::size_t bytes) {
  // With 3000 bytes outstanding, giving back 4096 credits 3000. After the stream's close the count
  // is 0 and nothing is credited.
  bytes = std::min(bytes, call.unconsumed);
  if (bytes == 0) return;
  call.unconsumed -= bytes;
  nghttp2_session_consume(session_, call.stream_id, bytes);
}

std::optional<std::chrono::nanoseconds> Http2Session::run_timers(runtime::Clock::MonoTime now) {
  std::optional<std::chrono::nanoseconds> next;
  // `finish_call` does not touch `active_`, so the loop can end calls as it goes. With `now` at 6
  // s and deadlines at 5 s and 9 s, the first call ends and 3 s is returned.
  for (auto& [key, call] : active_) {
    if (call->finished || !call->head_deadline) continue;
    if (now >= *call->head_deadline) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
      finish_call(*call, make_error(TransportErrorKind::HeadTimeout, "Timeout expired"));
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*call->head_deadline - now);
    if (!next || left < *next) next = left;
  }
  return next;
}

Result<void> Http2Session::receive(std::string_view bytes) {
  // None of the callbacks pauses nghttp2, so a result that is not negative means all the bytes
  // were taken.
  ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) return fail(library_error("HTTP/2 protocol error", used));
  return {};
}

Result<std::string_view> Http2Session::next_output() {
  const std::uint8_t* data = nullptr;
  // One call may return only part of what is pending, so callers repeat it until the view is
  // empty.
  ssize_t n = nghttp2_session_mem_send(session_, &data);
  if (n < 0) return fail(library_error("HTTP/2 send failed", n));
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
}

bool Http2Session::wants_write() const { return nghttp2_session_want_write(session_) != 0; }

bool Http2Session::done() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void Http2Session::end_calls(const TransportError& end) {
  // Taken out first, so a handler that submits from `on_close` changes the emptied map and not the
  // one being walked. Calls that finished earlier but still await their stream's close are skipped
  // by `finish_call`.
  auto calls = std::move(active_);
  active_.clear();
  for (auto& [key, call] : calls) finish_call(*call, end);
}

}  // namespace korvel::grpc
