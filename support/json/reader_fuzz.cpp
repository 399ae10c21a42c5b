// libFuzzer target for the JSON reader: whole documents, records, variants and the skipper, read
// from text and from buffered values. Built by scripts/fuzz, never by the main tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/read_helpers.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace {

using namespace korvel::json;

constexpr std::string_view kVariants[] = {"one", "two", "three"};

Read<void> read_tag_items(Deserializer& v) {
  // Each visitor drops what it read and reports only success or failure, which is all
  // read_untagged needs to choose between them.
  const ValueVisitor alternatives[] = {
      [](Deserializer& x) -> Read<void> {
        auto m = read_string_map(x);
        if (!m) return read_fail(m.error());
        return {};
      },
      [](Deserializer& x) -> Read<void> {
        auto e = read_unit_enum(x, kVariants);
        if (!e) return read_fail(e.error());
        return {};
      },
  };
  return read_seq(v, [&](Deserializer& e) { return read_untagged(e, "Item", alternatives); });
}

Read<void> ignore(Deserializer& x) { return x.ignore(); }

struct Thing {
  std::string name;
  std::optional<std::uint16_t> count;
};

Read<void> read_kind(Deserializer& v);

// `t` only gives the rows somewhere to store their values. It must outlive the read_record call
// and is dropped on return.
Read<void> read_thing(Deserializer& d) {
  Thing t;
  return read_record(d, "struct Thing",
                     {required("name", t.name, read_string), optional("count", t.count, nullable(read_u16)),
                      Row{"tags", Presence::Defaulted, read_tag_items}, optional("kind", read_kind)});
}

Read<void> read_kind(Deserializer& v) {
  // Must come first: null() takes a null but leaves another value untouched, so the tagged read
  // below still finds the whole value.
  auto n = v.null();
  if (!n) return read_fail(n.error());
  if (*n) return {};
  auto t = read_internally_tagged(v, "internally tagged enum Kind", "type", kVariants);
  if (!t) return read_fail(t.error());
  // All three variants are read with this one set of rows; the index in `t` is not looked at.
  return read_tagged_record(t->rest, "struct variant Kind::One",
                            {Row{"name", Presence::Required, ignore}, Row{"count", Presence::Optional, ignore},
                             Row{"tags", Presence::Defaulted, ignore}, Row{"kind", Presence::Optional, ignore}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = parse_content(text)) {
    (void)write_compact(c->to_json());
    (void)c->unexpected();
    // The deserializer keeps a reference to `*c`, so both modes read the same buffered tree, which
    // lives until the if statement ends.
    for (auto mode : {Deserializer::Mode::Owned, Deserializer::Mode::Borrowed}) {
      ContentDeserializer d(*c, mode);
      (void)read_thing(d);
    }
  } else {
    (void)c.error().text();
  }
  // Runs even when parse_content refused the input, because skipping is more lenient: deep nesting
  // or bad UTF-8 inside a skipped string can still pass here.
  if (auto r = read_text(text, read_thing); !r) (void)r.error().text();
  if (auto r = read_text(text, [](Deserializer& d) { return d.ignore(); }); !r) (void)r.error().text();
  return 0;
}
