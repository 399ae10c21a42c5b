// gRPC calls over the real transport against a raw HTTP/2 peer that misbehaves on purpose.
#include "support/grpc/call.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/testing/testing.hpp"

#ifdef KORVEL_TEST_ASAN
// From the sanitizer runtime: the bytes the program holds, without the quarantine.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "support/grpc/testing/test_peer.hpp"
#include "support/net/connector.hpp"
#include "support/testing/resource_watch.hpp"

namespace korvel::grpc {
namespace {

using net::DirectConnector;
using net::TlsConfig;
using net::TrustAnchors;

using namespace std::string_literals;

// The value is a number with a unit letter, such as "10S" for ten seconds or "200m" for 200
// milliseconds. It goes to the peer as a header, and call_deadline derives the client's own
// deadline from it.
Metadata timeout_md(std::string value) {
  Metadata md;
  md.append("grpc-timeout", std::move(value));
  return md;
}

// Any bytes are a message; Encode gives the text itself.
struct Raw {
  std::string bytes;
  std::string encode() const { return bytes; }
  // No value of this type is ever produced, but the reply readers call to_string() on a decode
  // error, so it must exist for their templates to compile.
  struct Never {
    std::string to_string() const { return ""; }
  };
  static tl::expected<Raw, Never> decode(std::string_view b) { return Raw{std::string(b)}; }
};

// A TLS connection to a test peer on localhost, trusting the test CA.
Result<std::shared_ptr<Http2Connection>> connect_to_test_peer(int peer_port) {
  // Each step hands its error on to the caller, which prints the whole chain when it cannot
  // connect.
  auto anchors = TrustAnchors::from_pem_file(testing::test_ca_dir() + "/ca.pem");
  if (!anchors) return fail(std::move(anchors).error());
  auto tls = TlsConfig::create(*anchors);
  if (!tls) return fail(std::move(tls).error());
  const auto port = static_cast<std::uint16_t>(peer_port);
  auto stream =
      DirectConnector("localhost", port, *tls).connect(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!stream) return fail(std::move(stream).error());
  // The connection takes over the stream. The name and port given here are what the peer later
  // sees as :authority, which the header test compares.
  return Http2Connection::start(std::move(*stream), {"localhost:" + std::to_string(port), "https", nullptr});
}

// Calls over one connection to the suite's peer `Script`.
template <const char* Script>
class PeerCalls : public testing::PeerSuite<Script> {
 protected:
  void SetUp() override {
    // this-> is needed because the base class depends on the template parameter. Each test gets a
    // connection of its own, so one that breaks its connection does not spoil the next test.
    auto conn = connect_to_test_peer(this->peer_port());
    // A failed assertion in SetUp keeps the test body from running, so tests may use connection_
    // and transport_ unchecked.
    ASSERT_TRUE(conn.has_value()) << conn.error().chain_text("; ");
    connection_ = *conn;
    transport_ = connection_transport(connection_);
  }

