/*
 * Plays the server against a real session in memory: helpers build frames and HPACK by hand for
 * `receive`, and split what `next_output` returns back into frames. The handler writes down what
 * it hears as short strings, so a test can compare one list. The fixture sends one request and
 * delivers the server's SETTINGS, which leaves stream 1 waiting for its reply when a test starts.
 * The tests then check the advertised header limit, its exact boundary, and that an oversized
 * block ends the call but not the connection.
 */
#include "support/grpc/http2_session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::grpc {
namespace {

// An HTTP/2 frame as it goes on the wire.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length is 24 bits, highest byte first, and each cast keeps the low byte: a payload of 300
  // gives 00 01 2c.
  out += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  out += {static_cast<char>(type), static_cast<char>(flags)};
  out += {static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
  out.append(payload);
  return out;
}

// A header block as HEADERS and CONTINUATION frames of at most the default frame size.
std::string header_frames(std::uint32_t stream, std::string_view block, bool end_stream) {
  std::string out;
  // The test for `at == 0` makes an empty block still produce one HEADERS frame.
  for (std::size_t at = 0; at == 0 || at < block.size(); at += 16384) {
    const bool last = at + 16384 >= block.size();
    // END_STREAM belongs on the HEADERS frame and END_HEADERS on the last frame, so a block of
    // 24023 bytes becomes HEADERS with 16384 and CONTINUATION with 7639.
    const std::uint8_t flags = (at == 0 && end_stream ? 0x1 : 0) | (last ? 0x4 : 0);
    out += frame(at == 0 ? 0x1 : 0x9, flags, stream, block.substr(at, 16384));
  }
  return out;
}

// An HPACK integer with an N-bit prefix (RFC 7541 section 5.1) after the pattern bits `first`.
std::string hpack_int(std::uint8_t first, int prefix_bits, std::size_t value) {
  // A value below the prefix maximum fits in one byte. Otherwise the prefix is all ones and the
  // rest follows in groups of 7 bits, lowest first: 4000 with 7 bits leaves 3873 and gives 7f a1
  // 1e. A value of exactly 127 gives 7f 00.
  const std::size_t max = (1u << prefix_bits) - 1;
  if (value < max) return std::string(1, static_cast<char>(first | value));
  std::string out(1, static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field without indexing, neither part Huffman-coded.
std::string literal(std::string_view name, std::string_view value) {
  return hpack_int(0x00, 4, 0) + hpack_int(0x00, 7, name.size()) + std::string(name) +
         hpack_int(0x00, 7, value.size()) + std::string(value);
}

// Owns a copy of its payload, so frames outlive the string they were cut from; looping over
// `frames_of(output())` depends on that.
struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

// Splits what the session sent, after the 24-byte client preface, into frames.
std::vector<Frame> frames_of(std::string_view wire) {
  std::vector<Frame> out;
  for (std::size_t at = 0; at + 9 <= wire.size();) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(wire[at + i])); };
    const std::uint32_t n = byte(0) << 16 | byte(1) << 8 | byte(2);
    // The top bit of the stream id is reserved and masked off.
    const std::uint32_t stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    out.push_back({static_cast<std::uint8_t>(byte(3)), static_cast<std::uint8_t>(byte(4)), stream,
                   std::string(wire.substr(at + 9, n))});
    at += 9 + n;
  }
  return out;
}

// Reads four bytes in network order; the caller makes sure that `at + 4` is within `b`.
std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

class Events final : public Http2StreamHandler {
 public:
  // Logs the number of regular fields, as the status is not among the headers.
  void on_head(Http2ResponseHead head) override { log.push_back("head " + std::to_string(head.headers.size())); }
  void on_data(std::string_view bytes) override { log.push_back("data " + std::string(bytes)); }
  void on_trailers(Headers trailers) override { log.push_back("trailers " + std::to_string(trailers.size())); }
  void on_close(std::optional<TransportError> failure) override {
    log.push_back(failure ? "close " + failure->error.message() : "close ok");
    if (failure) code = failure->http2_code;
  }
  std::vector<std::string> log;
  std::uint32_t code = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Http2Session::create("peer.test", "https");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    session_ = std::move(*created);
    call_ = std::make_shared<Http2CallState>();
    call_->request.path = "/x";
    call_->handler = events_;
    session_->submit(call_);
    // The request has to leave the session before a reply is fed in, since nghttp2 opens the
    // stream when its HEADERS are sent. The first client stream has id 1, which the tests use.
    const std::string wire = output();
    ASSERT_EQ(wire.substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    sent_ = frames_of(wire.substr(24));
    // The peer's SETTINGS, as every connection begins.
    ASSERT_TRUE(session_->receive(frame(0x4, 0, 0, "")).has_value());
  }
  std::string output() {
    std::string out;
    for (;;) {
      auto piece = session_->next_output();
      EXPECT_TRUE(piece.has_value());
      if (!piece || piece->empty()) return out;
      // Copied at once, because the view is valid only until the session is used again.
      out.append(*piece);
    }
  }

