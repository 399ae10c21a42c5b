/*
 * Renders values as debug text. Strings are turned into quoted, escaped literals, and structured
 * values are built as a tree of Nodes that `compact` writes on one line and `pretty` writes
 * indented over several. Both go through the recursive `render`, which appends to the caller's
 * string. Leaves are raw nodes whose text is copied unchanged, so any escaping has to happen
 * before the node is made, as `clipped_str` does through `quote`.
 */
#include "support/debug/debug.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace korvel::debug {
namespace {

bool printable(char32_t c) {
  // Must come before the switch: the plain blank is itself a space separator and would be escaped
  // there, as a no-break space is.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t n = text::utf8_sequence_length(text.substr(i), &bad);
    if (n == 0) {
      // Bytes that are not valid UTF-8 are kept visible one by one, so a lone byte FF becomes
      // \xFF. The loop advances by `bad`, which therefore has to be at least 1 here.
      for (std::size_t k = 0; k < bad; ++k) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + k]));
      i += bad;
      continue;
    }
    std::string_view seq = text.substr(i, n);
    char32_t c = text::code_point_of(seq);
    // Advance before the switch, because its cases `continue` the outer loop and would otherwise
    // meet the same character again.
    i += n;
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (!printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(seq);
    }
  }
  out += '"';
  return out;
}

Node clipped_str(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return str(text);
  // `limit` counts bytes and is below the size here, so text[cut] exists. With "a€" (61 E2 82 AC)
  // and limit 2, byte 82 is a continuation byte, cut drops to 1, and the result is "a"... (4
  // bytes).
  std::size_t cut = limit;
  // A UTF-8 character is at most four bytes: step back over the continuation bytes of the one cut.
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return Node::raw(fmt::format("{}... ({} bytes)", quote(text.substr(0, cut)), text.size()));
}

Node byte_list(std::string_view bytes) {
  std::vector<Node> items;
  items.reserve(bytes.size());
  // Going through unsigned char keeps bytes from 80 upwards positive: FF is listed as 255.
  for (unsigned char b : bytes) items.push_back(unsigned_number(b));
  return Node::list(std::move(items));
}

Node Node::raw(std::string text) { return Node(Kind::Raw, std::move(text)); }

// Names and values sit in two parallel vectors, and `render` relies on equal indexes. The first
// half of each item pair is used by maps only, so it gets an empty placeholder.
Node Node::record(std::string name, std::vector<Field> fields) {
  Node n(Kind::Record, std::move(name));
  for (auto& [k, v] : fields) {
    n.field_names_.push_back(std::move(k));
    n.items_.emplace_back(Node::raw(""), std::move(v));
  }
  return n;
}

Node Node::tuple(std::string name, std::vector<Node> items) {
  Node n(Kind::Tuple, std::move(name));
  for (auto& v : items) n.items_.emplace_back(Node::raw(""), std::move(v));
  return n;
}

Node Node::list(std::vector<Node> items) {
  Node n(Kind::List, "");
  for (auto& v : items) n.items_.emplace_back(Node::raw(""), std::move(v));
  return n;
}

Node Node::map(std::vector<std::pair<Node, Node>> entries) {
  Node n(Kind::Map, "");
  n.items_ = std::move(entries);
  return n;
}

std::string Node::compact() const {
  std::string out;
  render(out, false);
  return out;
}

std::string Node::pretty() const {
  std::string out;
  render(out, true);
  return out;
}

void Node::render(std::string& out, bool pretty) const {
  if (kind_ == Kind::Raw) {
    out += text_;
    return;
  }
  const char* open = "";
  const char* close = "";
  switch (kind_) {
    case Kind::Record: open = " {"; close = "}"; break;
    case Kind::Tuple: open = "("; close = ")"; break;
    case Kind::List: open = "["; close = "]"; break;
    case Kind::Map: open = "{"; close = "}"; break;
    case Kind::Raw: break;
  }
  out += text_;
  // An empty list or map still shows its brackets, while a record or tuple without items is just
  // its name.
  if (items_.empty()) {
    if (kind_ == Kind::List || kind_ == Kind::Map) out += std::string(open) + close;
    return;
  }
  out += open;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    std::string item;
    if (kind_ == Kind::Record) item = field_names_[i] + ": ";
    if (kind_ == Kind::Map) {
      items_[i].first.render(item, pretty);
      item += ": ";
    }
    items_[i].second.render(item, pretty);
    if (pretty) {
      // Every line of a nested item moves four blanks to the right.
      out += "\n    ";
      // Each level indents the finished text of its children, so depth adds up by itself: a value
      // two levels down has been moved twice, by eight blanks. Line feeds inside raw text are
      // indented too.
      for (char c : item) {
        out += c;
        if (c == '\n') out += "    ";
      }
      out += ',';
    } else {
      // Only records have blanks inside their braces: "P { x: 1 }" against "[1, 2]". The closing
      // blank is added after the loop.
      out += (i == 0 ? (kind_ == Kind::Record ? " " : "") : ", ");
      out += item;
    }
  }
  if (pretty) {
    out += '\n';
  } else if (kind_ == Kind::Record) {
    out += ' ';
  }
  out += close;
}

}  // namespace korvel::debug
