// The shared cleaning of text for and from a model, and the answer language.
#include "aiviewing/text.h"

#include <gtest/gtest.h>

#include "aiviewing/language.h"

namespace vc::aiviewing {
namespace {

// Portuguese and Chinese keep a region or script, so "pt-AO" goes to "pt-PT" while a bare "pt"
// goes to "pt-BR". Blank, undetermined and malformed tags give "en".
TEST(AnswerLanguage, Tags) {
  const struct {
    std::string_view tag, want;
  } cases[] = {
      {"", "en"},           {"  ", "en"},
      {"en-GB", "en"},      {"pt", "pt-BR"},
      {"pt-AO", "pt-PT"},   {"pt-BR", "pt-BR"},
      {"zh-TW", "zh-Hant"}, {"zh", "zh-Hans"},
      {"zh-CN", "zh-Hans"}, {"zh-Hant-CN", "zh-Hant"},
      {"de-CH", "de"},      {"fr-CA", "fr"},
      {"und", "en"},        {"not a tag at all", "en"},
      {" es-419 ", "es"},   {"iw", "he"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a failed row, so the trace tells which tag it was.
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(answer_language(c.tag), c.want);
  }
}

// The limit counts code points and leaves out the "…": 250 letters cut at 200 keep 200 and gain
// the mark, and five "é" (ten bytes) fit a limit of 5 unchanged.
TEST(PlainText, Cleaning) {
  const std::string a250(250, 'a');
  // The last space among the first 200 characters lies past the half.
  const std::string late = std::string(150, 'b') + ", " + std::string(100, 'c');
  // In late the space is at index 151, past the half of 200, so the cut falls there. In "ab xxx…"
  // it is at index 2, before the half of 10, so ten characters stay.
  const struct {
    std::string name, in;
    size_t n;
    std::string want;
  } cases[] = {
      {"carriage return and line feed", "one\r\ntwo", 100, "one\ntwo"},
      {"empty lines shrink to one", "first\n\n\n\nsecond", 100, "first\n\nsecond"},
      {"bidirectional mark in a word", "ab\u200Ecd", 100, "ab cd"},
      {"isolates and embeddings", "x\u2066y\u202Az", 100, "x y z"},
      {"white space runs", "  a \t  b  \n  c  ", 100, "a b\nc"},
      {"controls",
       std::string("a\x01"
                   "b\x7F"
                   "c"),
       100, "a b c"},
      {"no space: a hard cut", a250, 200, std::string(200, 'a') + "…"},
      {"space past the half: cut there, punctuation dropped", late, 200,
       std::string(150, 'b') + "…"},
      {"space in the first half: a hard cut", "ab " + std::string(300, 'x'), 10, "ab xxxxxxx…"},
      {"fits", "short", 5, "short"},
      {"a question", "Secret Horror", 300, "Secret Horror"},
      {"runes, not bytes", "ééééé", 5, "ééééé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_text(c.in, c.n), c.want);
  }
}

// Punctuation at the cut goes and punctuation before it stays. A text with no more than n words
// gets no "…".
TEST(FirstWords, Cuts) {
  const struct {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"alpha, beta, gamma", 2, "alpha, beta…"},
      {"alpha, beta, gamma", 3, "alpha, beta, gamma"},
      {"one;  two:\n three", 2, "one; two…"},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(first_words(c.in, c.n), c.want);
  }
}

}  // namespace
}  // namespace vc::aiviewing
