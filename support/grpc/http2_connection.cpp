#include "support/grpc/http2_connection.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "support/error/errno_text.hpp"
#include "support/log/log.hpp"

namespace korvel::grpc {
namespace {

constexpr std::string_view kLogTarget = "korvel_grpc::http2";
constexpr int32_t kStreamWindow = 8 * 1024 * 1024;
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr size_t kMaxPendingOutput = 256 * 1024;

bool is_token_char(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

TransportError make_error(TransportErrorKind kind, std::string text, std::uint32_t code = 0) {
  return TransportError{kind, code, Error(std::move(text))};
}

}  // namespace

Result<void> check_header_field(const Header& field) {
  if (field.name.empty()) return fail("empty header name");
  for (unsigned char c : field.name) {
    if (!is_token_char(c)) return fail(fmt::format("invalid header name: {:?}", field.name.substr(0, 64)));
  }
  for (unsigned char c : field.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(fmt::format("invalid header value for {}", field.name));
  }
  return {};
}

struct CallState {
  Http2Request request;
  std::shared_ptr<Http2StreamHandler> handler;
  size_t body_offset = 0;
  int32_t stream_id = -1;
  std::optional<runtime::Clock::MonoTime> head_deadline;
  bool paced = false;          // the reader gives body bytes back itself
  std::size_t unconsumed = 0;  // body bytes received and not yet given back to flow control
  bool head_done = false;
  bool end_stream_seen = false;
  bool finished = false;  // on_close was called
  int status = 0;
  Headers block;          // the header block being received
};

struct Http2Connection::Impl : std::enable_shared_from_this<Http2Connection::Impl> {
  SecureStream stream;
  Http2ConnectionOptions options;
  nghttp2_session* session = nullptr;
  Fd wake;
  std::thread thread;

  mutable std::mutex mu;
  std::deque<std::shared_ptr<CallState>> submissions;  // guarded by mu
  std::vector<std::shared_ptr<CallState>> cancels;     // guarded by mu
  std::vector<std::pair<std::shared_ptr<CallState>, std::size_t>> consumed;  // guarded by mu
  bool stop = false;                                   // guarded by mu
  std::optional<TransportError> ended;                 // guarded by mu

  // Owned by the I/O thread.
  std::map<const CallState*, std::shared_ptr<CallState>> active;
  std::string plain_out;
  std::string cipher_out;
  std::optional<TransportError> session_failure;
  std::optional<Error> callback_failure;  // why a callback failed the session

  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  void notify() {
    uint64_t one = 1;
    ssize_t n = ::write(wake.get(), &one, sizeof one);
    (void)n;
  }

  void finish(CallState& call, std::optional<TransportError> failure) {
    if (call.finished) return;
    call.finished = true;
    call.head_deadline.reset();
    auto handler = std::move(call.handler);
    try {
      if (handler) handler->on_close(std::move(failure));
    } catch (const std::exception& e) {
      log::debug(kLogTarget, "a call's end could not be handed on: {}", e.what());
    }
  }

  // Gives up to `bytes` of a call's body back to flow control; the peer may send that much more.
  void give_back(CallState& call, std::size_t bytes) {
    bytes = std::min(bytes, call.unconsumed);
    if (bytes == 0) return;
    call.unconsumed -= bytes;
    nghttp2_session_consume(session, call.stream_id, bytes);
  }

  // --- nghttp2 callbacks: they only move bytes and state ---

