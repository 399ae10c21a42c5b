#include "support/grpc/http2_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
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
// What one turn of the driver reads from the socket at most.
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

namespace {

// One thread blocked in `Http2Connection::Impl::wait`.
struct Waiter {
  const Http2CallState* call = nullptr;  // whose news wake it; none: only the connection's end
  std::uint64_t seen = 0;                // the call's events when it last looked
  std::condition_variable cv;
  bool woken = false;  // news, the driving handed over, or the end
};

}  // namespace

// Which thread may touch the session, the stream and the output buffers: the one `driver`
// names, set and cleared under `mu`. Handlers run on it without `mu` held.
struct Http2Connection::Impl : std::enable_shared_from_this<Http2Connection::Impl> {
  SecureStream stream;
  Http2ConnectionOptions options;
  std::unique_ptr<Http2Session> session;
  Fd wake;  // written when another thread gives the driver work while it may be in poll

  mutable std::mutex mu;
  std::deque<std::shared_ptr<Http2CallState>> submissions;  // guarded by mu
  std::vector<std::shared_ptr<Http2CallState>> cancels;     // guarded by mu
  std::vector<std::pair<std::shared_ptr<Http2CallState>, std::size_t>> consumed;  // guarded by mu
  bool stop = false;                                        // guarded by mu
  std::optional<TransportError> ended;                      // guarded by mu; new calls are refused
  bool over = false;            // guarded by mu; every call has heard its end
  std::thread::id driver;       // guarded by mu; none while nobody drives
  std::vector<Waiter*> waiters;  // guarded by mu

  // The driver's alone.
  std::string plain_out;
  std::string cipher_out;

  runtime::Clock& clock() const { return *options.clock; }

  void notify() {
    uint64_t one = 1;
    ssize_t n = ::write(wake.get(), &one, sizeof one);
    (void)n;
  }

  bool driving() const { return driver != std::thread::id(); }  // with mu held
  bool driven_here() const { return driver == std::this_thread::get_id(); }  // with mu held

