#include "catalogue/text_block.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vc::catalogue {
namespace {

// Equal texts added through add() share one place, whichever came first,
// while a text that only starts or ends like another, or one added as its
// entry's own, gets its own; every place reads back its text, through a
// move and after the block is shrunk to its texts.
TEST(TextBlock, KeepsEachSharedTextOnceAndGivesEveryTextBack) {
  TextBlock texts;
  texts.reserve(1000);
  const std::vector<std::pair<std::string_view, bool>> added = {
      {"Night Crown", true}, {"Night", true},        {"Crown", true}, {"Night Crown", true},
      {"night crown", true}, {"Night Crown", false}, {"Crown", true}, {"Night Crown 2", true}};
  std::vector<TextBlock::Ref> refs;
  for (const auto& [text, shared] : added) {
    SCOPED_TRACE(text);
    auto ref = shared ? texts.add(text) : texts.add_own(text);
    ASSERT_TRUE(ref.has_value()) << ref.error().message();
    refs.push_back(*ref);
  }
  EXPECT_EQ(refs[3].at, refs[0].at);
  EXPECT_EQ(refs[6].at, refs[2].at);
  EXPECT_NE(refs[5].at, refs[0].at);  // added as its own
  EXPECT_NE(refs[1].at, refs[0].at);  // a prefix is not the whole
  // Each distinct shared text once, and the own copy, each with its length
  // byte, after the empty text's byte.
  EXPECT_EQ(
      texts.size(),
      1 + 6 + std::string_view("Night CrownNightCrownnight crownNight CrownNight Crown 2").size());
  EXPECT_GE(texts.bytes(), 1000u);

  TextBlock moved = std::move(texts);
  // The move carries what add() finds texts by.
  auto again = moved.add("Night");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at, refs[1].at);
  moved.shrink();
  EXPECT_EQ(moved.bytes(), moved.size());
  for (size_t k = 0; k < added.size(); ++k) {
    SCOPED_TRACE(added[k].first);
    EXPECT_EQ(moved.view(refs[k]), added[k].first);
  }
}

// The empty text is the empty place and takes no bytes beyond the one
// every block starts with, shared or not.
TEST(TextBlock, EmptyTextTakesNothing) {
  TextBlock texts;
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    auto ref = shared ? texts.add("") : texts.add_own("");
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->at, 0u);
    EXPECT_EQ(texts.view(*ref), "");
  }
  EXPECT_EQ(texts.size(), 1u);
  texts.shrink();
  EXPECT_EQ(texts.view({}), "");
}

// A length takes a byte for each seven bits: texts on either side of each
// step read back whole, beside short ones, shared and found again or not.
TEST(TextBlock, LongTextsReadBackWhole) {
  TextBlock texts;
  struct Case {
    size_t size;
    size_t length_bytes;
  };
  const Case cases[] = {{1, 1}, {127, 1}, {128, 2}, {300, 2}, {16383, 2}, {16384, 3}, {70000, 3}};
  std::vector<std::string> added;
  std::vector<TextBlock::Ref> refs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text;
    for (size_t i = 0; i < c.size; ++i)
      text.push_back(static_cast<char>('a' + (i * 7 + c.size) % 26));
    const size_t before = texts.size();
    auto ref = texts.add(text);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->at, before);
    EXPECT_EQ(texts.size(), before + c.length_bytes + c.size);
    auto again = texts.add(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->at, ref->at);
    added.push_back(std::move(text));
    refs.push_back(*ref);
  }
  texts.shrink();
  for (size_t k = 0; k < added.size(); ++k) EXPECT_EQ(texts.view(refs[k]), added[k]) << k;
}

// A shrunk block only reads: every add is refused (the empty text too),
// and what it held reads as before.
TEST(TextBlock, RefusesTextsAddedAfterItWasShrunk) {
  TextBlock texts;
  auto kept = texts.add("Pilot");
  ASSERT_TRUE(kept.has_value());
  texts.shrink();
  for (std::string_view text : {"Pilot", "Other", ""}) {
    SCOPED_TRACE(text);
    auto shared = texts.add(text);
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(shared.error().is(kErrTextBlockShrunk));
    auto own = texts.add_own(text);
    ASSERT_FALSE(own.has_value());
    EXPECT_TRUE(own.error().is(kErrTextBlockShrunk));
  }
  EXPECT_EQ(texts.view(*kept), "Pilot");
  EXPECT_EQ(texts.size(), 7u);
}

// Past its reach a block refuses the text with an error that says so and
// keeps what it held, instead of a place that wraps round to the start
// (one it holds too: a full block takes nothing more). The reach is a
// Ref's: 32 bits; lengths count against it.
TEST(TextBlock, RefusesTextPastItsReachWithoutWrapping) {
  static_assert(TextBlock::kMaxBytes == 0xFFFF'FFFFu);
  TextBlock texts(14);
  ASSERT_TRUE(texts.add("12345").has_value());     // 1 + 6 bytes
  ASSERT_TRUE(texts.add_own("1234").has_value());  // 12; 2 left
  struct Case {
    std::string_view text;
    bool shared;
    bool fits;
  };
  const Case cases[] = {{"123456", true, false}, {"123456", false, false}, {"12345", true, false},
                        {"12345", false, false}, {"x", false, true},       {"y", true, false},
                        {"x", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.shared ? " shared" : " own"));
    const size_t before = texts.size();
    auto ref = c.shared ? texts.add(c.text) : texts.add_own(c.text);
    ASSERT_EQ(ref.has_value(), c.fits);
    if (ref) {
      EXPECT_EQ(texts.view(*ref), c.text);
      continue;
    }
    EXPECT_TRUE(ref.error().is(kErrTextBlockFull));
    EXPECT_EQ(ref.error().message(), fmt::format("text block full: {} bytes held, {} more would "
                                                 "pass its 14 bytes",
                                                 before, c.text.size() + 1));
    EXPECT_EQ(texts.size(), before);
  }
  EXPECT_EQ(texts.size(), 14u);
  // A block smaller than its first byte takes nothing.
  TextBlock none(0);
  auto refused = none.add_own("a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kErrTextBlockFull));
  EXPECT_EQ(none.view({}), "");
}

// A list gives every text back at its position, the empty one too, also
// past its block's reach, where texts are kept on their own; two lists are
// equal when their texts are, however each keeps them.
TEST(TextList, GivesEveryTextBackAtItsPlaceAlsoPastItsReach) {
  const std::vector<std::string> texts = {"night crown", "",     "a", std::string(200, 'z'),
                                          "night crown", "past", "x"};
  TextList roomy;
  TextList small(20);  // the first byte, "night crown", "" and "a": 15; then one past
  for (TextList* list : {&roomy, &small}) {
    list->reserve(texts.size(), 16);
    for (const std::string& t : texts) list->push_back(t);
    list->shrink();
  }
  for (const TextList* list : {&roomy, &small}) {
    ASSERT_EQ(list->size(), texts.size());
    for (size_t at = 0; at < texts.size(); ++at) EXPECT_EQ((*list)[at], texts[at]) << at;
  }
  EXPECT_TRUE(roomy == small);
  EXPECT_GT(small.bytes(), 0u);
  TextList other;
  for (const std::string& t : texts) other.push_back(t == "x" ? "y" : t);
  EXPECT_FALSE(other == roomy);
  TextList shorter;
  shorter.push_back("night crown");
  EXPECT_FALSE(shorter == roomy);
}

}  // namespace
}  // namespace vc::catalogue