  // No exception may unwind through nghttp2: one that a callback meets fails the session instead.
  template <typename F>
  static int guarded(void* user, F&& body) noexcept {
    auto* self = static_cast<Impl*>(user);
    try {
      return body();
    } catch (const std::bad_alloc&) {
      self->note_callback_failure("out of memory");
    } catch (const std::exception& e) {
      self->note_callback_failure(e.what());
    } catch (...) {
      self->note_callback_failure("unknown exception");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  void note_callback_failure(const char* what) noexcept {
    try {
      if (!callback_failure) callback_failure = Error(what);
    } catch (...) {
      // No memory even for the reason: the session fails all the same.
    }
  }

  // The text of a failed nghttp2 step, with the callback's reason when a callback failed it.
  std::string library_error(std::string_view step, ssize_t code) const {
    if (code == NGHTTP2_ERR_CALLBACK_FAILURE && callback_failure) {
      return fmt::format("the reply could not be handled: {}", callback_failure->message());
    }
    return fmt::format("{}: {}", step, nghttp2_strerror(static_cast<int>(code)));
  }

  static CallState* call_of(nghttp2_session* s, int32_t stream_id) {
    return static_cast<CallState*>(nghttp2_session_get_stream_user_data(s, stream_id));
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* call = static_cast<CallState*>(source->ptr);
    const std::string& body = call->request.body;
    size_t n = std::min(length, body.size() - call->body_offset);
    std::memcpy(buf, body.data() + call->body_offset, n);
    call->body_offset += n;
    if (call->body_offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] {
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      if (CallState* call = call_of(s, frame->hd.stream_id)) call->block.clear();
      return 0;
    });
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user) {
    return guarded(user, [&] { return take_header(s, frame, name, namelen, value, valuelen, flags); });
  }

  static int take_header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    CallState* call = call_of(s, frame->hd.stream_id);
    if (call == nullptr || call->finished) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');  // nghttp2 checked it is three digits
      call->status = status;
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    call->block.push_back(Header{std::string(n), std::string(v)});
    return 0;
  }

  static int take_frame(nghttp2_session* s, const nghttp2_frame* frame) {
    if (frame->hd.stream_id == 0) return 0;
    CallState* call = call_of(s, frame->hd.stream_id);
    if (call == nullptr) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end) call->end_stream_seen = true;
    if (frame->hd.type != NGHTTP2_HEADERS || call->finished) return 0;
    if (!call->head_done) {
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
    call->block.clear();
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    return guarded(user, [&] {
      auto* self = static_cast<Impl*>(user);
      CallState* call = call_of(s, stream_id);
      if (call == nullptr || call->finished) {
        nghttp2_session_consume(s, stream_id, len);  // nobody reads it
        return 0;
      }
      call->unconsumed += len;
      call->handler->on_data(std::string_view(reinterpret_cast<const char*>(data), len));
      if (!call->paced) self->give_back(*call, len);
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session* s, int32_t stream_id, uint32_t error_code, void* user) {
    return guarded(user, [&] { return close_stream(s, stream_id, error_code, static_cast<Impl*>(user)); });
  }

  static int close_stream(nghttp2_session* s, int32_t stream_id, uint32_t error_code, Impl* self) {
    CallState* call = call_of(s, stream_id);
    if (call == nullptr) return 0;
    // What the reader still holds no longer counts against the connection's window.
    if (call->unconsumed > 0) nghttp2_session_consume_connection(s, call->unconsumed);
    call->unconsumed = 0;
    if (!call->finished) {
      if (error_code == NGHTTP2_NO_ERROR && call->end_stream_seen && call->head_done) {
        self->finish(*call, /*failure=*/std::nullopt);
      } else if (error_code == NGHTTP2_NO_ERROR && call->end_stream_seen) {
        self->finish(*call, make_error(TransportErrorKind::Http2, "stream ended without a response head",
                                       NGHTTP2_PROTOCOL_ERROR));
      } else {
        std::string text = self->session_failure
                               ? self->session_failure->error.message()
                               : fmt::format("stream error received: {}", nghttp2_http2_strerror(error_code));
        self->finish(*call, make_error(TransportErrorKind::Http2, std::move(text),
                                       self->session_failure ? self->session_failure->http2_code : error_code));
      }
    }
    nghttp2_session_set_stream_user_data(s, stream_id, nullptr);
    self->active.erase(call);
    return 0;
  }

  static int on_frame_recv_goaway(nghttp2_session*, const nghttp2_frame* frame, Impl* self) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      self->session_failure = make_error(
          TransportErrorKind::Http2,
          fmt::format("connection error received: {}", nghttp2_http2_strerror(frame->goaway.error_code)),
          frame->goaway.error_code);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] {
      on_frame_recv_goaway(s, frame, static_cast<Impl*>(user));
      return take_frame(s, frame);
    });
  }

