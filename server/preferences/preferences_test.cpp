/*
 * Tests the canonicalising of languages, the patch check and the reading of stored rows. The first
 * two run tables of cases without a database and compare the exact refusal sentence; the last
 * writes rows into a test database and reads them back through load_preferences. Rewording a
 * refusal in the code therefore means changing it here as well.
 */
#include "preferences/preferences.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "db/queries.h"

namespace vc::preferences {
namespace {

TEST(CanonicalLanguages, ChecksAndCanonicalisesEachTag) {
  const std::string bad = "subtitle languages must be BCP 47 language tags";
  struct Case {
    std::string name;
    std::vector<std::string> tags;
    std::vector<std::string> want;
    // Empty means the case must succeed and give want; otherwise want is not looked at.
    std::string refusal;
  };
  // The 65-byte tag is "en-" plus 62 letters, one past the limit of 64. The 17 tags are all "en"
  // and would shrink to one, so their refusal shows that the count is taken before duplicates are
  // dropped.
  const Case cases[] = {
      {"empty stays empty", {}, {}, ""},
      {"case is canonicalised, duplicates dropped after", {"en-us", "EN-US"}, {"en-US"}, ""},
      {"script in title case", {"zh-hant-tw"}, {"zh-Hant-TW"}, ""},
      {"deprecated language", {"iw"}, {"he"}, ""},
      {"deprecated region", {"de-BU"}, {"de-MM"}, ""},
      {"legacy tag", {"i-klingon"}, {"tlh"}, ""},
      {"an alias and its target are one", {"he", "iw-IL", "he-IL"}, {"he", "he-IL"}, ""},
      {"order kept", {"fr", "en"}, {"fr", "en"}, ""},
      {"a parse that stops early", {"en_US"}, {}, bad},
      {"empty tag", {""}, {}, bad},
      {"trailing space", {"en "}, {}, bad},
      {"leading space", {" en"}, {}, bad},
      {"undetermined", {"und"}, {}, bad},
      {"65 bytes", {"en-" + std::string(62, 'a')}, {}, bad},
      {"not a tag", {"123"}, {}, bad},
      {"one bad among good", {"en", "xx-"}, {}, bad},
      {"17 tags", std::vector<std::string>(17, "en"), {}, "choose at most 16 subtitle languages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonical_languages(c.tags, "subtitle");
    if (c.refusal.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences r, which must hold a value.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

TEST(ValidatePreferencePatch, RefusesWithItsSentencesInOrder) {
  // EXPECT is used because gtest's ASSERT macros need a function returning void and this lambda
  // returns a value. A body that fails to decode marks the test failed and goes on as an empty
  // patch.
  auto body = [](std::string_view text) {
    auto b = json::decode<UpdatePreferencesBody>(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b ? *b : UpdatePreferencesBody{};
  };
  struct Case {
    std::string body;
    std::string refusal;  // "" passes
  };
  // Bodies with two faults pin the order of the checks: mode "always" with language "und" reports
  // the mode, and "und" with size "huge" reports the languages.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"skip":{"intro":"auto"}})", ""},
      {R"({"skip":{"outro":"auto"}})", "unknown segment kind outro"},
      {R"({"skip":{"intro":"fast"}})", "unknown skip mode fast for intro"},
      {R"({"liveTVReminderMinutes":3})", "liveTVReminderMinutes must be 0, 1, 5, 10 or 15"},
      {R"({"liveTVReminderMinutes":0})", ""},
      // The minutes are checked before the subtitles.
      {R"({"liveTVReminderMinutes":3,"subtitles":{"mode":"x"}})",
       "liveTVReminderMinutes must be 0, 1, 5, 10 or 15"},
      {R"({"subtitles":{"mode":"always"}})", "subtitle mode must be off, forced or on"},
      {R"({"subtitles":{"mode":"always","languages":["und"]}})",
       "subtitle mode must be off, forced or on"},
      {R"({"subtitles":{"languages":["und"],"size":"huge"}})",
       "subtitle languages must be BCP 47 language tags"},
      {R"({"subtitles":{"size":"huge"}})",
       "subtitle size must be smaller, normal, larger or largest"},
      {R"({"audio":{"languages":["en_US"]}})", "audio languages must be BCP 47 language tags"},
      {R"({"audio":{"dialogueBoost":"max"}})", "dialogueBoost must be off, medium or high"},
      {R"({"audio":{"reduceLoudSounds":"max"}})", "reduceLoudSounds must be off, medium or high"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Status st = validate_preference_patch(body(c.body));
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(st.error().message(), c.refusal);
    }
  }
}

class StoredPreferences : public db::testing::MigratedDb {
 protected:
  // Writes straight through the query, past validate_preference_patch, so a test can store values
  // that a change would refuse.
  void store(int64_t user, const std::string& key, const std::string& value) {
    ASSERT_TRUE(q_->upsert_user_preference(ctx_, user, key, value).has_value());
  }
};

TEST_F(StoredPreferences, JunkRowsFallBackKeyByKey) {
  const int64_t ana = person("ana");
  const std::pair<std::string, std::string> stored[] = {
      {"autoplayNext", "yes"},          {"subtitles.mode", "sometimes"},
      {"subtitles.languages", "en,fr"}, {"audio.languages", "[\"fr\",\"und\"]"},
      {"liveTV.reminderMinutes", "3"},  {"skip.intro", "auto-delay"},
      {"skip.outro", "auto"},           {"skip.recap", "fast"},
      {"audio.dialogueBoost", "high"},  {"subtitles.size", "tiny"},
      {"spoilers.hide", "true"},        {"subtitles.foreignAudio", "TRUE"},
  };
  for (const auto& [k, v] : stored) store(ana, k, v);
  auto p = load_preferences(ctx_, ana, *q_);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // "yes" is not "true", so it reads as off although the default is on.
  EXPECT_FALSE(p->autoplay_next);
  EXPECT_EQ(p->subtitles.mode, "forced");
  EXPECT_TRUE(p->subtitles.languages.empty());
  // The good "fr" is lost together with "und": a list is kept whole or not at all.
  EXPECT_TRUE(p->audio.languages.empty());
  EXPECT_EQ(p->live_tv_reminder_minutes, 5);
  EXPECT_EQ(p->skip.intro, "auto-delay");
  // "fast" is no skip mode, so recap keeps its default.
  EXPECT_EQ(p->skip.recap, "ask");
  EXPECT_EQ(p->audio.dialogue_boost, "high");
  EXPECT_EQ(p->subtitles.size, "");
  EXPECT_TRUE(p->hide_spoilers);
  // The comparison is case-sensitive, so "TRUE" does not count as on.
  EXPECT_FALSE(p->subtitles.foreign_audio);
}

}  // namespace
}  // namespace vc::preferences
