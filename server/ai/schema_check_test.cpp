/*
 * Runs check_schema over a table of small forms and compares each outcome with the exact message
 * expected, so it fixes the wording of the errors as well as the rules behind them. Two helpers
 * build the forms: with_property puts one schema under the property p of a correct root, and
 * nested builds chains that probe the depth limit. Text that isn't JSON is tested apart from the
 * table, by the start of its message.
 */
#include "ai/schema_check.h"

#include <gtest/gtest.h>

#include <string>

namespace vc::ai {
namespace {

// A form nested depth levels below its root (each level one object
// property "a"), with a string at the bottom.
std::string nested(int depth) {
  // The text is built from the inside out: the string comes first and each turn wraps one more
  // object around it.
  std::string s = R"({"type":"string"})";
  for (int i = 0; i < depth; ++i)
    s = R"({"type":"object","properties":{"a":)" + s +
        R"(},"required":["a"],"additionalProperties":false})";
  // The root is one more wrapping outside the loop, so nested(0) already has its string one level
  // down. nested(10) puts it at eleven, which is why the path expected for it has eleven a's.
  return R"({"type":"object","properties":{"a":)" + s +
         R"(},"required":["a"],"additionalProperties":false})";
}

// An object form with the one property p.
std::string with_property(std::string_view p) {
  // p goes in as raw JSON text, neither quoted nor escaped, so it has to be a complete value
  // itself. The root around it keeps to the rules, which leaves p as the one place an error can
  // name.
  return std::string(R"({"type":"object","properties":{"p":)") + std::string(p) +
         R"(},"required":["p"],"additionalProperties":false})";
}

TEST(SchemaCheckTest, ErrorsNameTheirPlaceAndRule) {
  struct Case {
    std::string form;
    std::string want;  // empty: passes
  };
  // Shared by the forms that fail before any place can be named: a root that is no JSON object,
  // one without a type, and one of another type.
  const std::string root = "ai: the form's schema is not an object at its root";
  const Case cases[] = {
      {with_property(R"({"type":"string","description":"a name"})"), ""},
      {R"([1])", root},
      {R"({"properties":{}})", root},
      {R"({"type":"array","items":{"type":"string"}})", root},
      {with_property(R"({"type":"string","minLength":1})"),
       R"(ai: the form's schema at p: "minLength" is not something every provider takes)"},
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},)"
       R"("required":["a"],"additionalProperties":false})",
       R"(ai: the form's schema at the root: "b" is not in required: every property has to be)"},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],)"
       R"("additionalProperties":true})",
       "ai: the form's schema at the root: an object needs additionalProperties false"},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})",
       "ai: the form's schema at the root: an object needs additionalProperties false"},
      {R"({"type":"object","properties":{},"additionalProperties":false})",
       "ai: the form's schema at the root: an object needs its properties"},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","z"],)"
       R"("additionalProperties":false})",
       R"(ai: the form's schema at the root: required names "z", which is not a property)"},
      {with_property(R"({"type":["string","null"]})"),
       "ai: the form's schema at p: its type has to be one of object, array, string, integer, "
       "number and boolean"},
      {with_property(R"({"type":"string","enum":["a",1]})"),
       "ai: the form's schema at p: an enum's values have to be of its type"},
      {with_property(R"({"type":"number","enum":[]})"),
       "ai: the form's schema at p: an enum needs its values"},
      {with_property(R"({"type":"integer","enum":[1.5,2]})"), ""},
      {with_property(R"({"type":"boolean","enum":[true]})"),
       R"(ai: the form's schema at p: "enum" does not belong on a boolean)"},
      {with_property(R"({"type":"array","items":"string"})"),
       "ai: the form's schema at p: a list needs its items"},
      {with_property(R"({"type":"array","items":{"type":"object","properties":)"
                     R"({"name":{"type":"string","pattern":"x"}},"required":["name"],)"
                     R"("additionalProperties":false}})"),
       R"(ai: the form's schema at p.items.name: "pattern" is not something every provider takes)"},
      {with_property(R"({"type":"string","description":5})"),
       "ai: the form's schema at p: its description is not text"},
      {with_property(R"({"type":"object","properties":{"x":3},"required":["x"],)"
                     R"("additionalProperties":false})"),
       R"(ai: the form's schema at p: "x" is not a schema)"},
      {with_property(R"({"type":"string","min\"Len":1})"),
       R"(ai: the form's schema at p: "min\"Len" is not something every provider takes)"},
      {nested(9), ""},  // the bottom string is ten levels down
      {nested(10), "ai: the form's schema at a.a.a.a.a.a.a.a.a.a.a: is more than 10 levels deep"},
      {with_property(R"({"type":"number","enum":[1e400]})"), ""},
  };
  for (const auto& c : cases) {
    // Names the form in a failure's output, since all cases run through the same few checks.
    SCOPED_TRACE(c.form);
    auto st = check_schema(c.form);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      // A form that passes wrongly ends the whole test here, because reading error() below needs a
      // failed status.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  auto st = check_schema("{not json");
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared, as what follows it is the detail of the parse failure.
  EXPECT_TRUE(st.error().message().starts_with("ai: the form's schema is not JSON: "))
      << st.error().message();
}

}  // namespace
}  // namespace vc::ai
