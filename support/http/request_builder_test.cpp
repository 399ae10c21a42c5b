/*
 * Exercises the builder through a client with known options and compares the finished Request, or
 * the error text, with exact values. Nothing is sent, so the host names need not exist.
 */
#include "support/http/request_builder.hpp"

#include <gtest/gtest.h>

namespace korvel::http {
namespace {

using namespace std::chrono_literals;

Client make_client() {
  ClientOptions o;
  o.connect_timeout = 3s;
  o.timeout = 7s;
  o.proxy = ProxySetting::none();
  return *Client::create(o);
}

TEST(RequestBuilder, BuildsWithDefaultsAndAppendedParts) {
  Client client = make_client();
  RequestBuilder b = client.request("POST", "http://h.example:80/token?grant=1");
  // X-A and x-a are the same name in different case; both must survive, in order, because header()
  // appends and does not replace.
  b.header("X-A", "1").header("x-a", "2").query("a", "b").query("q", "x &y").body("data");
  Result<Request> r = b.build();
  ASSERT_TRUE(r) << r.error().chain_text();
  EXPECT_EQ(r->method, "POST");
  // Port 80 is the default for http, so the parsed URL drops it. The new pairs follow the existing
  // grant=1, with the space written as + and the & as %26.
  EXPECT_EQ(r->url, "http://h.example/token?grant=1&a=b&q=x+%26y");
  EXPECT_EQ(r->headers, (HeaderList{{"X-A", "1"}, {"x-a", "2"}, {"Accept", "*/*"}}));
  EXPECT_EQ(r->body, "data");
  EXPECT_EQ(r->connect_timeout, 3s);
  EXPECT_EQ(r->timeout, 7s);
  EXPECT_EQ(r->proxy.mode, ProxySetting::Mode::kNone);
}

TEST(RequestBuilder, AGivenAcceptReplacesTheDefault) {
  Result<Request> r = make_client().request("GET", "https://h/").header("accept", "text/plain").build();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers, (HeaderList{{"accept", "text/plain"}}));
  EXPECT_FALSE(r->body);
}

TEST(RequestBuilder, KeepsTheFirstError) {
  struct Case {
    std::string method;
    std::string url;
    std::string header_name;
    std::string header_value;
    std::string error;
  };
  // The first row has a bad port and a bad header value; only the port may be reported, since the
  // constructor runs before header().
  const Case cases[] = {
      {"GET", "http://h:8080token", "X", "a\nb", "builder error: invalid port number"},
      {"GET", "http://h/", "X", "a\r\nb", "builder error: invalid HTTP header value of header X"},
      {"GET", "http://h/", "Bad Name", "v", "builder error: invalid HTTP header name"},
      {"GET", "/relative", "X", "v", "builder error: relative URL without a base"},
      {"GET", "mailto:x@y", "X", "v", "builder error: URL has no host"},
      {"BAD METHOD", "http://h/", "X", "v", "builder error: invalid HTTP method"},
  };
  for (const Case& c : cases) {
    RequestBuilder b = make_client().request(c.method, c.url);
    // These calls follow the failure and must leave the first text in place, even where the URL
    // was refused and there is none to append to.
    b.header(c.header_name, c.header_value).header("Y", "\x01").query("k", "v").body("x");
    EXPECT_TRUE(b.failed());
    Result<Request> r = b.build();
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().chain_text(), c.error) << c.url;
  }
}

}  // namespace
}  // namespace korvel::http
