/*
 * Turns the raw bytes of an HTTP body into UTF-8 text. decode_text settles the encoding first: a
 * byte order mark wins, then the charset of the Content-Type looked up in the label table, then
 * UTF-8. The encoding name then picks a decoder, first from the local ones and otherwise an ICU
 * converter opened for that one call. Malformed input does not raise an error: it shows up as
 * U+FFFD in the result. The functions share only constant tables, so no call depends on an earlier
 * one.
 */
#include "support/http/charset.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include "support/text/utf8.hpp"

namespace korvel::http {
namespace {

// One row of the lookup table. Both views point at string literals, so they stay valid for the
// whole run and can be handed out without copying.
struct Label {
  // Must be written in lower case without surrounding whitespace, because encoding_for_label
  // normalises only its input and then compares exactly. A row with a capital letter would never
  // match.
  std::string_view label;
  // The spelling matters: own_decoder and icu_name compare this name exactly, case included.
  std::string_view encoding;
};

// The label table of the Encoding Standard.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// Used for labels. It differs from the HTTP set below by the form feed, which is stripped around a
// label but not around the parts of a Content-Type.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_http_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Folds A to Z only and ignores the locale, so bytes from 0x80 on pass through unchanged and
// cannot turn into a different label.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns a view into the caller's storage, so the result lives no longer than the text behind
// `s`. Input made up of whitespace alone gives an empty view.
std::string_view trim(std::string_view s, bool (*ws)(char)) {
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The characters HTTP allows in a token: ASCII letters, digits and the listed punctuation. Space,
// '/', ';', '=', the double quote and bytes from 0x80 on are outside it.
bool is_token_char(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // An empty string needs its own check, since the loop below would accept it; this is what
  // rejects "/html" and "text/".
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// What a body no decoder can read becomes: one U+FFFD, as the replacement encoding gives.
std::string unreadable(std::string_view in) { return in.empty() ? std::string() : std::string("\xEF\xBF\xBD"); }

// A single-byte encoding: ASCII below 0x80, `high` from 0x80 on, code points equal to the byte past it.
template <std::size_t N>
std::string decode_single_byte(std::string_view in, const std::array<char16_t, N>& high) {
  // Only the 128 bytes 0x80 to 0xFF can index the table, so entries beyond that could not be
  // reached.
  static_assert(N <= 128);
  std::string out;
  // A lower bound, exact for pure ASCII. Bytes from 0x80 on take two or three bytes in UTF-8, so
  // the string may still grow.
  out.reserve(in.size());
  // The unsigned type matters: as a signed char, byte 0x93 would be negative, pass the test for
  // ASCII and be copied out raw as broken UTF-8.
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c - 0x80u < N) {
      // Example with the 32-entry windows-1252 table: byte 0x93 gives index 0x13 = 19, which is
      // below 32, and entry 19 is U+201C, the left double quotation mark.
      text::append_utf8(out, high[c - 0x80]);
    } else {
      // Reached only with a table shorter than 128 entries. With windows-1252, byte 0xE9 has index
      // 105, past the table, and becomes U+00E9.
      text::append_utf8(out, c);
    }
  }
  return out;
}

// 0x80..0x9F of windows-1252; the five unassigned bytes map to their C1 controls as the standard says.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// 0x80..0xFF of ISO-8859-16 (Latin-10): Debian's ICU data has no converter for it. 0x80..0x9F are
// the C1 controls, as in the standard's index.
constexpr std::array<char16_t, 128> kIso8859_16High = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087,  // 0x80
    0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x008D, 0x008E, 0x008F,
    0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,  // 0x90
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F,
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7,  // 0xA0
    0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B,
    0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,  // 0xB0
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C,
    0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7,  // 0xC0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,  // 0xD0
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,  // 0xE0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,  // 0xF0
    0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// ASCII stays as it is, and 0x80 to 0xFF move to the private use range U+F780 to U+F7FF. The
// original byte can be recovered from the low eight bits of each code point.
std::string decode_x_user_defined(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    // For byte 0xFF the sum is 0xF780 + 0xFF - 0x80 = 0xF7FF, the top of the range.
    text::append_utf8(out, c < 0x80 ? char32_t(c) : char32_t(0xF780 + c - 0x80));
  }
  return out;
}

using Decoder = std::string (*)(std::string_view);

// Our own decoders: where ICU decodes otherwise than the standard, and where the build's ICU data has no
// converter (Debian's has none for ISO-8859-16).
Decoder own_decoder(std::string_view encoding) {
  // The lambda captures nothing, which lets it convert to the plain function pointer Decoder; the
  // table it names is a namespace constant and needs no capture.
  if (encoding == "windows-1252") return [](std::string_view in) { return decode_single_byte(in, kWindows1252High); };
  if (encoding == "ISO-8859-16") return [](std::string_view in) { return decode_single_byte(in, kIso8859_16High); };
  if (encoding == "x-user-defined") return decode_x_user_defined;
  // Whatever its length, a non-empty body in this encoding becomes a single U+FFFD.
  if (encoding == "replacement") return unreadable;
  // Null is the signal to go on to ICU, for decode_with as well as for can_decode.
  return nullptr;
}

// ICU's name for an encoding where the standard's name would open another table or none.
std::string icu_name(std::string_view encoding) {
  // Both names share one byte table. They differ in whether the text is stored in logical or
  // visual order, which does not affect the mapping to code points.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  // The standard decodes GBK with the gb18030 decoder, whose range includes GBK.
  if (encoding == "GBK") return "gb18030";
  // The standard's Big5 index takes in the Hong Kong extension characters, which a plain Big5
  // table lacks.
  if (encoding == "Big5") return "Big5-HKSCS";
  // The standard's EUC-KR covers the extended Hangul syllables of windows-949, not just the older
  // KS X 1001 set.
  if (encoding == "EUC-KR") return "windows-949";
  return std::string(encoding);
}

using Converter = std::unique_ptr<UConverter, void (*)(UConverter*)>;

// Gives an empty pointer when ICU has no such converter, so callers must test the result before
// use. Otherwise the caller owns the converter and ucnv_close runs when the pointer goes away.
Converter open_converter(std::string_view encoding) {
  UErrorCode status = U_ZERO_ERROR;
  Converter conv(ucnv_open(icu_name(encoding).c_str(), &status), ucnv_close);
  // U_FAILURE is true for errors only. ICU also reports warnings through the status, and those
  // leave the converter usable.
  if (U_FAILURE(status)) conv.reset();
  return conv;
}

// ICU's own substitute is U+001A for some single-byte tables; the standard wants U+FFFD.
void replace_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                      UErrorCode* status) {
  // The reasons up to UCNV_IRREGULAR are unassigned, illegal and irregular input. The later ones
  // report that the converter is being reset, closed or cloned, when there is no bad input to
  // replace.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement[] = {0xFFFD};
  *status = U_ZERO_ERROR;
  // The status arrives holding the conversion error. It has to be cleared before this call,
  // because ICU functions do nothing when handed a failed status, and a status left failed would
  // stop the conversion at the first bad sequence.
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, status);
}

