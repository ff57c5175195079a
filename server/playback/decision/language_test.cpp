/*
 * Tests language parsing and matching together with the choices built on them: the preferred audio
 * stream, the preferred subtitle track, the stored preferences and the subtitle files beside a
 * video. Most tests are tables of inputs and expected results, in which a row is named after the
 * rule that decides it. The last test writes real files to a temporary folder and uses a fake
 * index to tell indexed names from names read from disk.
 */
#include "playback/decision/language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include "playback/decision/preferences.h"
#include "playback/decision/sidecar_files.h"

#include "base/io.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

// An empty expected value means that no tag is returned. The rejected texts are "und", empty text,
// a language written as a word, a letter with a digit, and an underscore in place of the hyphen.
TEST(Language, ParseCanonicalises) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"eng", "en"},      {" ger ", "de"},    {"deu", "de"}, {"fre", "fr"},
      {"EN", "en"},       {"pt-BR", "pt-BR"}, {"iw", "he"},  {"zh-Hant", "zh-Hant"},
      {"en-GB", "en-GB"}, {"und", ""},        {"", ""},      {"English", ""},
      {"e1", ""},         {"en_US", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto tag = parse_language(text);
    EXPECT_EQ(tag ? tag->tag : "", want);
  }
}

TEST(Language, Matches) {
  struct Case {
    // The order matters: the track comes first and the wanted language second, because the
    // subtitle comparison treats them differently.
    std::string_view track, wanted;
    int audio, subtitle;
  };
  // The two scores part only where the wanted tag implies another script: "zh" for "zh-Hant" and
  // "zh-CN" for "zh-TW" are 1 for audio and 0 for subtitles. Swapping the first pair gives 1 for
  // both.
  const Case cases[] = {
      {"eng", "en", 2, 2},        {"en-GB", "en-US", 1, 1}, {"zh", "zh-Hant", 1, 0},
      {"zh-TW", "zh-Hant", 1, 1}, {"zh-Hant", "zh", 1, 1},  {"en", "en-US", 1, 1},
      {"fr", "en", 0, 0},         {"und", "und", 0, 0},     {"", "en", 0, 0},
      {"zh-CN", "zh", 1, 1},      {"zh-CN", "zh-TW", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.track) + " vs " + std::string(c.wanted));
    EXPECT_EQ(audio_language_match(c.track, c.wanted), c.audio);
    EXPECT_EQ(language_match(c.track, c.wanted), c.subtitle);
  }
}

TEST(Language, PlaylistCodes) {
  const std::pair<std::string_view, std::string_view> bcp[] = {
      {"english", ""}, {"EN", "en"},   {"fre", "fr"}, {"nob", "nb"},
      {"tgl", "tl"},   {"fil", "fil"}, {"xyz", ""}};
  for (const auto& [in, want] : bcp) EXPECT_EQ(bcp47(in), want) << in;
  // Unlike bcp47, which gives empty text for an unknown code, audio_language keeps "chr" and
  // answers "und" for text that is not two or three letters.
  const std::pair<std::string_view, std::string_view> audio[] = {
      {" ENG ", "en"}, {"ger", "de"}, {"fil", "fil"},   {"chr", "chr"},
      {"und", "und"},  {"", "und"},   {"en-US", "und"}, {"e1", "und"}};
  for (const auto& [in, want] : audio) EXPECT_EQ(audio_language(in), want) << in;
  EXPECT_EQ(language_name("nb"), "Norwegian Bokmål");
  EXPECT_EQ(language_name("en"), "English");
  // Names are looked up by the short code only, so a stream's own "eng" has to be converted first.
  EXPECT_EQ(language_name("eng"), "");
}

probe::AudioStream stream(int64_t index, std::string lang, std::string codec, int64_t channels,
                          bool dflt, std::string title = "") {
  return probe::AudioStream{.index = index,
                            .codec = std::move(codec),
                            .channels = channels,
                            .language = std::move(lang),
                            .title = std::move(title),
                            .default_ = dflt};
}