  // Queues work for the driver; false when the connection has ended.
  template <typename F>
  bool enqueue(F&& add) {
    bool poke = false;
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      add();
      poke = driving() && !driven_here();
    }
    if (poke) notify();
    return true;
  }

  bool stop_requested() const {
    std::lock_guard lock(mu);
    return stop;
  }
  static TransportError closed_by_owner() {
    return make_error(TransportErrorKind::Cancelled, "the connection was closed by its owner");
  }

  bool has_work() const {  // with mu held
    return stop || !submissions.empty() || !cancels.empty() || !consumed.empty();
  }

  // With mu held: wakes the waiters whose call has heard something since they last looked.
  void wake_waiters_with_news() {
    for (Waiter* w : waiters) {
      if (!w->woken && w->call != nullptr && w->call->events.load() != w->seen) {
        w->woken = true;
        w->cv.notify_one();
      }
    }
  }

  // With mu held, once nobody drives: news first, then the driving to the longest waiter.
  void hand_over() {
    wake_waiters_with_news();
    if (waiters.empty()) return;
    waiters.front()->woken = true;
    waiters.front()->cv.notify_one();
  }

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
  // closed. One piece a turn: a peer that keeps sending cannot keep the driver from its timers,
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

  // Why the connection is over once the session has nothing more to do.
  TransportError session_end() const {
    return session->failure() ? *session->failure() : make_error(TransportErrorKind::ConnectionLost, "connection closed");
  }

  // Why the connection cannot go on after `receive` failed or found the peer gone.
  TransportError receive_end(const Result<bool>& open) const {
    if (session->failure()) return *session->failure();
    if (!open) return make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", open.error().message()));
    return make_error(TransportErrorKind::ConnectionLost, "connection closed before message completed");
  }

  // Milliseconds for poll: until the deadline, and in short steps while a head deadline runs, so
  // that a clock that tests move is seen soon.
  static int poll_timeout(std::optional<std::chrono::nanoseconds> next_timer, std::optional<Deadline> deadline,
                          Deadline now) {
    long long ms = -1;
    if (next_timer) ms = std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*next_timer).count(), 1, 50);
    if (deadline) {
      const long long left =
          *deadline <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      ms = ms < 0 ? left : std::min(ms, left);
    }
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
  }

  // The driver's loop: turns of work, timers, output and one piece of input, until `ready()`
  // holds (true), the deadline has passed after at least one look at the socket (false), or the
  // connection is over (then `ready()` says).
  bool drive(const std::function<bool()>& ready, std::optional<Deadline> deadline) {
    bool looked = false;
    for (;;) {
      if (take_work()) {
        shut_down(closed_by_owner());
        return ready();
      }
      auto next_timer = session->run_timers(clock().mono_now());
      if (auto out = produce_output(); !out) {
        shut_down(make_error(TransportErrorKind::ConnectionLost, out.error().message()));
        return ready();
      }
      if (auto sent = send_pending(); !sent) {
        shut_down(make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", sent.error().message())));
        return ready();
      }
      if (session->done() && cipher_out.empty()) {
        shut_down(session_end());
        return ready();
      }
      if (ready()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (looked && deadline && now >= *deadline) return false;
      {
        std::lock_guard lock(mu);
        wake_waiters_with_news();
        // What a handler of this turn queued is taken at once, not after a poll.
        if (has_work()) continue;
      }
      pollfd fds[2] = {{stream.fd.get(), static_cast<short>(POLLIN | (cipher_out.empty() ? 0 : POLLOUT)), 0},
                       {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, poll_timeout(next_timer, deadline, now));
      looked = true;
      if (n < 0 && errno != EINTR) {
        shut_down(make_error(TransportErrorKind::ConnectionLost, errno_text(errno)));
        return ready();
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
        if (!open || !*open) {
          shut_down(receive_end(open));
          return ready();
        }
      }
    }
  }

  // Runs a stretch of driving; what it throws (out of memory outside a callback) ends the
  // connection, and the calls still end, with the reason.
  template <typename F>
  void guarded(F&& stretch) noexcept {
    std::string what = "unknown exception";
    try {
      stretch();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    try {
      shut_down(make_error(TransportErrorKind::ConnectionLost, fmt::format("connection error: {}", what)));
    } catch (...) {
      mark_over();
    }
  }

  void shut_down(TransportError end) {
    log::debug(kLogTarget, "connection to {} ended: {}", options.authority, end.error.message());
    std::deque<std::shared_ptr<Http2CallState>> subs;
    {
      std::lock_guard lock(mu);
      ended = end;
      subs.swap(submissions);
      cancels.clear();
      consumed.clear();
    }
    for (auto& c : subs) finish_call(*c, end);  // never submitted: the session does not know them
    session->end_calls(end);
    ::shutdown(stream.fd.get(), SHUT_RDWR);
    mark_over();
  }

  void mark_over() noexcept {
    std::lock_guard lock(mu);
    try {
      if (!ended) ended = make_error(TransportErrorKind::ConnectionLost, "connection closed");
    } catch (...) {
      // No memory even for the reason: the calls end all the same.
    }
    over = true;
    for (Waiter* w : waiters) {
      w->woken = true;
      w->cv.notify_one();
    }
  }

  // Blocks until `ready()` holds, `deadline` passes or the connection is over, driving the
  // connection whenever nobody else does. `call` is the call whose news `ready` looks at.
  bool wait(const Http2CallState* call, const std::function<bool()>& ready, std::optional<Deadline> deadline) {
    if (ready()) return true;
    const auto keep = shared_from_this();  // a handler may drop the last handle while this thread drives
    Waiter me;
    me.call = call;
    std::unique_lock lock(mu);
    if (driven_here()) return false;  // from a handler: the driver cannot wait on itself
    waiters.push_back(&me);
    bool done = false;
    for (;;) {
      me.seen = call != nullptr ? call->events.load() : 0;
      lock.unlock();
      done = ready();
      lock.lock();
      if (done) break;
      if (over) {
        // Every call heard its end before `over` was set, maybe after the look above.
        lock.unlock();
        done = ready();
        lock.lock();
        break;
      }
      if (!driving()) {
        driver = std::this_thread::get_id();
        lock.unlock();
        guarded([&] { done = drive(ready, deadline); });
        done = done || ready();
        lock.lock();
        driver = {};
        break;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
      // News, a hand-over or the end may have come while this thread looked: look again.
      if (call != nullptr && call->events.load() != me.seen) continue;
      me.woken = false;
      if (deadline) {
        me.cv.wait_until(lock, *deadline, [&] { return me.woken; });
      } else {
        me.cv.wait(lock, [&] { return me.woken; });
      }
    }
    waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
    if (!driving()) hand_over();
    return done;
  }

  // Takes in one piece of what the peer sent while nobody drove, without waiting and without
  // sending: what it needs answering goes out with the next call.
  void take_in() {
    {
      std::lock_guard lock(mu);
      if (driving() || over) return;
      driver = std::this_thread::get_id();
    }
    guarded([&] {
      pollfd fds = {stream.fd.get(), POLLIN, 0};
      if (::poll(&fds, 1, 0) <= 0) return;
      auto open = receive();
      if (!open || !*open) {
        shut_down(receive_end(open));
      } else if (session->done() && cipher_out.empty()) {
        shut_down(session_end());
      } else if (stop_requested()) {
        shut_down(closed_by_owner());  // by a handler of what came in
      }
    });
    std::lock_guard lock(mu);
    driver = {};
    hand_over();
  }

  // Stops the connection: every open call ends, then this returns. From a handler, the driver
  // ends it once the handler has returned.
  void close() {
    bool poke = false;
    {
      std::lock_guard lock(mu);
      stop = true;
      if (over || driven_here()) return;
      poke = driving();
    }
    if (poke) notify();
    wait(nullptr, [this] {
      std::lock_guard lock(mu);
      return over;
    }, std::nullopt);
  }
};

namespace {

class CallHandle final : public Http2Call {
 public:
  CallHandle(std::weak_ptr<Http2Connection::Impl> impl, std::shared_ptr<Http2CallState> call)
      : impl_(std::move(impl)), call_(std::move(call)) {}
  void cancel() override {
    if (auto impl = impl_.lock()) impl->enqueue([&] { impl->cancels.push_back(call_); });
  }
  void consume(std::size_t bytes) override {
    auto impl = impl_.lock();
    if (!impl || bytes == 0) return;
    impl->enqueue([&] { impl->consumed.emplace_back(call_, bytes); });
  }
  bool wait(const std::function<bool()>& ready, std::optional<Deadline> deadline) override {
    auto impl = impl_.lock();
    if (!impl) return ready();
    return impl->wait(call_.get(), ready, deadline);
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
  }
  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Once done().
  tl::expected<Http2Response, TransportError> take() {
    std::lock_guard lock(mu_);
    if (failure_) return tl::unexpected(std::move(*failure_));
    return std::move(response_);
  }

 private:
  mutable std::mutex mu_;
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
  if (!impl_->enqueue([&] { impl_->submissions.push_back(call); })) {
    std::lock_guard lock(impl_->mu);
    TransportError e = *impl_->ended;
    e.kind = TransportErrorKind::Request;
    return tl::unexpected(std::move(e));
  }
  return std::shared_ptr<Http2Call>(std::make_shared<CallHandle>(impl_, std::move(call)));
}

tl::expected<Http2Response, TransportError> Http2Connection::unary(Http2Request request) {
  auto collector = std::make_shared<Collector>();
  auto started = start_call(std::move(request), collector);
  if (!started) return tl::unexpected(std::move(started).error());
  if (!(*started)->wait([&] { return collector->done(); }, std::nullopt)) {
    (*started)->cancel();
    return tl::unexpected(make_error(TransportErrorKind::Request, "a call cannot be waited for from a handler"));
  }
  return collector->take();
}

std::optional<TransportError> Http2Connection::failure() const {
  impl_->take_in();
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

const std::string& Http2Connection::authority() const { return impl_->options.authority; }

}  // namespace korvel::grpc
