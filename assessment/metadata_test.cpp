/*
 * Drives the metadata fetch against a scripted local HTTP peer and checks body text, error text
 * and what the peer received. The first group covers the blocking routine: status range, charset
 * decoding, time-outs, closed connections, headers and the proxy setting. The last test runs the
 * polled form and the blocking one on the same URLs and compares results and recorded requests
 * pair by pair, so a change made to one form alone shows up there.
 */
#include "assessment/metadata.hpp"

#include <gtest/gtest.h>

#include "support/net/poll_loop.hpp"
#include "support/testing/resource_watch.hpp"
#include "support/testing/scripted_http_peer.hpp"

namespace korvel::assessment {
namespace {

using nlohmann::json;
using korvel::testing::ScriptedHttpPeer;

MetadataRequest get(const ScriptedHttpPeer& peer, const std::string& path) {
  MetadataRequest r;
  r.url = peer.url(path);
  return r;
}

TEST(FetchMetadataUrl, StatusRange) {
  ScriptedHttpPeer peer(json{{"GET /s200", {{"status", 200}, {"body", "ok"}}},
                         {"GET /s299", {{"status", 299}, {"body", "edge"}}},
                         {"GET /s199", {{"status", 199}}},
                         {"GET /s300", {{"status", 300}}},
                         {"GET /s302", {{"status", 302}, {"headers", json::array({json::array({"Location", "/s200"})})}}},
                         {"GET /s404", {{"status", 404}, {"body", "nope"}}},
                         {"GET /empty", {{"status", 200}}}});
  EXPECT_EQ(fetch_metadata_url(get(peer, "/s200"), 5000).value(), "ok");
  EXPECT_EQ(fetch_metadata_url(get(peer, "/s299"), 5000).value(), "edge");
  // An empty body is a success with empty text, not an error.
  EXPECT_EQ(fetch_metadata_url(get(peer, "/empty"), 5000).value(), "");
  for (int status : {300, 302, 404}) {
    const std::string path = "/s" + std::to_string(status);
    auto r = fetch_metadata_url(get(peer, path), 5000);
    ASSERT_FALSE(r) << status;
    // The whole URL can appear here because it has no query to redact.
    EXPECT_EQ(r.error().message(), "Non-success status code (" + std::to_string(status) +
                                       ") while accessing metadata URL: " + peer.url(path));
  }
  // The 302 was not followed.
  int followed = 0;
  for (const auto& req : peer.requests()) followed += req["target"] == "/s200" ? 1 : 0;
  // The direct /s200 request above counts as one; following the redirect would have made it two.
  EXPECT_EQ(followed, 1);
}

TEST(FetchMetadataUrl, InformationalStatusFails) {
  // A peer cannot send a final 1xx through http.server; 199 is sent as a final status line.
  ScriptedHttpPeer peer(json{{"GET /s199", {{"status", 199}}}});
  // A 1xx head is interim: the client waits for the final one, which never comes.
  auto r = fetch_metadata_url(get(peer, "/s199"), 300);
  ASSERT_FALSE(r);
}

TEST(FetchMetadataUrl, CharsetDecoding) {
  ScriptedHttpPeer peer(json
      {{"GET /latin1", {{"body_b64", "Y2Fm6Q=="}, {"headers", json::array({json::array({"Content-Type", "text/plain; charset=ISO-8859-1"})})}}},
       {"GET /unknown", {{"body_b64", "Y2Fmw6k="}, {"headers", json::array({json::array({"Content-Type", "text/plain; charset=klingon"})})}}},
       {"GET /bom", {{"body_b64", "77u/Y2Fmw6k="}, {"headers", json::array({json::array({"Content-Type", "text/plain; charset=ISO-8859-1"})})}}},
       {"GET /latin10", {{"body_b64", "qnRpaW7+ZSCk"}, {"headers", json::array({json::array({"Content-Type", "text/plain; charset=iso-8859-16"})})}}},
       {"GET /bad", {{"body_b64", "Yf9i"}}}});
  // The charset named in Content-Type decides: é is one byte in ISO-8859-1 and comes back here as
  // UTF-8.
  EXPECT_EQ(fetch_metadata_url(get(peer, "/latin1"), 5000).value(), "caf\u00e9");
  // A charset name that is not known does not fail the fetch.
  EXPECT_EQ(fetch_metadata_url(get(peer, "/unknown"), 5000).value(), "caf\u00e9");
  // A byte order mark at the start outweighs the ISO-8859-1 label and is dropped from the text.
  EXPECT_EQ(fetch_metadata_url(get(peer, "/bom"), 5000).value(), "caf\u00e9");
  // Debian's ICU data has no converter for it: decoded by charset's own table.
  EXPECT_EQ(fetch_metadata_url(get(peer, "/latin10"), 5000).value(), "\u0218tiin\u021be \u20ac");
  // No charset is given, so the body is read as UTF-8, and a byte that does not fit turns into
  // U+FFFD instead of an error.
  EXPECT_EQ(fetch_metadata_url(get(peer, "/bad"), 5000).value(), "a\uFFFDb");
}

TEST(FetchMetadataUrl, TimeoutIsASendFailureChain) {
  ScriptedHttpPeer peer(json{{"GET /slow", {{"delay", 2}, {"body", "late"}}}});
  auto r = fetch_metadata_url(get(peer, "/slow"), 50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cause(), nullptr);  // flattened into one text
  // The separator shows that more than one level of the chain went into the message.
  EXPECT_NE(r.error().message().find("; "), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST(FetchMetadataUrl, AReplyThatNeverBeganIsASendFailure) {
  // Not "Non-success status code (0)": no reply came at all.
  ScriptedHttpPeer peer(json{{"GET /closed", {{"hostile", "close-at-once"}}},
                             {"GET /continued", {{"hostile", "close-after-continue"}}}});
  for (const char* path : {"/closed", "/continued"}) {
    korvel::testing::ResourceWatch watch;
    auto r = fetch_metadata_url(get(peer, path), 2000);
    ASSERT_FALSE(r) << path;
    // The message is already the joined chain with no cause behind it, so chain_text returns that
    // same text. It names a closed connection, not a time-out.
    EXPECT_EQ(r.error().chain_text(), "error sending request for url (" + peer.url(path) +
                                          "); connection closed before the reply head arrived")
        << path;
    EXPECT_LT(watch.elapsed(), std::chrono::seconds(3)) << path;
    EXPECT_LT(watch.peak_growth_mib(), 64) << path;
  }
}

TEST(FetchMetadataUrl, SendsOnlyTheCallersHeadersAndNoProxy) {
  ScriptedHttpPeer peer(json{{"PUT /t", {{"body", "x"}}}});
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // a proxy would refuse the connection
  MetadataRequest r;
  r.method = "PUT";
  r.url = peer.url("/t");
  r.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", "120"});
  auto body = fetch_metadata_url(r, 5000);
  ::unsetenv("http_proxy");
  // Checked after unsetenv, because a failed ASSERT leaves the test at once and the variable would
  // stay set for later tests.
  ASSERT_TRUE(body) << body.error().message();
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "PUT");
  // Compared as a whole list, so one more header reported by own_headers would fail too.
  EXPECT_EQ(korvel::testing::own_headers(requests[0]),
            (std::vector<std::pair<std::string, std::string>>{{"X-aws-ec2-metadata-token-ttl-seconds", "120"}}));
}

TEST(FetchMetadataUrl, ConnectionRefused) {
  MetadataRequest r;
  r.url = "http://127.0.0.1:9/latest/api/token";
  auto body = fetch_metadata_url(r, 200);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("; "), std::string::npos) << body.error().message();
}

// The polled form returns what the routine returns, texts included, and sends the same request.
TEST(MetadataFetch, EndsWithWhatTheRoutineReturns) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // never used by either
  ScriptedHttpPeer peer(json{{"GET /ok", {{"body_b64", "Y2Fm6Q=="},
                                          {"headers", json::array({json::array({"Content-Type", "text/plain; charset=ISO-8859-1"})})}}},
                             {"GET /s302", {{"status", 302}, {"headers", json::array({json::array({"Location", "/ok"})})}}},
                             {"GET /s404", {{"status", 404}, {"body", "nope"}}},
                             {"GET /slow", {{"delay", 2}, {"body", "late"}}},
                             {"GET /closed", {{"hostile", "close-at-once"}}},
                             {"GET /flood", {{"hostile", "length-200mb"}}}});
  // Covers success, refused statuses, a time-out, dropped and oversized replies, a refused
  // connection and, last, a URL that does not parse.
  const std::string urls[] = {peer.url("/ok"), peer.url("/s302?token=x"), peer.url("/s404"), peer.url("/slow"),
                              peer.url("/closed"), peer.url("/flood"), "http://127.0.0.1:9/x", "http://[::1/"};
  for (const std::string& url : urls) {
    MetadataRequest r;
    r.url = url;
    r.headers.push_back({"Metadata", "true"});
    korvel::testing::ResourceWatch watch;
    MetadataFetch polled(r, 300);
    // For the unparsable URL the constructor has already set the result, so there is no exchange
    // to poll.
    net::drive(polled);
    // The 300 ms limit plus a second of slack, still below the delay of /slow.
    EXPECT_LT(watch.elapsed(), std::chrono::milliseconds(1300)) << url;
    EXPECT_LT(watch.peak_growth_mib(), 64) << url;
    const Result<std::string> blocking = fetch_metadata_url(r, 300);
    // Both must agree on success before either value or error is read.
    ASSERT_EQ(polled.result().has_value(), blocking.has_value()) << url;
    if (blocking) {
      EXPECT_EQ(*polled.result(), *blocking) << url;
    } else {
      EXPECT_EQ(polled.result().error().chain_text(), blocking.error().chain_text()) << url;
    }
  }
  ::unsetenv("http_proxy");
  // Each request twice, polled first, the same both times.
  const auto requests = peer.requests();
  // Six of the eight URLs reach the peer, twice each, which makes 12; a followed redirect would
  // add more.
  ASSERT_EQ(requests.size(), 12u);
  // The loop ends the polled fetch before the blocking one starts, so even entries are polled and
  // the next odd ones blocking.
  for (size_t i = 0; i < requests.size(); i += 2) {
    EXPECT_EQ(requests[i]["method"], requests[i + 1]["method"]) << i;
    EXPECT_EQ(requests[i]["target"], requests[i + 1]["target"]) << i;
    EXPECT_EQ(requests[i]["headers"], requests[i + 1]["headers"]) << i;
  }
}

}  // namespace
}  // namespace korvel::assessment
