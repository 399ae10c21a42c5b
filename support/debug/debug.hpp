#pragma once
// Debug forms: `Name { field: value }` records, `Name(value)` tuples, `[a, b]` lists, texts in double
// quotes with escapes, and the pretty form that puts each field on a line of its own:
//
//   debug::Node::record("ClientId", {{"stack_name", debug::str(id.stack_name)}, ...}).compact()
//
// Types give their form with a `debug::Node` builder; `compact()` and `pretty()` render it.
// Secret values must never be handed to a Node: build the redacted form the type calls for instead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::debug {

// `text` between double quotes; '"', '\\', control and non-printable characters escaped as
// \" \\ \t \r \n \0 \u{..}; bytes that are not UTF-8 as \xNN.
std::string quote(std::string_view text);

class Node {
 public:
  using Field = std::pair<std::string, Node>;

  // Written as given: numbers, booleans, enumeration names, None.
  static Node raw(std::string text);
  // A record; with no fields just its name.
  static Node record(std::string name, std::vector<Field> fields);
  // A tuple alternative or tuple record; with no items just its name.
  static Node tuple(std::string name, std::vector<Node> items);
  static Node list(std::vector<Node> items);
  static Node map(std::vector<std::pair<Node, Node>> entries);

  // One line: `Name { a: 1, b: "x" }`.
  std::string compact() const;
  // Multi-line, four blanks per level, a comma after every item.
  std::string pretty() const;

 private:
  enum class Kind { Raw, Record, Tuple, List, Map };
  Node(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  void render(std::string& out, bool pretty) const;

  Kind kind_ = Kind::Raw;
  std::string text_;  // the raw text or the name
  std::vector<std::pair<Node, Node>> items_;  // map entries; for other kinds the key is unused
  std::vector<std::string> field_names_;
};

inline Node str(std::string_view text) { return Node::raw(quote(text)); }
// How much of a long text a log line shows.
inline constexpr std::size_t kClipBytes = 1024;
// `str(text)` for a text of at most `limit` bytes; a longer one shows its first `limit` bytes (cut
// back to a character boundary), then `... (N bytes)` with its full length:
// "aaaa"... (450000 bytes).
Node clipped_str(std::string_view text, std::size_t limit = kClipBytes);
inline Node boolean(bool v) { return Node::raw(v ? "true" : "false"); }
inline Node number(std::int64_t v) { return Node::raw(std::to_string(v)); }
inline Node unsigned_number(std::uint64_t v) { return Node::raw(std::to_string(v)); }
inline Node none() { return Node::raw("None"); }
inline Node some(Node v) { return Node::tuple("Some", {std::move(v)}); }
// `[104, 105]`: bytes as a list of their values.
Node byte_list(std::string_view bytes);
// `Some("x")` or `None`.
inline Node optional_str(const std::optional<std::string>& v) { return v ? some(str(*v)) : none(); }
// `Some(show(*v))` or `None`; `show` gives a Node.
template <typename T, typename F>
Node optional_of(const std::optional<T>& v, F&& show) {
  return v ? some(show(*v)) : none();
}
// `[show(a), show(b), ...]`.
template <typename T, typename F>
Node list_of(const std::vector<T>& values, F&& show) {
  std::vector<Node> items;
  items.reserve(values.size());
  for (const auto& v : values) items.push_back(show(v));
  return Node::list(std::move(items));
}

}  // namespace korvel::debug
