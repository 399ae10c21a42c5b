/*
 * Serializes a JSON tree to compact text by recursive descent, appending to one string that all
 * levels share. Both `write_compact` overloads run the same template, which writes scalars in
 * place and calls itself for array elements and member values. Strings and member keys go through
 * one escaping routine, which `quote_string` also offers alone.
 */
#include "support/json/writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "support/json/number.hpp"
#include "support/text/utf8.hpp"

namespace korvel::json {

namespace {

void append_string(std::string& out, std::string_view raw) {
  std::string lossy;
  // `text` views either the caller's bytes or `lossy`, so `lossy` is declared outside the `if` to
  // outlive the loop.
  std::string_view text = raw;
  if (!text::is_valid_utf8(raw)) {
    lossy = text::utf8_lossy_maximal_subpart(raw);
    text = lossy;
  }
  out.push_back('"');
  for (char ch : text) {
    // Without the cast, a byte such as 0xC3 is negative where `char` is signed and would be taken
    // for a control character below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <typename J>
void append(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no NaN or infinity, so both become null.
      out += std::isfinite(d) ? format_f64(d) : "null";
      return;
    }
    case nlohmann::json::value_t::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        // The comma goes before each element but the first, so an empty array gives `[]`.
        if (!first) out.push_back(',');
        first = false;
        append(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
  }
}

}  // namespace

std::string write_compact(const nlohmann::json& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string write_compact(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value);
  return out;
}

std::string quote_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace korvel::json