  // Kept beside the transport so that a test can look at the connection's own failure after a
  // call.
  std::shared_ptr<Http2Connection> connection_;
  std::shared_ptr<CallTransport> transport_;
};

// A named array, because a string literal cannot be a template argument.
constexpr char kRawPeer[] = "support/grpc/testdata/grpc_raw_server.py";

class RawPeerCalls : public PeerCalls<kRawPeer> {
 protected:
  // On success gives the size of the message instead of its bytes, since one reply is four
  // mebibytes long. On failure the metadata is left out, so expected texts end with the message.
  std::string call(const std::string& path, Metadata md = timeout_md("10S"),
                   std::string message = "ping") {
    auto reply = unary_call<Raw>(*transport_, path, RpcRequest<Raw>{std::move(md), Raw{std::move(message)}});
    if (reply) return "ok " + std::to_string(reply->message.bytes.size()) + " " + reply->metadata.debug();
    return std::string(rpc_code_name(reply.error().code)) + ": " + reply.error().message;
  }
};

TEST_F(RawPeerCalls, GoodReplyMergesHeadAndTrailers) {
  // The result's metadata must hold fields from both ends of the reply: a grpc-status of 0 in the
  // head would have given an empty stream, so the one checked below came with the trailers.
  auto reply = unary_call<Raw>(*transport_, "/ok", RpcRequest<Raw>{timeout_md("10S"), Raw{"ping"}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  EXPECT_EQ(reply->message.bytes, "ping");
  EXPECT_EQ(*reply->metadata.get("cache-control"), "max-age=2");
  EXPECT_EQ(*reply->metadata.get("x-head"), "h");
  EXPECT_EQ(*reply->metadata.get("grpc-status"), "0");
}

TEST_F(RawPeerCalls, RequestHeadersOnTheWire) {
  auto reply = unary_call<Raw>(*transport_, "/headers",
                               RpcRequest<Raw>{Metadata({{"user-agent", "caller"},
                                                         {"content-type", "text/plain"},
                                                         {"te", "x"},
                                                         {"grpc-timeout", "30000000u"},
                                                         {"x-custom", "v"}}),
                                               Raw{""}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  // The peer answers with the header list it received. The caller's user-agent is dropped, and its
  // te and content-type give way to the values gRPC needs, placed last. The timeout passes as
  // written, 30000000u, without being turned into 30 seconds.
  EXPECT_EQ(reply->message.bytes,
            "[[\":method\", \"POST\"], [\":scheme\", \"https\"], [\":authority\", \"localhost:" +
                std::to_string(peer_port()) +
                "\"], [\":path\", \"/headers\"], [\"grpc-timeout\", \"30000000u\"], [\"x-custom\", \"v\"], [\"te\", "
                "\"trailers\"], [\"content-type\", \"application/grpc\"]]");
}

TEST_F(RawPeerCalls, ReplyRows) {
  // The expected texts follow the same reply rules as in the CallReply tests, but here the bytes
  // cross TLS and HTTP/2 first. In "/status-message" the escaped bytes are the UTF-8 form of a
  // check mark.
  const std::pair<std::string, std::string> cases[] = {
      {"/503", "Unavailable: grpc-status header missing, mapped from HTTP status code 503"},
      {"/html404",
       "Internal: protocol error: received message with invalid compression flag: 60 (valid flags are 0 and 1) while "
       "receiving response with status: 404 Not Found"},
      {"/flag/1", "Internal: protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"/flag/2",
       "Internal: protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1) while "
       "receiving response with status: 200 OK"},
      {"/oversize", "OutOfRange: Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"/truncated", "Internal: Unexpected EOF decoding stream."},
      {"/trailers-only-0", "Internal: Missing response message."},
      {"/gzip", "Unimplemented: Content is compressed with `gzip` which isn't supported"},
      {"/gzip-unseen", "Unimplemented: Content is compressed with `gz\xef\xbf\xbdip` which isn't supported"},
      {"/status-message", "Internal: broken \xe2\x9c\x93 100%"},
      {"/bad-message", "Unknown: Error deserializing status message header: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // The rows share one connection, so each refused reply must also leave it usable for the row
  // after it. EXPECT lets the remaining rows run when one fails.
  for (const auto& [path, text] : cases) EXPECT_EQ(call(path), text) << path;
}

TEST_F(RawPeerCalls, HpackTableSizeAboveTheLimitNamesTheCompressionError) {
  auto reply = unary_call<Raw>(*transport_, "/hpack-resize", RpcRequest<Raw>{timeout_md("10S"), Raw{"ping"}});
  ASSERT_FALSE(reply);
  // The connection error this side sent is the cause, not a bare "connection closed".
  EXPECT_EQ(reply.error().code, RpcCode::Internal);
  // The part behind the metadata is the cause. The same text also stands in the status message,
  // behind the "h2 protocol error" prefix.
  EXPECT_EQ(reply.error().chain_text(),
            "status: Internal, message: \"h2 protocol error: connection error sent: COMPRESSION_ERROR\", details: [], "
            "metadata: {}; connection error sent: COMPRESSION_ERROR");
  ASSERT_TRUE(connection_->failure().has_value());
  // 0x9 is COMPRESSION_ERROR in HTTP/2. It ends the connection and not just the stream, so the
  // failure is found on the connection too.
  EXPECT_EQ(connection_->failure()->http2_code, 0x9u);
}

TEST_F(RawPeerCalls, MessageOfExactlyFourMebibytes) {
  // 4194304 bytes is the limit itself and must pass; the "/oversize" row shows that one byte more
  // is refused. The second call is made only when the check fails, to print its outcome.
  EXPECT_TRUE(call("/exact").starts_with("ok 4194304 ")) << call("/exact");
}

TEST_F(RawPeerCalls, SilentServerEndsAtTheHeadDeadline) {
  auto reply = unary_call<Raw>(*transport_, "/silent", RpcRequest<Raw>{timeout_md("200m"), Raw{""}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, RpcCode::Cancelled);
  EXPECT_EQ(reply.error().message, "Timeout expired");
  // The text ends with a separator: some cause must follow, but its wording is not fixed here.
  EXPECT_TRUE(reply.error().chain_text().starts_with(
      "status: Cancelled, message: \"Timeout expired\", details: [], metadata: {}; "));
  // The connection carries further calls.
  EXPECT_TRUE(call("/ok").starts_with("ok 4 "));
}

TEST_F(RawPeerCalls, ReplyStalledAfterItsHeadEndsAtTheCallDeadline) {
  for (const char* path : {"/stall-head", "/stall-message"}) {
    // Taken before the call, which fixes its deadline later, so the time measured cannot come out
    // shorter than the timeout.
    const auto start = std::chrono::steady_clock::now();
    auto reply = unary_call<Raw>(*transport_, path, RpcRequest<Raw>{timeout_md("300m"), Raw{"ping"}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().code, RpcCode::Cancelled) << path;
    EXPECT_EQ(reply.error().message, "Timeout expired") << path;
    // Counted from the start of the call, not from the head.
    EXPECT_GE(took, std::chrono::milliseconds(300)) << path;
    // Far above the 300 ms so that a slow machine passes, yet below the ten seconds other calls
    // here allow.
    EXPECT_LT(took, std::chrono::seconds(5)) << path;
  }
  // The stalled streams were reset; the connection carries further calls.
  EXPECT_TRUE(call("/ok").starts_with("ok 4 "));
}

// ---- a peer that attacks the transport's limits (support/grpc/testdata/h2_hostile_server.py) ----

class HostilePeerCalls : public PeerCalls<testing::kHostileH2Peer> {
 protected:
  // Gives the whole reply instead of a line of text, because these tests also look at metadata and
  // at the chain of causes.
  tl::expected<RpcResponse<Raw>, RpcStatus> call(const std::string& path) {
    return unary_call<Raw>(*transport_, path, RpcRequest<Raw>{timeout_md("10S"), Raw{"ping"}});
  }
};

TEST_F(HostilePeerCalls, PeerSeesTheAdvertisedHeaderListLimit) {
  auto reply = call("/settings");
  ASSERT_TRUE(reply) << reply.error().chain_text();
  // 32768 bytes, or 32 KiB. The peer copies the setting it received into this field, so the check
  // covers what was really sent.
  EXPECT_EQ(*reply->metadata.get("x-max-header-list-size"), "32768");
  EXPECT_EQ(reply->message.bytes, "ping");
}

TEST_F(HostilePeerCalls, AmplifiedHeaderBlockFailsTheCallAsAnHttp2Error) {
  for (const auto& [path, text] : testing::kAmplifiedBlocks) {
    // A new watch for each case, so that one block's cost is not counted against the next.
    korvel::testing::ResourceWatch watch;
    auto reply = call(path);
    testing::print_cost(path, watch);
    if (reply) {
      ADD_FAILURE() << path << ": the call succeeded";
      continue;  // the other cases still say what they cost
    }
    // In the mapping test below, HTTP/2 code 0xb is the one that gives ResourceExhausted; a plain
    // protocol error would give Internal.
    EXPECT_EQ(reply.error().code, RpcCode::ResourceExhausted) << path;
    EXPECT_EQ(reply.error().chain_text(),
              "status: ResourceExhausted, message: \"h2 protocol error: " + text + "\", details: [], metadata: {}; " + text);
    // The header block is small on the wire and large once unpacked, so a limit applied only after
    // unpacking would show here as memory or time.
    EXPECT_LT(watch.peak_growth_mib(), 64) << path;
    EXPECT_LT(watch.elapsed(), std::chrono::seconds(1)) << path;
  }
  // Only the streams were reset.
  EXPECT_TRUE(call("/settings")) << "the connection carries further calls";
}

TEST_F(HostilePeerCalls, FloodEndsTheCallAtItsDeadline) {
  // Before the head, the head deadline ends it; after the head, the call's deadline bounds the body.
  const std::string late_head = "status: Cancelled, message: \"Timeout expired\", details: [], metadata: {}";
  const std::pair<std::string, std::string> cases[] = {
      {"/flood/window/60", late_head},
      {"/flood/unknown/60", late_head},
      // The status of a late body carries the head's fields, as every status after the head does.
      {"/flood/window-after-head/60",
       "status: Cancelled, message: \"Timeout expired\", details: [], metadata: {\"content-type\": "
       "\"application/grpc\"}"},
  };
  for (const auto& [path, status] : cases) {
    // Each case gets a new connection, because the peer goes on flooding after the stream is reset
    // and would disturb the next case.
    auto conn = connect_to_test_peer(peer_port());
    ASSERT_TRUE(conn.has_value()) << conn.error().chain_text("; ");
    auto transport = connection_transport(*conn);
    korvel::testing::ResourceWatch watch;
    auto reply = unary_call<Raw>(*transport, path, RpcRequest<Raw>{timeout_md("1S"), Raw{"ping"}});
    const auto took = watch.elapsed();
    testing::print_cost(path, watch);
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().code, RpcCode::Cancelled) << path;
    EXPECT_EQ(reply.error().chain_text(), status + "; Timeout expired") << path;
    // With a timeout of one second the call must last at least that long and end within another,
    // although frames never stop coming. Reading them must not put off the look at the clock.
    EXPECT_GE(took, std::chrono::seconds(1)) << path;
    EXPECT_LT(took, std::chrono::seconds(2)) << path;
    // The peer floods on; only the stream was reset, and the owner's close is as quick.
    EXPECT_FALSE((*conn)->failure().has_value()) << path;
    // The test gives up both its holds on the connection, the transport and then the pointer. What
    // the watch adds beyond took is the cost of closing while the flood goes on.
    transport.reset();
    conn->reset();
    EXPECT_LT(watch.elapsed() - took, std::chrono::seconds(1)) << path;
    EXPECT_LT(watch.peak_growth_mib(), 64) << path;
  }
}

TEST(CallDeadline, FromTheRequestTimeout) {
  // A fixed point instead of now(), so that the expected sums are exact.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(call_deadline(Metadata(), start), std::nullopt);
  // A timeout that cannot be parsed counts as none, and the call then has no deadline.
  EXPECT_EQ(call_deadline(timeout_md("bogus"), start), std::nullopt);
  EXPECT_EQ(call_deadline(timeout_md("30S"), start), start + std::chrono::seconds(30));
  // 99999999 hours are about 3.6e20 ns, more than the 9.2e18 a signed 64-bit count holds. The sum
  // must stop at the greatest time point; if it wrapped round, the deadline would lie in the past.
  EXPECT_EQ(call_deadline(timeout_md("99999999H"), std::chrono::steady_clock::time_point::max() - std::chrono::hours(1)),
            std::chrono::steady_clock::time_point::max());
}

TEST_F(RawPeerCalls, SeveralCallsAtOnceOnOneConnection) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to a slot of its own and the vector never moves
  // under them.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = call("/ok", timeout_md("10S"), std::string(i + 1, 'x')); });
  for (auto& t : threads) t.join();
  // Call i sends i + 1 bytes, so a reply delivered to the wrong caller shows as a wrong size.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(results[i].starts_with("ok " + std::to_string(i + 1) + " ")) << results[i];
}

TEST(TransportErrors, MapToStatuses) {
  auto status = [](TransportErrorKind kind, std::uint32_t code = 0) {
    // The error has a cause of its own, so the text after the bar shows whether the whole chain
    // was kept behind the status.
    auto s = status_from_transport_error(TransportError{kind, code, Error("the error", Error("its cause"))});
    return std::string(rpc_code_name(s.code)) + ": " + s.message + " | " + s.cause->chain_text("; ");
  };
  // The timeout gets a fixed message in place of the error's text, which then survives only in the
  // cause.
  EXPECT_EQ(status(TransportErrorKind::HeadTimeout), "Cancelled: Timeout expired | the error; its cause");
  EXPECT_EQ(status(TransportErrorKind::Cancelled), "Cancelled: the error | the error; its cause");
  EXPECT_EQ(status(TransportErrorKind::Request), "Unknown: the error | the error; its cause");
  EXPECT_EQ(status(TransportErrorKind::ConnectionLost), "Unknown: the error | the error; its cause");
  EXPECT_EQ(status(TransportErrorKind::Http2, 7), "Unavailable: h2 protocol error: the error | the error; its cause");
  // The codes HTTP/2 defines, 0x0 to 0xd, and then 0x99, which it does not: an unassigned code
  // must map to Unknown instead of being refused.
  const std::pair<std::uint32_t, RpcCode> codes[] = {
      {0x0, RpcCode::Internal},  {0x1, RpcCode::Internal},    {0x2, RpcCode::Internal},
      {0x3, RpcCode::Internal},  {0x4, RpcCode::Internal},    {0x5, RpcCode::Unknown},
      {0x6, RpcCode::Unknown},   {0x7, RpcCode::Unavailable}, {0x8, RpcCode::Cancelled},
      {0x9, RpcCode::Internal},  {0xa, RpcCode::Internal},    {0xb, RpcCode::ResourceExhausted},
      {0xc, RpcCode::PermissionDenied}, {0xd, RpcCode::Unknown}, {0x99, RpcCode::Unknown},
  };
  for (const auto& [code, rpc] : codes) EXPECT_EQ(code_from_http2_error(code), rpc) << code;
}

// A transport that is never ready: nothing is sent.
class NeverReady final : public CallTransport {
 public:
  Result<void> ready() override { return fail(Error("transport error", Error("connection reset"))); }
  tl::expected<std::shared_ptr<Http2Call>, TransportError> start_call(Http2Request,
                                                                      std::shared_ptr<Http2StreamHandler>) override {
    // Only counts: a call that got this far despite the failed ready() would show in started.
    ++started;
    return tl::unexpected(TransportError{});
  }
  int started = 0;
};

TEST(Readiness, NotReadyFailsBeforeAnythingIsSent) {
  NeverReady t;
  // The message takes in the text of the readiness error, but its cause, "connection reset", must
  // not show up in the chain.
  auto reply = unary_call<Raw>(t, "/x", RpcRequest<Raw>{Metadata(), Raw{""}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, RpcCode::Unknown);
  EXPECT_EQ(reply.error().message, "Service was not ready: transport error");
  // The readiness error's causes do not follow the status in error chains.
  EXPECT_EQ(reply.error().chain_text(),
            "status: Unknown, message: \"Service was not ready: transport error\", details: [], metadata: {}");
  EXPECT_EQ(t.started, 0);
}

// ---- a peer that floods every call with small messages ----

// The 8-byte big-endian number the flood peer puts in each message; counts what was decoded.
struct Numbered {
  std::uint64_t n = 0;
  struct Bad {
    std::string to_string() const { return "not an 8-byte number"; }
  };
  static tl::expected<Numbered, Bad> decode(std::string_view b) {
    // A wrong size fails the call, so a message that was cut or joined with another cannot pass as
    // a number.
    if (b.size() != 8) return tl::unexpected(Bad{});
    std::uint64_t n = 0;
    // The bytes are read as unsigned char, since a negative char would set the high bits of n. The
    // bytes 1 and 2 at the end give (1 << 8) | 2 = 258.
    for (unsigned char c : b) n = (n << 8) | c;
    // Relaxed is enough: only the sum matters, and no other data is published through it.
    decoded.fetch_add(1, std::memory_order_relaxed);
    return Numbered{n};
  }
  // Shared by the whole process, so the fixture sets it to zero before each test.
  static inline std::atomic<std::uint64_t> decoded{0};
};

#ifndef KORVEL_TEST_ASAN
std::size_t proc_status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon keeps a field from matching another whose name merely begins the same way.
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    // rfind with position 0 matches only at the start of the line. stoul skips the blanks before
    // the number and stops at the unit behind it. A field that is not found gives 0.
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}
#endif

// How far this process's memory rose above its level at the start, at its peak. The normal build
// takes the kernel's high-water mark of the resident set, reset at the start; under AddressSanitizer,
// whose quarantine keeps freed memory resident, the live heap, sampled. When the rise passes
// `runaway` bytes, `stop` is called once, so a regression fails the test instead of the machine.
class MemoryWatch {
 public:
  MemoryWatch(std::size_t runaway, std::function<void()> stop) : runaway_(runaway), stop_(std::move(stop)) {
#ifndef KORVEL_TEST_ASAN
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 asks the kernel to bring the peak down to the present resident size, so memory
    // used by earlier tests does not count.
    clear << "5";
    clear.close();
    // The text may sit in the stream's buffer until close(), so a refused write shows only after
    // it.
    reset_ok_ = clear.good();
#endif
    // Set before the sampler starts, because that thread compares against it without a lock.
    base_ = now();
    sampler_ = std::thread([this] {
      while (!done_.load()) {
        const std::size_t level = now();
        // peak_ and stopped_ belong to the sampler while it runs; the test's thread reads the peak
        // only after the join in finish().
        if (level > peak_) peak_ = level;
        if (!stopped_ && level > base_ + runaway_) {
          stopped_ = true;
          // Runs on the sampler's thread, while the test itself is usually blocked in a call.
          // Sampling goes on afterwards, so the peak still gets recorded.
          stop_();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Also covers a test that leaves early through a failed ASSERT: destroying a thread that is
  // still joinable would end the process.
  ~MemoryWatch() { finish(); }

  // The peak rise in bytes; ends the watch.
  std::size_t peak_growth() {
    // Joining first makes peak_ this thread's to read and change.
    finish();
#ifndef KORVEL_TEST_ASAN
    EXPECT_TRUE(reset_ok_) << "the resident high-water mark could not be reset";
    // The sampler looks only about every 2 ms and can miss a short peak; the kernel's mark cannot,
    // so the larger of the two counts.
    peak_ = std::max(peak_, proc_status_kib("VmHWM") * 1024);
#endif
    // The values are unsigned: had the level only fallen since the start, the difference would
    // wrap to a huge number.
    return peak_ > base_ ? peak_ - base_ : 0;
  }

 private:
  static std::size_t now() {
#ifdef KORVEL_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return proc_status_kib("VmRSS") * 1024;
#endif
  }
  void finish() {
    done_ = true;
    // May be called twice, by peak_growth() and then by the destructor; the second time there is
    // nothing left to join.
    if (sampler_.joinable()) sampler_.join();
  }

  std::size_t runaway_;
  std::function<void()> stop_;
  [[maybe_unused]] bool reset_ok_ = true;  // read only where the high-water mark is used
  std::size_t base_ = 0;
  std::size_t peak_ = 0;
  bool stopped_ = false;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

constexpr std::size_t kMiB = 1024 * 1024;
// The bound the tests check. The watches get twice this as their runaway limit, so a test somewhat
// over the bound still finishes and reports its figure.
constexpr std::size_t kMemoryLimit = 64 * kMiB;
constexpr std::uint64_t kFloodWireBytes = 13;  // prefix and number
// What must at least get through a two-second flood: twice the connection's window, so the reader
// gave window back again and again. The sanitizer build reads some thirty times slower.
#ifdef KORVEL_TEST_ASAN
constexpr std::uint64_t kFloodFloor = kMiB;
#else
// At 13 bytes each this is about 2.58 million messages.
constexpr std::uint64_t kFloodFloor = 32 * kMiB;
#endif

// Reads a stream of numbered messages to its end, counting them in `next`; what went wrong, if
// anything.
std::string read_in_order(ServerStream<Numbered>& stream, std::uint64_t& next) {
  for (;;) {
    // The five seconds apply to each wait, not to the whole stream, so a long stream passes as
    // long as it keeps moving.
    auto item = stream.next_for(std::chrono::seconds(5), true);
    if (auto* m = std::get_if<Numbered>(&item)) {
      // next is the number due and also the count so far, so one comparison finds a message lost,
      // doubled or out of order.
      if (m->n != next) return "message " + std::to_string(m->n) + " where " + std::to_string(next) + " was due";
      ++next;
    } else if (auto* s = std::get_if<RpcStatus>(&item)) {
      return s->chain_text();
    } else if (std::holds_alternative<TypedReplyStream<Numbered>::TimedOut>(item)) {
      return "timed out";
    } else {
      // Empty means a clean end, not a full count: a stream that stopped early also lands here, so
      // callers check next as well.
      return "";
    }
  }
}

class FloodPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // One peer for each test instead of one for the suite, since a test's watch may kill it.
    peer_ = testing::start_tls_peer("support/grpc/testdata/grpc_flood_server.py");
    auto conn = connect_to_test_peer(peer_->port());
    ASSERT_TRUE(conn.has_value()) << conn.error().chain_text("; ");
    connection_ = *conn;
    transport_ = connection_transport(connection_);
    Numbered::decoded = 0;
  }
  // Ends the peer, so a call that keeps everything it is sent stops growing.
  std::function<void()> kill_peer() {
    // Takes the pid by value: the function runs on the sampler's thread and so does not touch the
    // fixture.
    return [pid = peer_->pid()] { ::kill(pid, SIGKILL); };
  }

  // Declared first and so destroyed last, after the transport and the connection that talk to it.
  std::unique_ptr<testing::PeerProcess> peer_;
  std::shared_ptr<Http2Connection> connection_;
  std::shared_ptr<CallTransport> transport_;
};

TEST_F(FloodPeer, EndlessMessagesToAUnaryCallAreDroppedAsTheyCome) {
  // Started before the call so that its base level has none of the flood in it.
  MemoryWatch watch(2 * kMemoryLimit, kill_peer());
  const auto start = std::chrono::steady_clock::now();
  auto reply = unary_call<Numbered>(*transport_, "/flood", RpcRequest<Raw>{timeout_md("2S"), Raw{""}});
  const auto took = std::chrono::steady_clock::now() - start;
  const std::size_t growth = watch.peak_growth();
  const std::uint64_t decoded = Numbered::decoded.load();
  ASSERT_FALSE(reply);
  // The reply never ends, so the call's deadline does.
  EXPECT_EQ(reply.error().code, RpcCode::Cancelled) << reply.error().chain_text();
  EXPECT_EQ(reply.error().message, "Timeout expired");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(6));
  // Every message was decoded and let go as it came.
  EXPECT_GT(decoded * kFloodWireBytes, kFloodFloor) << decoded << " messages";
  EXPECT_LT(growth, kMemoryLimit) << growth / kMiB << " MiB over " << decoded << " messages";
  std::fprintf(stderr, "unary flood: %llu messages (%llu MiB) decoded, memory rose %zu MiB\n",
               static_cast<unsigned long long>(decoded),
               static_cast<unsigned long long>(decoded * kFloodWireBytes / kMiB), growth / kMiB);
}

TEST_F(FloodPeer, StreamHoldsFewMessagesAndThePeerWaits) {
  // 13 MB: well beyond the stream's window of 8 MiB.
  constexpr std::uint64_t kCount = 1'000'000;
  MemoryWatch watch(2 * kMemoryLimit, kill_peer());
  // Without a timeout in the metadata the stream has no deadline, so the pause below cannot end
  // it.
  auto stream = server_streaming_call<Numbered>(*transport_, "/flood/" + std::to_string(kCount),
                                                RpcRequest<Raw>{Metadata(), Raw{""}});
  ASSERT_TRUE(stream) << stream.error().chain_text();
  // A reader that falls behind: the peer could send everything meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::uint64_t next = 0;
  // The 8 MiB window holds about 645,000 messages of 13 bytes, so the rest can only arrive if
  // reading gives window back.
  const std::string trouble = read_in_order(**stream, next);
  const std::size_t growth = watch.peak_growth();
  EXPECT_EQ(trouble, "");
  // Needed beside the empty trouble text, which a stream that ended cleanly but too soon would
  // give as well.
  EXPECT_EQ(next, kCount);
  EXPECT_LT(growth, kMemoryLimit) << growth / kMiB << " MiB";
  std::fprintf(stderr, "stream flood: %llu messages (%llu MiB) in order, memory rose %zu MiB\n",
               static_cast<unsigned long long>(next),
               static_cast<unsigned long long>(next * kFloodWireBytes / kMiB), growth / kMiB);
}

TEST_F(FloodPeer, StreamIsReadWhileUnaryCallsRunOnTheConnection) {
  constexpr std::uint64_t kCount = 500'000;
  // Created before the threads below, so they count towards its growth.
  korvel::testing::ThreadWatch peak;
  std::vector<std::thread> threads;
  std::string stream_trouble;
  std::uint64_t streamed = 0;
  threads.emplace_back([&] {
    auto stream = server_streaming_call<Numbered>(*transport_, "/flood/" + std::to_string(kCount),
                                                  RpcRequest<Raw>{Metadata(), Raw{""}});
    if (!stream) {
      // Kept as text and checked after the joins, because an ASSERT in here would only leave this
      // lambda and not the test.
      stream_trouble = stream.error().chain_text();
      return;
    }
    stream_trouble = read_in_order(**stream, streamed);
  });
  std::string unary_results[2];
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto reply = unary_call<Numbered>(*transport_, "/flood/3", RpcRequest<Raw>{timeout_md("5S"), Raw{""}});
        // A unary call returns its first message, number 0, and drops the others, so ten good
        // calls leave ten zeros. An error is added as text and shows in the comparison.
        unary_results[t] += reply ? std::to_string(reply->message.n) : reply.error().chain_text();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stream_trouble, "");
  EXPECT_EQ(streamed, kCount);
  EXPECT_EQ(unary_results[0], "0000000000");
  EXPECT_EQ(unary_results[1], "0000000000");
  // The three threads are the test's own, one reading the stream and two making calls, so sending
  // and receiving must happen on the callers' threads.
  EXPECT_LE(peak.peak_growth(), 3) << "the calls started threads of their own";
}

TEST_F(FloodPeer, TwoUnaryCallersUnderAFloodEndAtTheirDeadlines) {
  MemoryWatch watch(2 * kMemoryLimit, kill_peer());
  // The deadlines differ on purpose: when the first caller leaves after one second, the second
  // must go on reading the connection alone until its own time is up.
  const std::pair<std::string, std::chrono::seconds> limits[2] = {{"1S", std::chrono::seconds(1)},
                                                                   {"2S", std::chrono::seconds(2)}};
  std::string outcome[2];
  std::chrono::steady_clock::duration took[2];
  auto call = [&](int i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = unary_call<Numbered>(*transport_, "/flood", RpcRequest<Raw>{timeout_md(limits[i].first), Raw{""}});
    took[i] = std::chrono::steady_clock::now() - start;
    outcome[i] = reply ? "ok" : std::string(rpc_code_name(reply.error().code)) + ": " + reply.error().message;
  };
  // The lambda is copied but refers to this function's locals; each caller writes only slot i, and
  // the join must come before the slots are read.
  std::thread other(call, 1);
  call(0);
  other.join();
  const std::size_t growth = watch.peak_growth();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome[i], "Cancelled: Timeout expired") << i;
    EXPECT_GE(took[i], limits[i].second) << i;
    // One second of slack for each caller: neither may be held up until the other's deadline or by
    // the frames still arriving.
    EXPECT_LT(took[i], limits[i].second + std::chrono::seconds(1)) << i;
  }
  // Both floods went through and were let go as they came.
  EXPECT_GT(Numbered::decoded.load() * kFloodWireBytes, kFloodFloor);
  EXPECT_LT(growth, kMemoryLimit) << growth / kMiB << " MiB";
}

}  // namespace
}  // namespace korvel::grpc