  std::unique_ptr<Http2Session> session_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<Http2CallState> call_;
  std::vector<Frame> sent_;
};

TEST_F(SessionTest, SettingsAdvertiseTheHeaderListLimit) {
  ASSERT_FALSE(sent_.empty());
  const Frame& settings = sent_[0];
  ASSERT_EQ(settings.type, 0x4);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  // Each entry takes 6 bytes: a 16-bit id and a 32-bit value.
  for (std::size_t at = 0; at + 6 <= settings.payload.size(); at += 6) {
    const auto id = static_cast<std::uint32_t>(static_cast<unsigned char>(settings.payload[at]) << 8 |
                                               static_cast<unsigned char>(settings.payload[at + 1]));
    entries.emplace_back(id, be32(settings.payload, at + 2));
  }
  // ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 8 MiB, MAX_HEADER_LIST_SIZE 32 KiB.
  EXPECT_EQ(entries, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 0}, {4, 8388608}, {6, 32768}}));
}

TEST_F(SessionTest, BlocksAreCountedAsRfc9113CountsThem) {
  // ":status: 200" counts 7 + 3 + 32; the rest fills the block to the limit exactly.
  const std::size_t pad = kMaxHeaderListBytes - 42 - (5 + 32) - (1 + 1 + 32);
  // `pad` is 32655, so the three fields count 42 + 32692 + 34 = 32768 and the head is accepted.
  std::string head = literal(":status", "200") + literal("x-pad", std::string(pad, 'p')) + literal("a", "b");
  ASSERT_TRUE(session_->receive(header_frames(1, head, false)).has_value());
  // Trailers one byte over: "grpc-status: 0" counts 11 + 1 + 32.
  std::string trailers = literal("grpc-status", "0") + literal("x-pad", std::string(kMaxHeaderListBytes - 44 - 37 + 1, 't'));
  // The fields count 44 + 32725 = 32769. The head before it had used the full limit, so this also
  // shows that counting starts afresh for trailers.
  ASSERT_TRUE(session_->receive(header_frames(1, trailers, true)).has_value());
  EXPECT_EQ(events_->log, (std::vector<std::string>{
                              "head 2", "close the reply's trailers are larger than the limit of 32768 bytes"}));
  EXPECT_EQ(events_->code, 0xbu);
  // The stream is reset with ENHANCE_YOUR_CALM.
  std::vector<Frame> resets;
  for (auto& f : frames_of(output())) {
    if (f.type == 0x3) resets.push_back(f);
  }
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].stream, 1u);
  EXPECT_EQ(be32(resets[0].payload, 0), 0xbu);
}

TEST_F(SessionTest, FieldsPastTheLimitAreNeverHandedOn) {
  // One indexed reference to a 4000-byte table entry after another: 4037 bytes each as counted.
  std::string block = literal(":status", "200") + hpack_int(0x40, 6, 0) + hpack_int(0x00, 7, 5) + "x-big" +
                      hpack_int(0x00, 7, 4000) + std::string(4000, 'a') + std::string(20000, '\xbe');
  // The entry's 4037 bytes fit the default 4096-byte table, so the references resolve. Status and
  // literal count 4079, seven references bring that to 32338, and the eighth would make 36375 and
  // is refused. Handed on in full, the block would come to about 80 MB.
  ASSERT_TRUE(session_->receive(header_frames(1, block, false)).has_value());
  EXPECT_EQ(events_->log,
            (std::vector<std::string>{"close the reply's header list is larger than the limit of 32768 bytes"}));
  EXPECT_TRUE(call_->block.empty());
  // The block was decoded to its end, so the session reads on: DATA for the reset stream is ignored.
  (void)output();
  // The reset went out with the output above, so this DATA arrives for a stream already closed on
  // this side. It must neither fail the connection nor reach the handler.
  EXPECT_TRUE(session_->receive(frame(0x0, 0x1, 1, "late")).has_value());
  EXPECT_FALSE(session_->failure().has_value());
  EXPECT_EQ(events_->log.size(), 1u);
}

}  // namespace
}  // namespace korvel::grpc