TEST(PreferredAudio, Table) {
  // Stream 0 is marked as commentary by its title alone, in capitals, and is otherwise like stream
  // 2. It sits first and is a default, so it would be an easy wrong pick if titles were ignored.
  const std::vector<probe::AudioStream> english = {
      stream(0, "eng", "aac", 2, true, "Director's COMMENTARY"),
      stream(1, "eng", "ac3", 6, false),
      stream(2, "eng", "aac", 2, true),
  };
  std::vector<probe::AudioStream> no_default = english;
  // Stream 0 stays a default, so the row using this list also shows that a default flag doesn't
  // rescue a commentary title.
  no_default[2].default_ = false;
  std::vector<probe::AudioStream> french_commentary = english;
  // The only French stream is commentary, this time by its flag, so a wish for French and then
  // English has to move on to English.
  french_commentary.push_back(stream(3, "fre", "aac", 2, false));
  french_commentary.back().commentary = true;
  // The "und" stream is the default here, yet asking for "und" must still choose nothing.
  std::vector<probe::AudioStream> regional = {stream(0, "en-GB", "aac", 2, false),
                                              stream(1, "en-US", "aac", 2, false),
                                              stream(2, "und", "aac", 2, true)};
  Profile aac_only;
  aac_only.audio_codecs = {"aac"};
  Profile both;
  both.audio_codecs = {"ac3", "aac"};
  struct Case {
    std::string name;
    std::vector<probe::AudioStream> streams;
    std::vector<std::string> languages;
    Profile profile;
    std::optional<int64_t> want;
  };
  // The first three rows peel away one advantage at a time. With only aac accepted, stream 2 wins
  // over the ac3 stream. With both accepted it still wins as the default, despite 2 channels
  // against 6. Without that flag the 6 channels of stream 1 decide.
  const Case cases[] = {
      {"copyable wins", english, {"en"}, aac_only, 2},
      {"default wins", english, {"en"}, both, 2},
      {"more channels win", no_default, {"en"}, both, 1},
      {"commentary never chosen", french_commentary, {"fr", "en"}, aac_only, 2},
      {"exact tag beats base language", regional, {"en-US"}, aac_only, 1},
      {"und never chosen", regional, {"und"}, aac_only, std::nullopt},
      {"no match", english, {"de"}, aac_only, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferred_audio(c.streams, c.languages, c.profile), c.want);
  }
}

// A picture track is one with the format "image", which also sets burn_in_only. The format is
// copied rather than moved because that later field still reads it.
SubtitleTrack sub(std::string id, std::string lang, bool forced, std::string format = "webvtt",
                  bool dflt = false) {
  return SubtitleTrack{.id = std::move(id),
                       .language = std::move(lang),
                       .format = format,
                       .forced = forced,
                       .default_ = dflt,
                       .burn_in_only = format == "image"};
}