  // A connection error that this side found in what the peer sent: the reason names it.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&] {
      auto* self = static_cast<Impl*>(user);
      if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
      if (self->session_failure) return 0;
      const std::uint32_t code = frame->goaway.error_code;
      std::string text = fmt::format("connection error sent: {}", nghttp2_http2_strerror(code));
      std::string_view detail(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
      Error error = detail.empty() ? Error(std::move(text)) : Error(std::move(text), Error(std::string(detail)));
      self->session_failure = TransportError{TransportErrorKind::Http2, code, std::move(error)};
      return 0;
    });
  }

  Result<void> init_session() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return fail("out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return fail("out of memory");
    }
    // Window updates follow what readers take, not what arrives.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rc = nghttp2_session_client_new2(&session, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return fail(fmt::format("could not create the HTTP/2 session: {}", nghttp2_strerror(rc)));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
    };
    rc = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
    if (rc == 0) rc = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    if (rc != 0) return fail(fmt::format("could not start the HTTP/2 session: {}", nghttp2_strerror(rc)));
    return {};
  }

  // --- the I/O loop ---

  void submit(const std::shared_ptr<CallState>& call) {
    std::vector<nghttp2_nv> nva;
    const Http2Request& r = call->request;
    auto add = [&nva](std::string_view n, std::string_view v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    add(":method", r.method);
    add(":scheme", options.scheme);
    add(":authority", options.authority);
    add(":path", r.path);
    for (const Header& h : r.headers) add(h.name, h.value);
    nghttp2_data_provider provider{};
    provider.source.ptr = call.get();
    provider.read_callback = &Impl::read_body;
    bool has_body = !r.body.empty() || r.method == "POST" || r.method == "PUT";
    int32_t id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr,
                                        call.get());
    if (id < 0) {
      finish(*call, make_error(TransportErrorKind::Request,
                               fmt::format("could not submit the request: {}", nghttp2_strerror(id))));
      return;
    }
    call->stream_id = id;
    call->paced = call->handler->paces_reads();
    active.emplace(call.get(), call);
  }

  runtime::Clock& clock() const { return *options.clock; }

  // Takes submissions and cancellations; true when the owner asked to stop.
  bool take_work() {
    std::deque<std::shared_ptr<CallState>> subs;
    std::vector<std::shared_ptr<CallState>> cans;
    std::vector<std::pair<std::shared_ptr<CallState>, std::size_t>> taken;
    bool stopping = false;
    {
      std::lock_guard lock(mu);
      subs.swap(submissions);
      cans.swap(cancels);
      taken.swap(consumed);
      stopping = stop;
    }
    for (auto& c : subs) submit(c);
    for (auto& [c, bytes] : taken) give_back(*c, bytes);
    for (auto& c : cans) {
      if (c->finished) continue;
      if (c->stream_id > 0) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, c->stream_id, NGHTTP2_CANCEL);
      finish(*c, make_error(TransportErrorKind::Cancelled, "the call was cancelled"));
    }
    return stopping;
  }

  // Fails the calls whose head is late; returns the time until the next deadline.
  std::optional<std::chrono::nanoseconds> run_timers() {
    std::optional<std::chrono::nanoseconds> next;
    auto now = clock().mono_now();
    for (auto& [key, call] : active) {
      if (call->finished || !call->head_deadline) continue;
      if (now >= *call->head_deadline) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
        finish(*call, make_error(TransportErrorKind::HeadTimeout, "Timeout expired"));
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*call->head_deadline - now);
      if (!next || left < *next) next = left;
    }
    return next;
  }

  Result<void> produce_output() {
    while (cipher_out.size() < kMaxPendingOutput && nghttp2_session_want_write(session)) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return fail(library_error("HTTP/2 send failed", n));
      if (n == 0) break;
      plain_out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (plain_out.size() >= 16384) {
        if (auto w = stream.tls->write(plain_out); !w) return w;
        plain_out.clear();
        cipher_out += stream.tls->take_output();
      }
    }
    if (!plain_out.empty()) {
      if (auto w = stream.tls->write(plain_out); !w) return w;
      plain_out.clear();
    }
    cipher_out += stream.tls->take_output();
    return {};
  }

  Result<void> send_pending() {
    while (!cipher_out.empty()) {
      ssize_t n = ::send(stream.fd.get(), cipher_out.data(), cipher_out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        cipher_out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
      return fail(errno_text(errno));
    }
    return {};
  }

  // Reads what the socket has; false when the peer closed. Each piece is decrypted and handed to
  // the session before the next is read, so undecrypted bytes never pile up.
  Result<bool> receive() {
    char buf[32768];
    bool open = true;
    for (;;) {
      ssize_t n = ::recv(stream.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        stream.tls->feed(std::string_view(buf, static_cast<size_t>(n)));
        if (auto used = take_plaintext(); !used) return fail(std::move(used).error());
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n == 0) {
        open = false;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail(errno_text(errno));
    }
    if (stream.tls->closed()) open = false;
    return open;
  }

  Result<void> take_plaintext() {
    char buf[32768];
    for (;;) {
      auto got = stream.tls->read(buf, sizeof buf);
      if (!got) return fail(std::move(got).error());
      if (*got == 0) return {};
      ssize_t used = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), *got);
      if (used < 0) return fail(library_error("HTTP/2 protocol error", used));
    }
  }

  void run() {
    TransportError end = make_error(TransportErrorKind::ConnectionLost, "connection closed");
    for (;;) {
      if (take_work()) {
        end = make_error(TransportErrorKind::Cancelled, "the connection was closed by its owner");
        break;
      }
      auto next_timer = run_timers();
      if (auto out = produce_output(); !out) {
        end = make_error(TransportErrorKind::ConnectionLost, out.error().message());
        break;
      }
      if (auto sent = send_pending(); !sent) {
        end = make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", sent.error().message()));
        break;
      }
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session) && cipher_out.empty()) {
        if (session_failure) end = *session_failure;
        break;
      }
      pollfd fds[2] = {{stream.fd.get(), static_cast<short>(POLLIN | (cipher_out.empty() ? 0 : POLLOUT)), 0},
                       {wake.get(), POLLIN, 0}};
      int timeout_ms = -1;
      if (next_timer) {
        // Short steps, so a clock that tests move is seen soon.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next_timer).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(ms, 1, 50));
      }
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno != EINTR) {
        end = make_error(TransportErrorKind::ConnectionLost, errno_text(errno));
        break;
      }
      if (n <= 0) continue;
      // A head that comes in after its deadline is late: the timers go first.
      if (next_timer) run_timers();
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        ssize_t r = ::read(wake.get(), &count, sizeof count);
        (void)r;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        auto open = receive();
        if (!open) {
          if (session_failure) {
            end = *session_failure;
            break;
          }
          end = make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", open.error().message()));
          break;
        }
        if (!*open) {
          end = session_failure ? *session_failure
                                : make_error(TransportErrorKind::ConnectionLost,
                                             "connection closed before message completed");
          break;
        }
      }
    }
    shut_down(std::move(end));
  }

  void shut_down(TransportError end) {
    log::debug(kLogTarget, "connection to {} ended: {}", options.authority, end.error.message());
    std::deque<std::shared_ptr<CallState>> subs;
    {
      std::lock_guard lock(mu);
      ended = end;
      subs.swap(submissions);
      cancels.clear();
    }
    for (auto& c : subs) finish(*c, end);
    auto calls = std::move(active);
    active.clear();
    for (auto& [key, call] : calls) finish(*call, end);
    ::shutdown(stream.fd.get(), SHUT_RDWR);
  }
};

