// libFuzzer target for the header path of the HTTP/2 client session: with one call's stream open
// and the server's SETTINGS received, arbitrary server bytes in arbitrary pieces reach nghttp2's
// HEADERS, CONTINUATION and HPACK decoding (dynamic-table references included) and our header
// callbacks with their limit. A header block handed on past the limit, or a call that hears of
// anything after its end, is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "support/grpc/http2_session.hpp"

namespace {

using namespace korvel;
using namespace korvel::grpc;

void check(bool ok) {
  if (!ok) std::abort();
}

// A block as the limit counts it; `on_head` and `on_trailers` see no pseudo-headers, so this is
// a lower bound of what was counted.
std::size_t counted(const Headers& block) {
  std::size_t n = 0;
  for (const auto& h : block) n += h.name.size() + h.value.size() + 32;
  return n;
}

class Checker final : public Http2StreamHandler {
 public:
  void on_head(Http2ResponseHead head) override {
    check(!closed_ && !head_);
    check(counted(head.headers) <= kMaxHeaderListBytes);
    head_ = true;
  }
  void on_data(std::string_view) override { check(!closed_ && head_); }
  void on_trailers(Headers trailers) override {
    check(!closed_ && head_);
    check(counted(trailers) <= kMaxHeaderListBytes);
  }
  void on_close(std::optional<TransportError>) override {
    check(!closed_);
    closed_ = true;
  }
  bool paces_reads() const override { return paced_; }
  bool paced_ = false;

 private:
  bool head_ = false;
  bool closed_ = false;
};

void drain(Http2Session& session) {
  for (;;) {
    auto out = session.next_output();
    if (!out || out->empty()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // First byte: the piece size the rest is fed in, and whether the reader paces its reads.
  const std::size_t piece = 1 + (data[0] & 0x7f) * 37;
  auto session = Http2Session::create("fuzz.test", "https");
  if (!session) return 0;
  auto handler = std::make_shared<Checker>();
  handler->paced_ = (data[0] & 0x80) != 0;
  auto call = std::make_shared<Http2CallState>();
  call->request.path = "/korvel.EdgeCommander/GetPolicy";
  call->request.headers = {{"te", "trailers"}, {"content-type", "application/grpc"}};
  call->request.body = std::string("\0\0\0\0\0", 5);
  call->handler = handler;
  (*session)->submit(call);
  drain(**session);
  // The server's preface: an empty SETTINGS frame.
  static constexpr char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  if (!(*session)->receive(std::string_view(kSettings, sizeof kSettings))) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t at = 0; at < rest.size(); at += piece) {
    if (!(*session)->receive(rest.substr(at, piece))) break;
    drain(**session);
    (*session)->give_back(*call, 4096);
  }
  (*session)->end_calls(TransportError{TransportErrorKind::ConnectionLost, 0, Error("end of input")});
  return 0;
}
