/*
 * Checks, decodes and writes UTF-8. One strict function measures the sequence at the start of a
 * text, or says how long the bad part is; the validity checks, the lossy copies and the code point
 * reader all step through their input by its answer. On bytes still to be read each step is at
 * least one, so those loops end. The lossy functions and the reader differ only in how far they
 * move past a bad part.
 */
#include "support/text/utf8.hpp"

namespace korvel::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A lead byte of 0xC2 to 0xF4 and the continuation bytes after it, at most as many as it announces;
// 1 for any other byte.
std::size_t announced_run_length(std::string_view bytes) {
  // Reads the first byte unchecked, so `bytes` must not be empty.
  const unsigned char lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t announced = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                              : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
  std::size_t n = 1;
  while (n < announced && n < bytes.size() && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t* bad_length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto bad = [&](std::size_t n) {
    if (bad_length != nullptr) *bad_length = n;
    return std::size_t{0};
  };
  if (bytes.empty()) return bad(0);
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // After 0xE0 a second byte below 0xA0 would spell a value under U+0800, an overlong form;
    // after 0xED one above 0x9F would spell a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    // After 0xF0 a second byte below 0x90 would be overlong, being under U+10000; after 0xF4 one
    // above 0x8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte, 0xC0 or 0xC1 (which could start only overlong forms), or 0xF5 and
    // above.
    return bad(1);
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= bytes.size()) return bad(i);
    const unsigned char b = byte(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The byte that does not fit is left out of the bad length: "\xE2\x82x" fails at i = 2, so the
    // next read starts at the 'x'.
    if (b < l || b > h) return bad(i);
  }
  return need;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<std::string_view> from_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence_length(bytes.substr(i), &bad);
    if (n == 0) {
      const unsigned char lead = static_cast<unsigned char>(bytes[i]);
      // Incomplete means the bad part runs to the end of the text, so more input could still
      // finish it. The lead test is needed because a final 0xFF also reaches the end, with a bad
      // length of 1, yet nothing could complete it.
      if (lead >= 0xC2 && lead <= 0xF4 && i + bad == bytes.size())
        return fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
      return fail("invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i));
    }
    i += n;
  }
  // The result views the caller's bytes, which must outlive it.
  return bytes;
}

std::string utf8_lossy_maximal_subpart(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence_length(bytes.substr(i), &bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf8_lossy_per_byte(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) {
      out += kReplacement;
      // Moves one byte even when the bad part is longer; the continuation bytes left over then
      // fail in turn and get a replacement each.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t code_point_of(std::string_view sequence) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  // The size alone picks the layout, and the masks strip the marker bits: E2 82 AC gives 0x2000 |
  // 0x80 | 0x2C = U+20AC.
  switch (sequence.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

char32_t next_code_point(std::string_view bytes, std::size_t& at, Utf8Replacement replacement) {
  const std::string_view rest = bytes.substr(at);
  std::size_t bad = 0;
  if (std::size_t n = utf8_sequence_length(rest, &bad); n != 0) {
    at += n;
    return code_point_of(rest.substr(0, n));
  }
  // `rest` is not empty by the caller's contract, so `bad` is at least 1 and each choice moves
  // `at` forward.
  switch (replacement) {
    case Utf8Replacement::kMaximalSubpart: at += bad; break;
    case Utf8Replacement::kPerByte: at += 1; break;
    case Utf8Replacement::kAnnouncedSequence: at += announced_run_length(rest); break;
  }
  return 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
  // The bounds are the largest values that 7, 11 and 16 payload bits hold, plus one, so the
  // shortest form is chosen. U+20AC takes three bytes: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace korvel::text