TEST(PreferredSubtitle, Table) {
  // The lists vary which language is forced. Here the forced track is English, so with Japanese
  // audio and forced mode it must not be picked.
  const std::vector<SubtitleTrack> en_tracks = {sub("s1", "en", true), sub("s2", "en", false)};
  const std::vector<SubtitleTrack> ja_forced = {sub("s1", "ja", true), sub("s2", "en", false)};
  const std::vector<SubtitleTrack> de_en = {sub("s1", "de", true), sub("s2", "en", false)};
  const std::vector<SubtitleTrack> two_en = {sub("s1", "en", false),
                                             sub("s2", "en", false, "webvtt", true)};
  // The picture track has both the first place and the default flag, so only the preference for
  // text can make "s2" win.
  const std::vector<SubtitleTrack> pic_text = {sub("s1", "en", false, "image", true),
                                               sub("s2", "en", false)};
  struct Case {
    std::string name;
    std::vector<SubtitleTrack> tracks;
    std::string audio;
    std::vector<std::string> audio_languages;
    SubtitlePreferences prefs;
    std::string want;
  };
  // In forced mode the track has to match the audio's language, unless foreign_audio turns full
  // subtitles on for audio the person doesn't understand. Audio without a language triggers
  // neither. In "on" mode a full English track beats a forced German one, even though German is
  // listed first.
  const Case cases[] = {
      {"foreign audio starts on",
       en_tracks,
       "ja",
       {"en"},
       {.mode = "forced", .foreign_audio = true},
       "s2"},
      {"forced only, japanese", ja_forced, "ja", {"en"}, {.mode = "forced"}, "s1"},
      {"forced only, none", en_tracks, "ja", {"en"}, {.mode = "forced"}, ""},
      {"audio without a language",
       ja_forced,
       "",
       {"en"},
       {.mode = "forced", .foreign_audio = true},
       ""},
      {"non-forced pass first", de_en, "fr", {}, {.languages = {"de", "en"}, .mode = "on"}, "s2"},
      {"default breaks the tie", two_en, "", {}, {.languages = {"en"}, .mode = "on"}, "s2"},
      {"text beats picture", pic_text, "", {}, {.languages = {"en"}, .mode = "on"}, "s2"},
      {"off", two_en, "", {}, {.languages = {"en"}, .mode = "off"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferred_subtitle(c.tracks, c.audio, c.audio_languages, c.prefs), c.want);
  }
  // The switch seen in the first row, tested directly: forced mode becomes "on", and the languages
  // are taken from the audio languages.
  auto start = starting_subtitles("ja", std::vector<std::string>{"en"},
                                  {.mode = "forced", .foreign_audio = true});
  EXPECT_EQ(start.mode, "on");
  EXPECT_EQ(start.languages, std::vector<std::string>{"en"});
  // With no languages given at all, any audio counts as understood; once a list exists, Japanese
  // has to be in it.
  EXPECT_TRUE(understood_audio("ja", {}, {}));
  EXPECT_FALSE(understood_audio("ja", {}, std::vector<std::string>{"en"}));
}

TEST(AudioPreferences, Effects) {
  AudioPreferences p{.dialogue_boost = "high", .reduce_loud_sounds = "off"};
  // "off" in the preferences becomes an empty effect, the form in which AudioEffects expresses
  // off.
  EXPECT_EQ(p.effects(), (AudioEffects{.dialogue = "high"}));
  // Whole strings are compared, so key spelling, key order and the writing of empty or false
  // fields are all fixed here.
  EXPECT_EQ(json::encode(p), R"({"languages":[],"dialogueBoost":"high","reduceLoudSounds":"off"})");
  SubtitlePreferences s{.mode = "on"};
  EXPECT_EQ(json::encode(s),
            R"({"languages":[],"mode":"on","foreignAudio":false,"automaticDownload":false})");
}

TEST(Sidecars, NamesBesideTheVideo) {
  // Four names must be left out: "movie.fr.srt" because its case differs from the video's, the
  // .sup and .nfo files, and the video itself.
  const std::vector<std::string> names = {
      "Movie.en.srt",      "Movie.en.forced.srt", "Movie.srt",       "movie.fr.srt",
      "Movie.en.sup",      "Movie.nfo",           "Movie.mkv",       "Movie.SDH.EN.ass",
      "Movie.English.vtt", "Movie.pt-BR.SSA",     "Movie.eng.fr.srt"};
  auto got = sidecars_in("/m/Movie.mkv", names);
  struct Want {
    std::string path, language, codec;
    bool forced;
  };
  // Results come in byte order of the path, capitals before small letters, not in input order.
  // "English" is no code, so the file is kept without a language; of "eng" and "fr" the first
  // counts; .SSA is reported as ass.
  const std::vector<Want> want = {
      {"/m/Movie.English.vtt", "", "webvtt", false},
      {"/m/Movie.SDH.EN.ass", "en", "ass", false},
      {"/m/Movie.en.forced.srt", "en", "subrip", true},
      {"/m/Movie.en.srt", "en", "subrip", false},
      {"/m/Movie.eng.fr.srt", "en", "subrip", false},
      {"/m/Movie.pt-BR.SSA", "pt-BR", "ass", false},
      {"/m/Movie.srt", "", "subrip", false},
  };
  // Stops the test on a size mismatch, since the loop below would otherwise read past the end of
  // got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].language, want[i].language);
    EXPECT_EQ(got[i].codec, want[i].codec);
    EXPECT_EQ(got[i].forced, want[i].forced);
  }
}

// Knows one folder and returns nullopt for the rest, which means "not indexed" and is different
// from an empty list. It records the folder asked for; that member is mutable because names is
// const.
class FakeIndex : public SidecarNames {
 public:
  std::optional<std::vector<std::string>> names(std::string_view folder) const override {
    asked = std::string(folder);
    if (folder == "/known") return std::vector<std::string>{"Film.de.srt"};
    return std::nullopt;
  }
  mutable std::string asked;
};

TEST(Sidecars, IndexFirstThenTheFolder) {
  testing::TempDir dir;
  for (std::string name : {"Film.mkv", "Film.fr.srt", "Film.en.vtt"})
    ASSERT_TRUE(io::write_file_atomic(dir.path() + "/" + name, "x"));
  // Its name fits a subtitle file, so only a check of the file type can keep it out of the
  // results.
  std::filesystem::create_directory(dir.path() + "/Film.it.srt");  // not a regular file

  FakeIndex index;
  // This folder is not created on disk, so the result has to come from the index.
  auto known = sidecars_for(&index, "/known/Film.mkv");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].path, "/known/Film.de.srt");

  auto read = sidecars_for(&index, dir.path() + "/Film.mkv");
  // The index is asked first, with the folder's path without a trailing slash, and its nullopt
  // leads to reading the disk.
  EXPECT_EQ(index.asked, dir.path());
  ASSERT_EQ(read.size(), 2u);
  // English comes first although its file was written last, so the order doesn't depend on
  // creation.
  EXPECT_EQ(read[0].language, "en");
  EXPECT_EQ(read[1].language, "fr");
  // A null index is allowed and goes straight to the folder; a folder that doesn't exist gives an
  // empty list, not an error.
  EXPECT_EQ(sidecars_for(nullptr, dir.path() + "/Film.mkv").size(), 2u);
  EXPECT_TRUE(find_sidecars(dir.path() + "/missing/Film.mkv").empty());
}

}  // namespace
}  // namespace vc::playback
