// Answers are written as text straight from their records; the bytes must be
// those of the value tree serialized, whatever the record holds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/codec.h"

namespace vc::api {
namespace {

// Runs one record through both encoders, encode_output_to straight into a string and
// json::serialize over encode_output's tree, and compares the bytes through expect_same_text. The
// first test loops over a list of hard texts and uses the loop index to pick the other members'
// values, so that set, unset and left-out members meet in differing mixes. The second test covers
// the cases where the tree's member order or its handling of a repeated key decides the output:
// secret members, alone and nested in a list, and two members sharing a key.
enum class Shade { Light, DarkGrey };
BOOST_DESCRIBE_ENUM(Shade, Light, DarkGrey)

struct Leaf {
  std::string label;
  std::optional<int64_t> count;
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (label, count))

struct Awkward {
  std::string text;
  int64_t small = 0;
  uint64_t huge = 0;
  int32_t narrow = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::string> absent;
  std::optional<double> maybe;
  std::vector<int64_t> none;
  std::vector<Leaf> leaves;
  std::map<std::string, int64_t> counts;
  std::map<std::string, Leaf> by_name;
  Shade shade = Shade::Light;
  Time at;
  Duration took{};
  json::value raw;
  std::vector<std::string> words;
  std::string note;      // left out when empty
  int64_t extra = 0;     // left out when 0
  std::vector<int> ids;  // left out when empty
  static constexpr json::FieldOption json_options[] = {
      {"note", json::kOmitEmpty}, {"extra", json::kOmitEmpty}, {"ids", json::kOmitEmpty}};
};
// Boost.Describe shows only the members listed here, so a member added to the struct must be added
// to this list too, or the test does not cover it.
BOOST_DESCRIBE_STRUCT(Awkward, (),
                      (text, small, huge, narrow, ratio, flag, absent, maybe, none, leaves, counts,
                       by_name, shade, at, took, raw, words, note, extra, ids))

// Secret members leave the tree after the fact, the last member taking the
// place of each.
struct Secrets {
  std::string a;
  std::string token;
  std::string b;
  std::string c;
  std::string pin;
  std::string d;
  static constexpr json::FieldOption json_options[] = {{"token", json::kSecret},
                                                       {"pin", json::kSecret | json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Secrets, (), (a, token, b, c, pin, d))

// Two members under one key: the tree keeps the first written.
struct OneKey {
  std::string first;
  std::string second;
  std::vector<Secrets> inner;
  static constexpr json::FieldOption json_options[] = {{"first", json::kOmitEmpty, "name"},
                                                       {"second", 0, "name"}};
};
BOOST_DESCRIBE_STRUCT(OneKey, (), (first, second, inner))

template <class T>
void expect_same_text(const T& v) {
  // The text starts non-empty, so an encoder that replaced the string instead of appending to it
  // would fail here.
  std::string text = "prefix ";
  encode_output_to(text, v);
  EXPECT_EQ(text, "prefix " + json::serialize(encode_output(v)));
}

TEST(OutputText, AwkwardValuesAsTheTreeWritesThem) {
  // An array rather than a pointer, so that sizeof counts past the embedded NUL; the - 1 where it
  // is used drops only the closing terminator.
  constexpr char kControls[] = "\x01\x1f\x7f nul \0 end";
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\n\r\t\b\f",
      std::string(kControls, sizeof kControls - 1),
      "Am\xc3\xa9lie \xe2\x80\x94 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xac",
      "stray \xff and \xc3( cut",
      "overlong \xc0\xaf surrogate \xed\xa0\x80 past \xf4\x90\x80\x80",
      "ends cut \xe6\x9d",
  };
  const double doubles[] = {0.1,
                            -2.5e-300,
                            1e21,
                            1e20,
                            -0.0,
                            123456789.0,
                            std::nan(""),
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::max()};
  const int64_t ints[] = {0, -1, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()};
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text " + std::to_string(i));
    Awkward v;
    v.text = texts[i];
    v.small = ints[i % std::size(ints)];
    // Both values lie above the int64_t maximum, so a writer that went through a signed number
    // would print them negative.
    v.huge = i % 2 ? std::numeric_limits<uint64_t>::max() : uint64_t{1} << 63;
    v.narrow = std::numeric_limits<int32_t>::min();
    v.ratio = doubles[i % std::size(doubles)];
    v.flag = i % 2 == 1;
    if (i % 2) v.absent = texts[i];
    // Takes the double after the one in ratio: at i = 5 ratio is 123456789.0 and maybe is NaN.
    if (i % 3) v.maybe = doubles[(i + 1) % std::size(doubles)];
    if (i % 2) v.leaves = {{texts[i], std::nullopt}, {"", int64_t{7}}};
    // The text serves as a key here, so keys go through escaping and the handling of broken UTF-8
    // as well as values.
    if (i % 3) v.counts = {{texts[i], 1}, {"Z", -2}, {"a", 3}};
    if (i % 2) v.by_name = {{"k", {texts[i], int64_t{-9}}}};
    v.shade = i % 2 ? Shade::DarkGrey : Shade::Light;
    v.at = i % 2 ? Time::from_unix(1767225600, 123456789) : Time{};
    v.took = std::chrono::nanoseconds(static_cast<int64_t>(i) * 1'000'000'007);
    // The keys stand out of alphabetical order, so a writer that sorted a raw object's members
    // would be caught.
    if (i % 3 == 1) v.raw = json::parse(R"({"z":[1,2.5,{}],"a":null,"e":[]})").value();
    if (i % 3 == 2) v.raw = json::value(texts[i]);
    if (i % 2) v.words = {texts[i], "", "w"};
    if (i % 2) v.note = texts[i];
    // Zero exactly when ids is filled below: at i = 3 extra is left out and ids written, at i = 4
    // the reverse.
    v.extra = i % 3 ? static_cast<int64_t>(i) : 0;
    if (i % 3 == 0) v.ids = {1, -2, 3};
    expect_same_text(v);
    // The default record after v has its optionals unset and its lists empty, and follows another
    // element, so the separator between elements is checked too.
    expect_same_text(std::vector<Awkward>{v, Awkward{}});
    expect_same_text(std::optional<Awkward>(v));
  }
  expect_same_text(std::vector<Awkward>{});
  expect_same_text(std::optional<Awkward>{});
}

TEST(OutputText, SecretsAndSharedKeysLeaveTheTreesOrder) {
  const Secrets full{"a", "tok", "b", "c", "1234", "d"};
  const Secrets no_pin{"a", "tok", "b", "c", "", "d"};
  expect_same_text(full);
  expect_same_text(no_pin);
  std::string text;
  encode_output_to(text, full);
  // The literal pins the order itself, which two encoders wrong in the same way would not reveal.
  // From a, token, b, c, pin, d, removing token moves d into second place; pin is then last and
  // goes without moving anything.
  EXPECT_EQ(text, R"({"a":"a","d":"d","b":"b","c":"c"})");

  const OneKey cases[] = {
      {"one", "two", {full, no_pin}},  // the first member's key stays
      {"", "two", {}},                 // the first left out: the second's
  };
  for (const OneKey& k : cases) {
    SCOPED_TRACE(k.first + "/" + k.second);
    expect_same_text(k);
  }
}

}  // namespace
}  // namespace vc::api