// Decodes with ICU, malformed or unmapped input replaced by U+FFFD.
std::string decode_icu(std::string_view in, std::string_view encoding) {
  Converter conv = open_converter(encoding);
  // Every encoding has its converter in the build's ICU data (the tests open each); should one still
  // fail, the body reads as unreadable, never as an empty text.
  if (!conv) return unreadable(in);
  UErrorCode status = U_ZERO_ERROR;
  // Has to come before the conversion below, which would otherwise use ICU's default substitution.
  ucnv_setToUCallBack(conv.get(), replace_callback, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString text(in.data(), static_cast<int32_t>(in.size()), conv.get(), status);
  // One check covers both calls above: if installing the callback failed, the conversion sees the
  // failed status and does nothing.
  if (U_FAILURE(status)) return unreadable(in);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The local decoders are asked first, so their tables win even where ICU has a converter of the
// same name, as for windows-1252.
std::string decode_with(std::string_view body, std::string_view encoding) {
  if (Decoder own = own_decoder(encoding)) return own(body);
  return decode_icu(body, encoding);
}

}  // namespace

// Maps a label as found in the wild to the standard's encoding name, ignoring ASCII case and
// surrounding whitespace. For example " Latin1 " becomes "latin1" and yields "windows-1252". An
// unknown or empty label gives no value, and the caller chooses the fallback.
std::optional<std::string> encoding_for_label(std::string_view label) {
  label = trim(label, is_ascii_ws);
  std::string key;
  key.reserve(label.size());
  for (char c : label) key.push_back(lower(c));
  for (const Label& l : kLabels) {
    if (l.label == key) return std::string(l.encoding);
  }
  return std::nullopt;
}

// Lists each encoding once, in the order of its first row in the table, so UTF-8 comes first. The
// views refer to literals and stay valid after the call.
std::vector<std::string_view> encodings() {
  std::vector<std::string_view> out;
  for (const Label& l : kLabels) {
    if (std::find(out.begin(), out.end(), l.encoding) == out.end()) out.push_back(l.encoding);
  }
  return out;
}

// Expects an encoding name rather than a label. For names without a local decoder it really opens
// an ICU converter and closes it again at once, so the answer reflects the ICU data present at run
// time.
bool can_decode(std::string_view encoding) { return own_decoder(encoding) != nullptr || open_converter(encoding); }

// Walks the parameters from left to right. A value is returned as written, without checking that
// it names a known encoding; decode_text does that through encoding_for_label.
std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  std::string_view s = trim(content_type, is_http_ws);
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
  std::size_t semi = s.find(';', slash);
  // In "text/html;charset=x" the slash is at 4 and the semicolon at 9, so the subtype has 9 - 4 -
  // 1 = 4 characters. Without a semicolon, npos as the length takes the rest of the string.
  std::string_view subtype = trim(s.substr(slash + 1, semi == std::string_view::npos ? s.npos : semi - slash - 1),
                                  is_http_ws);
  if (!is_token(subtype)) return std::nullopt;
  // At the top of each round `pos` is either on a ';' or npos. Each path through the loop must
  // restore this, since the first step skips one character unseen.
  std::size_t pos = semi;
  while (pos != std::string_view::npos && pos < s.size()) {
    ++pos;  // past ';'
    while (pos < s.size() && is_http_ws(s[pos])) ++pos;
    // Whitespace is skipped before the name but not after it, so "charset =utf-8" gives the name
    // "charset " with a trailing space, which does not match.
    std::size_t name_end = pos;
    while (name_end < s.size() && s[name_end] != ';' && s[name_end] != '=') ++name_end;
    std::string name;
    for (char c : s.substr(pos, name_end - pos)) name.push_back(lower(c));
    pos = name_end;
    // The header ended inside a name with no '=', so there is no value to read.
    if (pos >= s.size()) break;
    // A parameter without '=' is ignored, and `pos` is already on the ';' that starts the next
    // one.
    if (s[pos] == ';') continue;
    ++pos;  // past '='
    std::string value;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      while (pos < s.size() && s[pos] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. A backslash at the very end of the header has nothing to escape and is kept.
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
        value.push_back(s[pos]);
        ++pos;
      }
      // The search starts at the closing quote, so a ';' inside the quotes belongs to the value,
      // and anything between the closing quote and the next ';' is dropped. If the quote was never
      // closed, this gives npos and ends the loop.
      pos = s.find(';', pos);
    } else {
      std::size_t end = s.find(';', pos);
      value = std::string(trim(s.substr(pos, end == std::string_view::npos ? s.npos : end - pos), is_http_ws));
      pos = end;
      // An empty unquoted value does not count: "text/html; charset=; charset=utf-8" goes on and
      // finds utf-8.
      if (value.empty()) continue;
    }
    if (name == "charset" && is_token(name)) return value;
  }
  return std::nullopt;
}

// The byte order mark is tested before the header is looked at, so a body starting with EF BB BF
// is read as UTF-8 even when the header says windows-1252. The mark itself is cut off and does not
// appear in the text.
std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  // substr shortens the length to what is there, so bodies of fewer than three bytes, or none,
  // simply fail the comparison.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return decode_with(body.substr(3), "UTF-8");
  // Little-endian order: the body FF FE 41 00 loses its first two bytes, and 41 00 then decodes to
  // "A".
  if (body.substr(0, 2) == "\xFF\xFE") return decode_with(body.substr(2), "UTF-16LE");
  if (body.substr(0, 2) == "\xFE\xFF") return decode_with(body.substr(2), "UTF-16BE");
  // Stays in force when there is no Content-Type, when it has no usable charset, or when the label
  // is not in the table.
  std::string encoding = "UTF-8";
  if (content_type) {
    if (std::optional<std::string> label = charset_of_content_type(*content_type)) {
      if (std::optional<std::string> e = encoding_for_label(*label)) encoding = *e;
    }
  }
  return decode_with(body, encoding);
}

}  // namespace korvel::http
