/*
 * Tables of titles pin down the sort form, the key and the index letter, with edge cases such as
 * near-articles, other scripts and broken UTF-8. The switch is tested by itself, when missing, and
 * while another thread flips it.
 */
#include "sorting/sorting.h"

#include <gtest/gtest.h>

#include <thread>

namespace vc::sorting {
namespace {

TEST(Title, SkipsOneLeadingArticle) {
  struct Case {
    const char* title;
    const char* skipped;
  };
  // An article matches only with its space: "Another Year" fails "an " at the third letter, and
  // "AN " matches whole, leaving an empty title.
  static const Case cases[] = {
      {"The Matrix", "Matrix"},
      {"THE MATRIX", "MATRIX"},
      {"tHe matrix", "matrix"},
      {"A Quiet Place", "Quiet Place"},
      {"an Education", "Education"},
      {"AN ", ""},
      {"the ", ""},
      {"The", "The"},  // the word alone, no space after it
      {"Theory of Everything", "Theory of Everything"},
      {"Another Year", "Another Year"},
      {"Anthem", "Anthem"},
      {"A An Odd Title", "An Odd Title"},  // only the first article goes
      {"The  Double Space", " Double Space"},
      {" The Leading Space", " The Leading Space"},
      {"The\tTab", "The\tTab"},
      {"", ""},
      {"Über", "Über"},
      {"Théâtre", "Théâtre"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(title(c.title, true), c.skipped);
    // Without skip, every title must come back unchanged, articles included.
    EXPECT_EQ(title(c.title, false), c.title);
  }
}

TEST(Key, LowerCasesAllScripts) {
  struct Case {
    const char* text;
    const char* key;
  };
  static const Case cases[] = {
      {"The Matrix", "the matrix"},
      {"ÉCOLE", "école"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"МОСКВА", "москва"},
      {"\xE2\x84\xAA", "k"},  // Kelvin sign lower-cases to a Latin k
      {"123 ABC!", "123 abc!"},
      {"already lower", "already lower"},
      {"bad \xFF byte", "bad \xFF byte"},  // invalid UTF-8 passes through
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(key(c.text), c.key);
  }
}

TEST(Letter, LatinLettersElseHash) {
  struct Case {
    const char* title;
    const char* letter;
  };
  // The letter is read from the key's first byte, so the Kelvin sign, lower-cased to "k", lands
  // under K, while "É" stays multi-byte and gives "#".
  static const Case cases[] = {
      {"Matrix", "M"},
      {"matrix", "M"},
      {"Zoo", "Z"},
      {"apple", "A"},
      {"2001", "#"},
      {"!Women", "#"},
      {"Émile", "#"},
      {"Ωmega", "#"},
      {"", "#"},
      {" Space", "#"},
      {"\xE2\x84\xAA"
       "elvin",
       "K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(letter(c.title), c.letter);
  }
}

TEST(Articles, SwitchAndMissingSwitch) {
  EXPECT_TRUE(skip(nullptr));
  auto a = new_articles(true);
  EXPECT_TRUE(a->skip());
  EXPECT_TRUE(skip(a.get()));
  a->set(false);
  EXPECT_FALSE(a->skip());
  EXPECT_FALSE(skip(a.get()));
  a->set(true);
  EXPECT_TRUE(a->skip());
  EXPECT_FALSE(new_articles(false)->skip());
}

TEST(Articles, FlippedWhileRead) {
  auto a = new_articles(true);
  // Declared after the switch, so if an assertion returns early the thread is stopped and joined
  // before the switch is destroyed.
  std::jthread flipper([&](std::stop_token st) {
    bool v = false;
    while (!st.stop_requested()) {
      a->set(v);
      v = !v;
    }
  });
  for (int i = 0; i < 100000; ++i) {
    std::string t = title("The End", a->skip());
    // Either form is right, since a flip may land before or after the read.
    ASSERT_TRUE(t == "End" || t == "The End") << t;
  }
  flipper.request_stop();
  flipper.join();
  // Set only after the join, or the flipper could overwrite it before the check.
  a->set(false);
  EXPECT_EQ(title("The End", a->skip()), "The End");
}

}  // namespace
}  // namespace vc::sorting