namespace {

class CallHandle final : public Http2Call {
 public:
  CallHandle(std::weak_ptr<Http2Connection::Impl> impl, std::shared_ptr<CallState> call)
      : impl_(std::move(impl)), call_(std::move(call)) {}
  void cancel() override {
    auto impl = impl_.lock();
    if (!impl) return;
    {
      std::lock_guard lock(impl->mu);
      if (impl->ended) return;
      impl->cancels.push_back(call_);
    }
    impl->notify();
  }
  void consume(std::size_t bytes) override {
    auto impl = impl_.lock();
    if (!impl || bytes == 0) return;
    {
      std::lock_guard lock(impl->mu);
      if (impl->ended) return;
      impl->consumed.emplace_back(call_, bytes);
    }
    impl->notify();
  }

 private:
  std::weak_ptr<Http2Connection::Impl> impl_;
  std::shared_ptr<CallState> call_;
};

// Collects a whole reply for `unary`.
class Collector final : public Http2StreamHandler {
 public:
  void on_head(Http2ResponseHead head) override {
    response_.status = head.status;
    response_.headers = std::move(head.headers);
  }
  void on_data(std::string_view bytes) override { response_.body.append(bytes); }
  void on_trailers(Headers trailers) override { response_.trailers = std::move(trailers); }
  void on_close(std::optional<TransportError> failure) override {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
    done_ = true;
    cv_.notify_all();
  }
  tl::expected<Http2Response, TransportError> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    if (failure_) return tl::unexpected(std::move(*failure_));
    return std::move(response_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<TransportError> failure_;
  Http2Response response_;
};

}  // namespace

Result<std::shared_ptr<Http2Connection>> Http2Connection::start(SecureStream stream, Http2ConnectionOptions options) {
  if (!stream.tls || !stream.fd.valid()) return fail("no connected stream");
  if (std::string alpn = stream.tls->alpn_selected(); options.require_h2_alpn && alpn != "h2") {
    return fail(alpn.empty() ? std::string("the server did not negotiate HTTP/2 (no ALPN protocol selected)")
                             : fmt::format("the server did not negotiate HTTP/2 (ALPN selected {:?})", alpn));
  }
  if (!options.clock) options.clock = runtime::system_clock();
  auto impl = std::make_shared<Impl>();
  impl->stream = std::move(stream);
  impl->options = std::move(options);
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake.valid()) return fail(errno_text(errno));
  if (auto s = impl->init_session(); !s) return fail(std::move(s).error());
  impl->thread = std::thread([impl]() mutable {
    try {
      impl->run();
    } catch (const std::exception& e) {
      // Out of memory outside a callback: the calls still end, with the reason.
      try {
        impl->shut_down(make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", e.what())));
      } catch (...) {
      }
    } catch (...) {
      try {
        impl->shut_down(make_error(TransportErrorKind::ConnectionLost, "connection error: unknown exception"));
      } catch (...) {
      }
    }
    impl.reset();
    // The loop may end by itself (the peer went away) while the process is exiting; freeing this
    // thread's OpenSSL state here keeps it from being caught half torn down by the exit.
    OPENSSL_thread_stop();
  });
  return std::shared_ptr<Http2Connection>(new Http2Connection(std::move(impl)));
}

Http2Connection::~Http2Connection() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->notify();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();  // dropped from a callback: the loop ends by itself
    } else {
      impl_->thread.join();
    }
  }
}

