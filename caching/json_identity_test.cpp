/*
 * Runs a table of value pairs through json_equal and, for the equal ones, json_hash, then checks
 * that a few values of different kinds hash apart.
 */
#include "caching/json_identity.hpp"

#include <gtest/gtest.h>

namespace korvel::caching {
namespace {

using nlohmann::ordered_json;

// Parsing stores a non-negative integer as unsigned, while ordered_json(1) holds a signed one, so
// the table covers both holders.
ordered_json parse(const char* text) { return ordered_json::parse(text); }

struct Case {
  const char* name;
  ordered_json a;
  ordered_json b;
  bool equal;
};

TEST(JsonIdentity, KindAndValue) {
  const std::vector<Case> cases = {
      {"int vs float", ordered_json(1), ordered_json(1.0), false},
      {"parsed int vs float", parse("1"), parse("1.0"), false},
      {"unsigned vs signed", ordered_json(uint64_t(7)), ordered_json(int64_t(7)), true},
      {"negative vs huge unsigned", ordered_json(int64_t(-1)), ordered_json(uint64_t(UINT64_MAX)), false},
      {"floats numerically", parse("1.50"), parse("1.5"), true},
      {"zero signs", ordered_json(0.0), ordered_json(-0.0), true},
      {"different floats", ordered_json(0.1), ordered_json(0.2), false},
      {"null vs false", ordered_json(nullptr), ordered_json(false), false},
      {"bools", ordered_json(true), ordered_json(true), true},
      {"strings byte for byte", ordered_json("a"), ordered_json("A"), false},
      {"nested int vs float", parse(R"({"a":[1,{"b":2}]})"), parse(R"({"a":[1,{"b":2.0}]})"), false},
      {"nested equal", parse(R"({"a":[1,{"b":2}]})"), parse(R"({"a":[1,{"b":2}]})"), true},
      {"array lengths", parse("[1,2]"), parse("[1,2,3]"), false},
      {"object keys", parse(R"({"a":1})"), parse(R"({"b":1})"), false},
      {"empty object vs array", parse("{}"), parse("[]"), false},
  };
  for (const auto& c : cases) {
    // Each pair is compared in both orders, since equality must not depend on which side comes
    // first.
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.name;
    // Hashes are compared only for equal pairs; unequal values are free to collide.
    if (c.equal) {
      EXPECT_EQ(json_hash(c.a), json_hash(c.b)) << c.name;
    }
  }
  // nlohmann's own == would call the first case equal; ours must not.
  EXPECT_TRUE(ordered_json(1) == ordered_json(1.0));
}

TEST(JsonIdentity, HashSeparatesKinds) {
  EXPECT_NE(json_hash(ordered_json(1)), json_hash(ordered_json(1.0)));
  EXPECT_NE(json_hash(ordered_json(nullptr)), json_hash(ordered_json(false)));
  // Both are empty and add only a size of 0, so the hashes differ through the kind alone.
  EXPECT_NE(json_hash(parse("[]")), json_hash(parse("{}")));
}

}  // namespace
}  // namespace korvel::caching
