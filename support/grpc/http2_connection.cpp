#include "support/grpc/http2_connection.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/error/errno_text.hpp"
#include "support/grpc/http2_session.hpp"
#include "support/log/log.hpp"

namespace korvel::grpc {
namespace {

constexpr std::string_view kLogTarget = "korvel_grpc::http2";
constexpr size_t kMaxPendingOutput = 256 * 1024;
// What one turn of the I/O loop reads from the socket at most.
constexpr size_t kReadPiece = 32768;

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

struct Http2Connection::Impl {
  SecureStream stream;
  Http2ConnectionOptions options;
  std::unique_ptr<Http2Session> session;
  Fd wake;
  std::thread thread;
  std::thread::id thread_id;  // the I/O thread's, set before start() returns, never changed
  std::mutex join_mu;         // held by the closer that joins the thread

  mutable std::mutex mu;
  std::deque<std::shared_ptr<Http2CallState>> submissions;  // guarded by mu
  std::vector<std::shared_ptr<Http2CallState>> cancels;     // guarded by mu
  std::vector<std::pair<std::shared_ptr<Http2CallState>, std::size_t>> consumed;  // guarded by mu
  bool stop = false;                                        // guarded by mu
  std::optional<TransportError> ended;                      // guarded by mu

  // Owned by the I/O thread.
  std::string plain_out;
  std::string cipher_out;

  void notify() {
    uint64_t one = 1;
    ssize_t n = ::write(wake.get(), &one, sizeof one);
    (void)n;
  }

  runtime::Clock& clock() const { return *options.clock; }

  // Takes submissions and cancellations; true when the owner asked to stop.
  bool take_work() {
    std::deque<std::shared_ptr<Http2CallState>> subs;
    std::vector<std::shared_ptr<Http2CallState>> cans;
    std::vector<std::pair<std::shared_ptr<Http2CallState>, std::size_t>> taken;
    bool stopping = false;
    {
      std::lock_guard lock(mu);
      subs.swap(submissions);
      cans.swap(cancels);
      taken.swap(consumed);
      stopping = stop;
    }
    for (auto& c : subs) session->submit(std::move(c));
    for (auto& [c, bytes] : taken) session->give_back(*c, bytes);
    for (auto& c : cans) session->cancel(*c);
    return stopping;
  }

  Result<void> produce_output() {
    while (cipher_out.size() < kMaxPendingOutput && session->wants_write()) {
      auto data = session->next_output();
      if (!data) return fail(std::move(data).error());
      if (data->empty()) break;
      plain_out.append(*data);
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

  // Reads one piece of what the socket has and hands it to the session; false when the peer
  // closed. One piece a turn: a peer that keeps sending cannot keep the loop from its timers,
  // cancellations and new calls.
  Result<bool> receive() {
    char buf[kReadPiece];
    for (;;) {
      ssize_t n = ::recv(stream.fd.get(), buf, sizeof buf, 0);
      if (n > 0) {
        stream.tls->feed(std::string_view(buf, static_cast<size_t>(n)));
        if (auto used = take_plaintext(); !used) return fail(std::move(used).error());
        break;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return fail(errno_text(errno));
    }
    return !stream.tls->closed();
  }

  Result<void> take_plaintext() {
    char buf[kReadPiece];
    for (;;) {
      auto got = stream.tls->read(buf, sizeof buf);
      if (!got) return fail(std::move(got).error());
      if (*got == 0) return {};
      if (auto used = session->receive(std::string_view(buf, *got)); !used) return used;
    }
  }

  void run() {
    TransportError end = make_error(TransportErrorKind::ConnectionLost, "connection closed");
    for (;;) {
      if (take_work()) {
        end = make_error(TransportErrorKind::Cancelled, "the connection was closed by its owner");
        break;
      }
      auto next_timer = session->run_timers(clock().mono_now());
      if (auto out = produce_output(); !out) {
        end = make_error(TransportErrorKind::ConnectionLost, out.error().message());
        break;
      }
      if (auto sent = send_pending(); !sent) {
        end = make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", sent.error().message()));
        break;
      }
      if (session->done() && cipher_out.empty()) {
        if (session->failure()) end = *session->failure();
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
      if (next_timer) session->run_timers(clock().mono_now());
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        ssize_t r = ::read(wake.get(), &count, sizeof count);
        (void)r;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        auto open = receive();
        if (!open) {
          if (session->failure()) {
            end = *session->failure();
            break;
          }
          end = make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", open.error().message()));
          break;
        }
        if (!*open) {
          end = session->failure() ? *session->failure()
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
    std::deque<std::shared_ptr<Http2CallState>> subs;
    {
      std::lock_guard lock(mu);
      ended = end;
      subs.swap(submissions);
      cancels.clear();
    }
    for (auto& c : subs) finish_call(*c, end);  // never submitted: the session does not know them
    session->end_calls(end);
    ::shutdown(stream.fd.get(), SHUT_RDWR);
  }

  // Stops the I/O thread and waits for it; from the thread itself, lets it end by itself.
  void close() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    notify();
    if (thread_id == std::this_thread::get_id()) {
      // From a callback: the loop ends by itself. A closer that is joining it holds join_mu and
      // needs no detach; waiting for it here would wait for ever.
      std::unique_lock lock(join_mu, std::try_to_lock);
      if (lock.owns_lock() && thread.joinable()) thread.detach();
      return;
    }
    std::lock_guard lock(join_mu);
    if (thread.joinable()) thread.join();
  }
};

namespace {

class CallHandle final : public Http2Call {
 public:
  CallHandle(std::weak_ptr<Http2Connection::Impl> impl, std::shared_ptr<Http2CallState> call)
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
  std::shared_ptr<Http2CallState> call_;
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
  auto session = Http2Session::create(impl->options.authority, impl->options.scheme);
  if (!session) return fail(std::move(session).error());
  impl->session = std::move(*session);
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
  impl->thread_id = impl->thread.get_id();
  return std::shared_ptr<Http2Connection>(new Http2Connection(std::move(impl)));
}

Http2Connection::~Http2Connection() { impl_->close(); }

void Http2Connection::close() { impl_->close(); }

tl::expected<std::shared_ptr<Http2Call>, TransportError> Http2Connection::start_call(
    Http2Request request, std::shared_ptr<Http2StreamHandler> handler) {
  for (const Header& h : request.headers) {
    if (auto ok = check_header_field(h); !ok) {
      return tl::unexpected(TransportError{TransportErrorKind::Request, 0, std::move(ok).error()});
    }
  }
  if (request.path.empty()) return tl::unexpected(make_error(TransportErrorKind::Request, "empty request path"));
  auto call = std::make_shared<Http2CallState>();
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