tl::expected<std::shared_ptr<Http2Call>, TransportError> Http2Connection::start_call(
    Http2Request request, std::shared_ptr<Http2StreamHandler> handler) {
  for (const Header& h : request.headers) {
    if (auto ok = check_header_field(h); !ok) {
      return tl::unexpected(TransportError{TransportErrorKind::Request, 0, std::move(ok).error()});
    }
  }
  if (request.path.empty()) return tl::unexpected(make_error(TransportErrorKind::Request, "empty request path"));
  auto call = std::make_shared<CallState>();
  call->request = std::move(request);
  call->handler = std::move(handler);
  if (call->request.head_timeout) {
    auto now = impl_->options.clock->mono_now();
    auto limit = std::chrono::duration_cast<runtime::Clock::MonoTime::duration>(*call->request.head_timeout);
    call->head_deadline = limit > runtime::Clock::MonoTime::max() - now ? runtime::Clock::MonoTime::max() : now + limit;
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended) {
      TransportError e = *impl_->ended;
      e.kind = TransportErrorKind::Request;
      return tl::unexpected(std::move(e));
    }
    impl_->submissions.push_back(call);
  }
  impl_->notify();
  return std::shared_ptr<Http2Call>(std::make_shared<CallHandle>(impl_, std::move(call)));
}

tl::expected<Http2Response, TransportError> Http2Connection::unary(Http2Request request) {
  auto collector = std::make_shared<Collector>();
  auto started = start_call(std::move(request), collector);
  if (!started) return tl::unexpected(std::move(started).error());
  return collector->wait();
}

std::optional<TransportError> Http2Connection::failure() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

const std::string& Http2Connection::authority() const { return impl_->options.authority; }

}  // namespace korvel::grpc
