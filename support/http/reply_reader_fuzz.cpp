// Fuzz target: the reply reader, fed arbitrary bytes in arbitrary pieces (part of the input repeated
// up to 64 times, so endless heads, chunk lines and trailers are reached), must never crash and never
// hold more than its bounds: an unparsed buffer within the head limit, a body within its limit,
// header lines that fit the budgets of the head and the trailers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/http/reply_reader.hpp"

// Input: flags, two bytes of split seed, the share of the rest fed once (0-255), the number of
// times (1-64) the remainder is fed after it, then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::http;
  if (size < 5) return 0;
  const std::uint8_t flags = data[0];
  std::uint32_t state = (static_cast<std::uint32_t>(data[1]) << 8 | data[2]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 5), size - 5);
  const std::string_view once = input.substr(0, input.size() * data[3] / 255);
  const std::string_view repeated = input.substr(once.size());
  const int repeats = 1 + (data[4] & 63);
  const bool head_request = (flags & 1) != 0;
  const std::size_t max_body = (flags & 2) != 0 ? 64 : kDefaultMaxBodyBytes;

  ReplyReader reader("error sending request for url (http://fuzz.test/)", max_body, head_request);
  auto feed = [&](std::string_view rest) {
    while (!rest.empty() && !reader.finished()) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const std::string_view part = rest.substr(0, 1 + state % ((flags & 4) != 0 ? 16 : 4096));
      rest.remove_prefix(part.size());
      reader.feed(part);
      if (reader.buffered() > kMaxReplyHead) std::abort();
    }
  };
  feed(once);
  for (int r = 0; r < repeats; ++r) feed(repeated);
  if (!reader.finished()) {
    if ((flags & 8) != 0) {
      reader.timed_out();
    } else {
      reader.end_of_stream();
    }
  }
  if (!reader.finished()) std::abort();
  Outcome out = reader.take();
  if (out) {
    if (out->body.size() > max_body || (head_request && !out->body.empty())) std::abort();
    std::size_t header_bytes = 0;
    for (const Header& h : out->headers) header_bytes += h.name.size() + h.value.size();
    if (header_bytes > 2 * kMaxReplyHead) std::abort();  // the head and the trailers
  }
  return 0;
}
