/*
 * Checks the exact bytes of a request, the refusals made before sending and the wording of
 * failures, without opening a connection. Tables of named cases drive the first two tests, and the
 * name is printed when a row fails. Deadlines are set clearly in the past or 10 s ahead, so the
 * results do not depend on waiting.
 */
#include "support/http/request_wire.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include "support/http/reply_reader.hpp"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Hop hop(const std::string& url, std::string method, HeaderList headers = {},
        std::optional<std::string> body = std::nullopt) {
  return Hop{url::Url::parse(url).value(), std::move(method), std::move(headers), std::move(body)};
}

// Whole texts are compared, so the order of generated and given lines, the spelling of names and
// the blank line before the body are all fixed here. The last two rows both pass proxy
// credentials; they may appear only in the absolute form, since in origin form they would reach
// the target server.
TEST(RequestBytes, EachFormByteForByte) {
  struct Case {
    std::string name;
    Hop hop;
    bool absolute_form;
    std::optional<std::string> proxy_authorization;
    std::string want;
  } cases[] = {
      {"origin form, no body", hop("http://169.254.169.254/latest/api/token", "PUT",
                                   {{"X-aws-ec2-metadata-token-ttl-seconds", "120"}}),
       false, std::nullopt,
       "PUT /latest/api/token HTTP/1.1\r\nHost: 169.254.169.254\r\nX-aws-ec2-metadata-token-ttl-seconds: 120\r\n\r\n"},
      {"query, port, empty value, body", hop("http://h.test:8080/p?a=1", "POST", {{"X-E", ""}}, "abc"), false,
       std::nullopt, "POST /p?a=1 HTTP/1.1\r\nHost: h.test:8080\r\nX-E:\r\nContent-Length: 3\r\n\r\nabc"},
      {"the caller's Host and length stay", hop("http://h.test/", "POST", {{"host", "other"}, {"Content-Length", "2"}}, "ab"),
       false, std::nullopt, "POST / HTTP/1.1\r\nhost: other\r\nContent-Length: 2\r\n\r\nab"},
      {"HEAD sends no body", hop("http://h.test/", "HEAD", {}, "ignored"), false, std::nullopt,
       "HEAD / HTTP/1.1\r\nHost: h.test\r\n\r\n"},
      {"URL credentials", hop("http://u%40x:p@h.test/", "GET"), false, std::nullopt,
       "GET / HTTP/1.1\r\nHost: h.test\r\nAuthorization: Basic dUB4OnA=\r\n\r\n"},
      {"absolute form to a proxy, with its credentials", hop("http://h.test:81/x", "GET"), true, "Basic cHg6cw==",
       "GET http://h.test:81/x HTTP/1.1\r\nHost: h.test:81\r\nProxy-Authorization: Basic cHg6cw==\r\n\r\n"},
      {"no proxy credentials in origin form", hop("http://h.test/x", "GET"), false, "Basic cHg6cw==",
       "GET /x HTTP/1.1\r\nHost: h.test\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_bytes(c.hop, c.absolute_form, c.proxy_authorization), c.want) << c.name;
  }
}

Request request_to(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(CheckRequest, RefusesBeforeAnythingIsSent) {
  std::stop_source stopped;
  // check_request looks at the token once and does not wait, so the stop has to be requested
  // before the loop below.
  stopped.request_stop();
  Request method = request_to("http://h.test/");
  method.method = "GE T";
  Request framed = request_to("http://h.test/");
  framed.headers = {{"Transfer-Encoding", "chunked"}};
  Request stop = request_to("http://h.test/a?q");
  stop.stop = stopped.get_token();
  Request no_time = request_to("http://h.test/");
  // connect_timeout keeps its 10 s default, which shows that one zero limit is enough to refuse
  // the request.
  no_time.timeout = 0ms;
  struct Case {
    std::string name;
    Request request;
    Failure::Kind kind;
    std::string text;
  } cases[] = {
      {"scheme", request_to("ftp://h.test/"), Failure::Kind::kRequest, "builder error: URL scheme is not allowed"},
      {"method", method, Failure::Kind::kRequest, "builder error: invalid HTTP method"},
      {"framing", framed, Failure::Kind::kRequest,
       "builder error: header Transfer-Encoding is not allowed: the client frames the body"},
      {"stopped", stop, Failure::Kind::kSend, "error sending request for url (http://h.test/a): request canceled"},
      {"no time", no_time, Failure::Kind::kSend, "error sending request for url (http://h.test/): operation timed out"},
  };
  for (const Case& c : cases) {
    auto checked = check_request(c.request);
    // Must be an ASSERT: the lines below read the error, which exists only when the check failed.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind, c.kind) << c.name;
    EXPECT_EQ(checked.error().error.chain_text(), c.text) << c.name;
  }
  auto fine = check_request(request_to("http://h.test/x#frag"));
  ASSERT_TRUE(fine);
  // The fragment is still on the returned URL, while a Hop's target is meant to have none, so it
  // has to be removed between the two.
  EXPECT_EQ(fine->href(), "http://h.test/x#frag");
}

TEST(StepFailures, TimeAndStopHaveTheirOwnTexts) {
  const std::string context = "error sending request for url (http://h.test/)";
  const Error refused("tcp connect error", Error("Connection refused (os error 111)"));
  Failure f = connect_failure(context, refused, Clock::now() + 10s, false);
  EXPECT_EQ(f.kind, Failure::Kind::kSend);
  // Only the first joint uses the "; " separator. connect_failure flattens the connector's chain
  // into one text with the default ": " before wrapping it, so the inner joint no longer follows
  // the caller's separator.
  EXPECT_EQ(f.error.chain_text("; "), context + "; tcp connect error: Connection refused (os error 111)");
  EXPECT_FALSE(f.timed_out);
  // The deadline 1 ms in the past sets the flag; the words "timed out" in the cause play no part.
  EXPECT_TRUE(connect_failure(context, Error("tcp connect error", Error("timed out")), Clock::now() - 1ms, false).timed_out);
  // The deadline is still ahead and the cause is a refusal, yet the canceled flag outranks both
  // and the refusal's text disappears.
  f = connect_failure(context, refused, Clock::now() + 10s, true);
  EXPECT_TRUE(f.canceled);
  EXPECT_EQ(f.error.chain_text(), context + ": request canceled");

  // Here the cause's own "timed out" is replaced by the common time-out text, because the total
  // deadline has passed.
  f = step_failure(Failure::Kind::kSend, context, Error("timed out"), Clock::now() - 1ms, false);
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(f.error.chain_text(), context + ": operation timed out");
  // With time left and no stop, the cause's text is kept and neither flag is set.
  f = step_failure(Failure::Kind::kSend, context, Error("Broken pipe (os error 32)"), Clock::now() + 10s, false);
  EXPECT_FALSE(f.timed_out || f.canceled);
  EXPECT_EQ(f.error.chain_text(), context + ": Broken pipe (os error 32)");
}

}  // namespace
}  // namespace korvel::http
