/*
 * Takes one plain http request through connecting, sending and reading without ever owning a
 * thread. The poll loop asks wants() what to wait for, then advance() moves the current step on
 * until a result is stored. Normal endings meet in finish() and thrown ones in out_of_memory();
 * both store result_ and drop the socket and the buffers. After that connect_ and reader_ are
 * empty, so a finished exchange must not be polled again.
 */
#include "support/http/exchange.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "support/error/errno_text.hpp"
#include "support/net/connector.hpp"

namespace korvel::http {

Exchange::Exchange(const Request& request) : cancel_(request.stop) {
  try {
    start(request);
  } catch (...) {
    out_of_memory();
  }
}

Exchange::~Exchange() = default;

void Exchange::start(const Request& request) {
  auto checked = check_request(request);
  // A request that fails the check ends here in the constructor, before a socket exists.
  if (!checked) return finish(tl::unexpected(std::move(checked).error()));
  url::Url target = std::move(*checked);
  target.set_fragment(std::nullopt);  // never sent
  if (target.scheme() != "http" || request.proxy.mode != ProxySetting::Mode::kNone || request.redirects.follow) {
    return finish(tl::unexpected(make_failure(Failure::Kind::kRequest, "builder error",
                                              "a polled exchange sends plain http without a proxy or redirects")));
  }
  // From here on failures name the URL; earlier ones keep the general text that context_ starts
  // with.
  context_ = send_context(target);
  reply_url_ = without_user_info(target);
  limits_ = Limits::of(request);
  wire_ = request_bytes(Hop{target, request.method, request.headers, request.body});
  // The flag for HEAD matters because such a reply may announce a length and yet carry no body.
  reader_.emplace(context_, request.max_body_bytes, request.method == "HEAD");
  connect_deadline_ = limits_.connect_deadline();
  connect_.emplace(target.host_text(), target.port_or_default().value_or(80), connect_deadline_, &cancel_);
  // The connect may be over already, and then nothing would be left to wait for, so its result is
  // taken now.
  if (connect_->finished()) connected();
}

net::Deadline Exchange::wants(std::vector<pollfd>& fds) const {
  if (step_ == Step::kConnecting) return connect_->wants(fds);
  // The socket must be the first entry, because step() reads its events from ready[0]; the stop's
  // descriptor follows.
  fds.push_back({fd_.get(), static_cast<short>(step_ == Step::kSending ? POLLOUT : POLLIN), 0});
  if (cancel_.fd() >= 0) fds.push_back({cancel_.fd(), POLLIN, 0});
  return limits_.total;
}

void Exchange::advance(std::span<const pollfd> ready) {
  try {
    step(ready);
  } catch (...) {
    out_of_memory();
  }
}

void Exchange::step(std::span<const pollfd> ready) {
  switch (step_) {
    case Step::kConnecting:
      connect_->advance(ready);
      if (connect_->finished()) connected();
      return;
    case Step::kSending:
      // Error and hang-up events count too: the send that follows then reports the real cause
      // through errno.
      if (ready[0].revents != 0) return send_some();
      // Woken by the time, the stop or another operation of the loop.
      if (auto in_time = net::still_in_time(limits_.total, &cancel_); !in_time) fail_step(in_time.error());
      return;
    case Step::kReading:
      return read_some(ready[0].revents != 0);
  }
}

void Exchange::wait_failed(const Error& cause) {
  switch (step_) {
    case Step::kConnecting:
      connect_->wait_failed(cause);
      return connected();
    case Step::kSending:
      return fail_step(cause);
    case Step::kReading:
      // The failure goes through the reader, so that read_done() can take it like any other
      // outcome.
      reader_->read_failed(cause);
      return read_done();
  }
}

void Exchange::connected() {
  auto fd = connect_->take();
  connect_.reset();
  if (!fd) {
    return finish(tl::unexpected(connect_failure(context_, Error(net::kTcpConnectError, std::move(fd).error()),
                                                 connect_deadline_, cancel_.requested())));
  }
  fd_ = std::move(*fd);
  step_ = Step::kSending;
  // A fresh socket can usually take data, so this saves a round of the loop; if it cannot,
  // send_some() returns and wants() asks for POLLOUT.
  send_some();
}

// As much of the request as the socket takes now; the rest once it is writable again.
void Exchange::send_some() {
  // With 3000 bytes to send and 2000 taken, sent_ is 2000 and the next call offers the last 1000,
  // in this round or a later one.
  while (sent_ < wire_.size()) {
    if (auto in_time = net::still_in_time(limits_.total, &cancel_); !in_time) return fail_step(in_time.error());
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(fd_.get(), wire_.data() + sent_, wire_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return fail_step(Error(errno_text(errno)));
  }
  // The swap gives the memory back, where clear() would keep the capacity while the reply is read.
  std::string().swap(wire_);
  step_ = Step::kReading;
}

// The limits first, then at most one read when the socket is readable, as read_reply does it: one
// read per step, so a peer that floods cannot keep the other exchanges of the loop waiting.
void Exchange::read_some(bool readable) {
  ReplyReader& reader = *reader_;
  if (reader.in_time(limits_.total, cancel_) && readable) {
    char chunk[kReplyReadChunk];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    // Saved at once, since the time check below may change errno.
    const int err = errno;
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) return;
    // Checked again after the read, so bytes that come in past the deadline or the stop are not
    // fed.
    if (reader.in_time(limits_.total, cancel_)) {
      if (n < 0) {
        reader.read_failed(Error(errno_text(err)));
      } else if (n == 0) {
        reader.end_of_stream();
      } else {
        reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
    }
  }
  if (reader.finished()) read_done();
}

void Exchange::read_done() {
  Outcome outcome = reader_->take();
  if (outcome) outcome->url = reply_url_;
  finish(std::move(outcome));
}

void Exchange::fail_step(const Error& cause) {
  finish(tl::unexpected(step_failure(Failure::Kind::kSend, context_, cause, limits_.total, cancel_.requested())));
}

// Leaves context_ alone, as out_of_memory() still needs it for the failure's text.
void Exchange::release() {
  connect_.reset();
  reader_.reset();
  std::string().swap(wire_);
  fd_ = net::Fd();
}

void Exchange::finish(Outcome outcome) {
  // Callers return straight after this, because the reader or connector they were using is gone.
  result_ = std::move(outcome);
  release();
}

void Exchange::out_of_memory() {
  // What can throw is an allocation: the buffers go first, so the failure itself can be made.
  release();
  result_ = tl::unexpected(make_failure(Failure::Kind::kSend, context_, kOutOfMemoryText));
}

}  // namespace korvel::http
