// Questions while watching without the frame: the moment and its clock,
// the model's input for a film and an episode, the name words and the
// naming lines, the cast matching, the people placed from the left, and
// the frame's ffmpeg arguments by HDR kind and transcoder abilities.
#include "aiviewing/scene/scene.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai/schema_check.h"
#include "aiviewing/text.h"
#include "testing/testing.h"

namespace vc::aiviewing {
namespace {

// The moment is floored to a second and, when the duration is known, capped at the last whole
// second strictly before it. With a length of 3600000 a position of 3600000 becomes 3599000, while
// 3599999 in a file of 3600500 is only floored. A duration of 0 sets no upper limit, and a file
// shorter than a second still gives 0, not a negative moment.
TEST(SceneMoment, FlooredToASecondAndBeforeTheEnd) {
  struct Case {
    int64_t position, duration, want;
  } cases[] = {
      {754321, 0, 754000},
      {754321, 3600000, 754000},
      {9999999, 3600000, 3599000},
      {3600000, 3600000, 3599000},
      {500, 800, 0},
      {0, 0, 0},
      {3599999, 3600500, 3599000},
      {1999, 2000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.position << " of " << c.duration);
    EXPECT_EQ(scene_moment(c.position, c.duration), c.want);
  }
}

// The clock cuts off the milliseconds instead of rounding, so 245999 stays 4:05. The first field
// is not padded, the minutes gain a leading zero once hours are shown, and ten hours do not wrap.
TEST(SceneClock, MinutesUnderAnHourThenHours) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0:00"},           {245000, "4:05"},     {245999, "4:05"},
               {3599000, "59:59"},    {3600000, "1:00:00"}, {3723000, "1:02:03"},
               {36000000, "10:00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(scene_clock(c.ms), c.want);
  }
}

TEST(SceneAbout, LinesOnlyForWhatIsThereAndTheOriginalTitleOnlyWhenItDiffers) {
  // The original title is compared without regard to case or outer spaces, so "ALIEN" against "
  // Alien " adds no line. The empty lead and tagline add none either.
  EXPECT_EQ(scene_about("", "ALIEN", " Alien ", R"(["Horror","Science Fiction"])", "", "In space."),
            (std::vector<std::string>{"Genres: Horror, Science Fiction",
                                      "What it is about, as its own page says: In space."}));
  // Genres that do not parse as JSON cost only their own line; the lead, the original title and
  // the tagline still come through in order.
  EXPECT_EQ(scene_about("The show: Dark (2017)", "Dark\u00e9", "Dark", "not json", "Tag", ""),
            (std::vector<std::string>{"The show: Dark (2017)", "Original title: Dark\u00e9",
                                      "Tagline: Tag"}));
  const std::string crew =
      R"([{"personId":1,"name":"Ann","job":"Director"},{"personId":1,"name":"Ann","job":"Director"},)"
      R"({"personId":2,"name":"Bo","job":"Director"},{"personId":3,"name":"Cy","job":"Writer"},)"
      R"({"personId":4,"name":"Di","job":"Director"},{"personId":5,"name":"Ed","job":"Director"},)"
      R"({"personId":6,"name":"Flo","job":"Director"}])";
  // Ann is listed twice but named once, Cy is skipped for another job, and Flo is left out because
  // she would be the fifth distinct director and the list stops at four.
  EXPECT_EQ(crew_names(crew, "Director"), "Ann, Bo, Di, Ed");
  // The job must match in its exact case, and unreadable JSON gives an empty text instead of an
  // error.
  EXPECT_EQ(crew_names(crew, "director"), "");
  EXPECT_EQ(crew_names("{", "Director"), "");
}

// A film whose cast holds the awkward rows on purpose: Ripley billed twice, an actor without a
// character, and Jones without an actor. The expected input keeps the first Ripley, drops the
// nameless row and prints Jones alone.
Scene film_scene() {
  Scene s;
  s.title = "Alien (1979), a film";
  s.kind = "movie";
  s.tmdb = 348;
  s.about = {"Genres: Horror", "Directed by: Ridley Scott"};
  s.ms = 3599000;
  s.duration_ms = 3600000;
  s.cast = {{.character = "Ripley", .actor = "Sigourney Weaver", .person_id = 10205},
            {.character = "Dallas", .actor = "Tom Skerritt", .person_id = 4139},
            {.character = "Ripley", .actor = "Someone Else", .person_id = 9},
            {.character = "", .actor = "Uncredited", .person_id = 8},
            {.character = "Jones", .actor = ""}};
  return s;
}

// The expected text is compared whole, so the order of the sections and the blank lines between
// them are part of what is kept. The moment is 3599000 of 3600000, or 99.97 percent, and is
// written as 99 because the share is cut off, not rounded up to 100.
TEST(SceneInput, AFilmWholeWithNamingLinesSubtitlesAndTheQuestion) {
  const Scene s = film_scene();
  SceneSubtitles subs;
  subs.naming = {{.start = 65000, .text = "Dallas, come in."}};
  // These two cues start half a second apart and both print as 59:58, which shows that lines
  // sharing a stamp are not merged.
  subs.cues = {{.start = 3598000, .text = "Run!"}, {.start = 3598500, .text = "Now!"}};
  const AskAboutSceneBody who{.position_ms = 3599999, .question = "who"};
  EXPECT_EQ(scene_input(s, who, subs),
            "Watching: Alien (1979), a film\n"
            "Genres: Horror\n"
            "Directed by: Ridley Scott\n"
            "The moment: 59:59 into 1:00:00, about 99% of the way through\n"
            "\n"
            "The cast: each character as the cast list names them and who plays them, the leads "
            "first:\n"
            "- Ripley, played by Sigourney Weaver\n"
            "- Dallas, played by Tom Skerritt\n"
            "- Jones\n"
            "\n"
            "Earlier lines that name a character, by time into the file:\n"
            "[1:05] Dallas, come in.\n"
            "\n"
            "Subtitles just before the moment, by time into the file:\n"
            "[59:58] Run!\n"
            "[59:58] Now!\n"
            "\n"
            "Question: Who is in this scene?");
}

// Without a duration the moment line has neither a total nor a percentage. A missing cast and
// missing subtitles are said outright as "(none known)" and "(none)", whereas the section for
// earlier lines that name a character disappears when it is empty.
TEST(SceneInput, AnEpisodeWithEarlierEpisodesNoDurationAndEachQuestion) {
  Scene s;
  s.title = "Dark, season 2 episode 3, \"Ghosts\"";
  s.kind = "show";
  s.about = {"The show: Dark (2017)"};
  s.ms = 245000;
  // The quotes inside the first title must come out escaped, since the input puts the title itself
  // between quotes.
  s.before = {
      {.season_number = 1, .number = 10, .title = "Alpha \"and\" Omega", .overview = "End."},
      {.season_number = 2, .number = 2, .title = "Dark Matter", .overview = "More."}};
  const SceneSubtitles none;
  EXPECT_EQ(scene_input(s, {.question = "happened"}, none),
            "Watching: Dark, season 2 episode 3, \"Ghosts\"\n"
            "The show: Dark (2017)\n"
            "The moment: 4:05\n"
            "\n"
            "The cast: each character as the cast list names them and who plays them, the leads "
            "first:\n"
            "(none known)\n"
            "\n"
            "The episodes before this one:\n"
            "S1E10 \"Alpha \\\"and\\\" Omega\": End.\n"
            "S2E2 \"Dark Matter\": More.\n"
            "\n"
            "Subtitles just before the moment, by time into the file:\n"
            "(none)\n"
            "\n"
            "Question: What just happened?");
  // Only an own question uses the text: it is trimmed, its quotes are escaped and it is put in
  // quotes. For "who" the text is dropped even when it is filled in.
  struct Case {
    AskAboutSceneBody body;
    const char* ending;
  } cases[] = {
      {{.question = "missed"},
       "Question: What have I missed? Catch me up on the story so far, up to the moment."},
      {{.question = "own", .text = "  Why is she \"angry\"?\n "},
       "Question: The person asks, in their own words: \"Why is she \\\"angry\\\"?\""},
      {{.question = "who", .text = "ignored"}, "Question: Who is in this scene?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.question);
    const std::string input = scene_input(s, c.body, none);
    // The two line breaks in front make sure the question stands as the last paragraph by itself,
    // with nothing after it.
    EXPECT_TRUE(input.ends_with(std::string("\n\n") + c.ending)) << input;
  }
}

// Exactly one of the two picture sentences may appear, because the one without a picture also
// tells the model to leave people empty. The language sentence has to close the instructions in
// both forms, and the tag goes in as given, region included.
TEST(SceneInstructions, PictureOrNotAndTheLanguageLast) {
  const std::string with = scene_instructions(true, "de");
  EXPECT_NE(with.find(" With it comes one frame of the picture at the moment."), std::string::npos);
  EXPECT_EQ(with.find("There is no picture"), std::string::npos);
  EXPECT_TRUE(
      with.ends_with("Write appearance, clues, story and text in the language with the tag de."));
  const std::string without = scene_instructions(false, "pt-BR");
  EXPECT_NE(without.find(" There is no picture: answer from the text alone, and leave people "
                         "empty."),
            std::string::npos);
  EXPECT_TRUE(without.ends_with("the tag pt-BR."));
}

// Titles and common words such as Doctor, Mr., The and King go, as do the lower case "young" and
// the two-letter "Al". Sam is kept once. A hyphen splits a name into two words, but the apostrophe
// in O'Brien does not.
TEST(NameWords, StopWordsLowerCaseShortAndRepeatedWordsLeftOut) {
  EXPECT_EQ(name_words({"Doctor Ruth Bell", "Sam / young Sam", "Al", "Mr. O'Brien",
                        "The King of Spain", "Zoë-Ann"}),
            (std::vector<std::string>{"Ruth", "Bell", "Sam", "O'Brien", "Spain", "Zoë", "Ann"}));
  // Seventy distinct names go in and sixty come out, which is the limit on the words looked for.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("Name" + std::to_string(i));
  EXPECT_EQ(name_words(many).size(), 60u);
}

// A lower case "anna" does not count, so an ordinary word that happens to equal a name is not
// taken for it. A digit is part of a word, which is why Anna2 is no match, and capitals work
// beyond ASCII, as ZOË for Zoë shows.
TEST(SaysWord, WholeWordsAsWrittenOrInCapitals) {
  struct Case {
    const char* text;
    const char* word;
    bool want;
  } cases[] = {
      {"ANNA: Stop!", "Anna", true},
      {"Anna, wait.", "Anna", true},
      {"anna, wait.", "Anna", false},
      {"Annabel is here", "Anna", false},
      {"Hannah and Anna", "Anna", true},
      {"Where is Anna2?", "Anna", false},
      {"Ask Ännaxx or Anna.", "Anna", true},
      {"Zoë!", "Zoë", true},
      {"ZOË!", "Zoë", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(says_word(c.text, c.word), c.want);
  }
}

// Line i starts at i seconds, so starts() can turn a result back into the line numbers that the
// expectations list.
std::vector<SceneCue> cues_saying(const std::vector<std::string>& texts) {
  std::vector<SceneCue> out;
  for (size_t i = 0; i < texts.size(); ++i)
    out.push_back({.start = static_cast<int64_t>(i) * 1000, .text = texts[i]});
  return out;
}

std::vector<int64_t> starts(const std::vector<SceneCue>& cues) {
  std::vector<int64_t> out;
  for (const auto& c : cues) out.push_back(c.start / 1000);
  return out;
}

TEST(NamingCues, OnceWithNeighboursTenTimesByFourPassesWithinTheBudget) {
  // Said once: that line and its neighbours.
  std::vector<std::string> texts(9, "filler");
  texts[4] = "Ripley, over here.";
  EXPECT_EQ(starts(naming_cues(cues_saying(texts), {"Ripley"}, 3000)),
            (std::vector<int64_t>{3, 4, 5}));

  // Said ten times among 40 lines: first, last, second and second to last
  // with their neighbours.
  std::vector<std::string> many(40, "filler line here");
  for (int i = 0; i < 10; ++i) many[2 + i * 4] = "Dallas!";
  EXPECT_EQ(starts(naming_cues(cues_saying(many), {"Dallas"}, 3000)),
            (std::vector<int64_t>{1, 2, 3, 5, 6, 7, 33, 34, 35, 37, 38, 39}));
  // Each line costs its bytes and 10: the first and last mentions fill 34,
  // and no neighbour of 26 fits beside them.
  EXPECT_EQ(starts(naming_cues(cues_saying(many), {"Dallas"}, 34)), (std::vector<int64_t>{2, 38}));
  EXPECT_TRUE(naming_cues(cues_saying(many), {"Lambert"}, 3000).empty());
  EXPECT_TRUE(naming_cues({}, {"Dallas"}, 3000).empty());
  // Neither word of "the doctor" is a usable name word, so there is nothing to look for even
  // though the budget is ample.
  EXPECT_TRUE(naming_cues(cues_saying(many), {"the doctor"}, 3000).empty());
}

TEST(NewestWithin, TheNewestLinesStayWithinTheBudget) {
  const auto cues = cues_saying({"aaaa", "bbbb", "cccc"});  // 14 each
  // The budget may be used up exactly: three lines at 14 cost 42 and all fit. At 41 the oldest
  // line is the one to go, and at 13 not even one line fits. What remains stays oldest first.
  EXPECT_EQ(starts(newest_within(cues, 42)), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(starts(newest_within(cues, 41)), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(newest_within(cues, 13).empty());
}

// The rows are chosen to collide: two characters named Smith, one actor as both Mara and her young
// self, another as both Tess and Nurse, and an actor with no character. Changing a row can alter
// which names are ambiguous in the tests that use it.
Scene cast_scene() {
  Scene s;
  s.kind = "movie";
  s.tmdb = 1;
  s.cast = {{.character = "Ada / The Pilot", .actor = "Jo Quill", .person_id = 1},
            {.character = "John Smith", .actor = "Max Row", .person_id = 2},
            {.character = "Agent Smith", .actor = "Lee Bay", .person_id = 3},
            {.character = "Mara", .actor = "Kim Dell", .person_id = 4},
            {.character = "Mara (young)", .actor = "Kim Dell", .person_id = 4},
            {.character = "Tess", .actor = "Pat Ode", .person_id = 5},
            {.character = "Nurse", .actor = "Pat Ode", .person_id = 5},
            {.character = "", .actor = "Uma Vey", .person_id = 6}};
  return s;
}

// A name that could mean two rows gives none, so "Smith" fails while "john" finds its only row. An
// exact match goes first, which is why "Mara" is not ambiguous with "Mara (young)". An actor's
// name alone works only when it leads to one row with a character: Max Row does, Pat Ode with two
// parts and Uma Vey with an empty one do not.
TEST(CastNamed, CharactersPartsActorsAndSeparators) {
  const Scene s = cast_scene();
  struct Case {
    const char* name;
    int64_t person;  // 0: no row
    const char* character;
  } cases[] = {
      {"Ada", 1, "Ada / The Pilot"},
      {"the pilot", 1, "Ada / The Pilot"},
      {"Ada Quill", 0, ""},
      {"Smith", 0, ""},
      {"John Smith", 2, "John Smith"},
      {"john", 2, "John Smith"},
      {"Mara", 4, "Mara"},
      {"young", 4, "Mara (young)"},
      {"Max Row", 2, "John Smith"},
      {"Pat Ode", 0, ""},
      {"Uma Vey", 0, ""},
      {"Tess, played by Pat Ode", 5, "Tess"},
      {"Someone (Max Row)", 2, "John Smith"},
      {"Lee Bay - Agent Smith", 3, "Agent Smith"},
      {"Nobody, Ada", 1, "Ada / The Pilot"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = cast_named(s, c.name);
    // Zero can stand for no row because every row of cast_scene has a person id above zero.
    EXPECT_EQ(row ? row->person_id : 0, c.person);
    if (row) {
      EXPECT_EQ(row->character, c.character);
    }
  }
}

TEST(ClampBox, PulledInsideAndDroppedWhenTooThin) {
  struct Case {
    double x, y, w, h;
    std::optional<SceneBox> want;
  } cases[] = {
      {0.1, 0.2, 0.3, 0.4, SceneBox{0.1, 0.2, 0.3, 0.4}},
      {0.9, 0.1, 0.5, 0.5, SceneBox{0.9, 0.1, 1 - 0.9, 0.5}},
      {-0.5, -1, 0.5, 2, SceneBox{0, 0, 0.5, 1}},
      {0.995, 0.1, 0.5, 0.5, std::nullopt},
      {0.1, 0.1, 0.01, 0.5, std::nullopt},
      {0.1, 0.1, 0.5, -0.2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
    const auto got = clamp_box(c.x, c.y, c.w, c.h);
    // This must be an ASSERT: once both sides agree, the check of got below also guards the reads
    // of c.want, which would be undefined on an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // The clamped width comes from a subtraction such as 1 - 0.9, which is not exactly 0.1 in
    // binary, so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(got->x, c.want->x);
    EXPECT_DOUBLE_EQ(got->y, c.want->y);
    EXPECT_DOUBLE_EQ(got->width, c.want->width);
    EXPECT_DOUBLE_EQ(got->height, c.want->height);
  }
}

// The catalogue id and the TMDB id are separate, which lets a film and a show share a TMDB id and
// still be told apart in the results.
catalogue::BrowseItem card(std::string kind, int64_t id, int64_t tmdb) {
  catalogue::BrowseItem t;
  t.kind = std::move(kind);
  t.id = id;
  t.tmdb_id = tmdb;
  return t;
}

TEST(ScenePeople, FirstEightOrderedFromTheLeftNumberedAnewAndMatched) {
  Scene s = cast_scene();
  // Counts the title lookups, to show that they happen only for people matched to a cast row and
  // still in the list after the cut to eight.
  int64_t asked = 0;
  const PersonTitles titles = [&](const Context&, int64_t person) -> Result<PersonCards> {
    ++asked;
    // John Smith's lookup fails, which must cost him only his other titles; his character and
    // actor are still expected in the reply.
    if (person == 2) return fail(Error::internal("boom"));
    PersonCards d;
    // The scene is the film with TMDB id 1, so film 10 is dropped, while show 20 has the same
    // number but is another kind and stays. Films come first, giving 11, 12, 20 and 21, and show
    // 22 falls past the limit of four.
    d.movies = {card("movie", 10, 1), card("movie", 11, 7), card("movie", 12, 8)};
    d.shows = {card("show", 20, 1), card("show", 21, 9), card("show", 22, 10)};
    return d;
  };
  SceneSubtitles subs;
  // Gray is in no cast row, so this line of dialogue is the only thing that lets the name stand.
  subs.cues = {{.start = 1, .text = "Mr. Gray, sit down."}};
  // The form's numbers are out of order and 1 appears twice, so they cannot serve as the reply's
  // numbers. The trailing direction mark in the second description is removed, while the angle
  // brackets remain as plain text.
  std::vector<ScenePersonForm> form = {
      {.appearance = "in red",
       .box = {0.6, 0.1, 0.2, 0.5},
       .clues = "c1",
       .name = "Ada",
       .number = 1,
       .story = "s1"},
      {.appearance = "in <b>blue</b>\u200e",
       .box = {0.1, 0.1, 0.4, 0.5},
       .clues = "c2",
       .name = "Gray",
       .number = 2,
       .story = "s2"},
      {.appearance = "behind",
       .box = {0.995, 0.1, 0.5, 0.5},
       .clues = "c3",
       .name = "Nobody",
       .number = 3,
       .story = "s3"},
      {.appearance = "left edge", .box = {0.0, 0.0, 0.1, 0.2}, .name = "John Smith", .number = 1},
  };
  // These six bring the form to ten people. They have no usable box, and Tess is placed tenth, so
  // that a cut made after matching would show up as an extra lookup.
  for (int i = 0; i < 6; ++i)
    form.push_back({.appearance = "extra", .name = i == 5 ? "Tess" : "", .number = 4 + i});
  const auto people = scene_people(Context::background(), s, form, subs, titles);
  // An ASSERT, because the checks below index into the list.
  ASSERT_EQ(people.size(), 8u);  // the ninth and tenth are dropped before sorting
  std::vector<std::string> order;
  for (const auto& p : people) order.push_back(p.description);
  // People with a box come first, from the left at 0.0, 0.1 and 0.6. Those whose box was dropped
  // follow in the order of the form, so "behind" stays ahead of the extras.
  EXPECT_EQ(order, (std::vector<std::string>{"left edge", "in <b>blue</b>", "in red", "behind",
                                             "extra", "extra", "extra", "extra"}));
  for (size_t i = 0; i < people.size(); ++i) EXPECT_EQ(people[i].number, int64_t(i) + 1);

  EXPECT_EQ(people[0].character, "John Smith");
  EXPECT_EQ(people[0].actor, "Max Row");
  EXPECT_TRUE(people[0].also_in.empty());  // the titles failed to read
  // Named only in the dialogue: a character without an actor.
  EXPECT_EQ(people[1].character, "Gray");
  EXPECT_EQ(people[1].actor, "");
  EXPECT_EQ(people[1].how, "c2");
  EXPECT_EQ(people[2].character, "Ada / The Pilot");
  EXPECT_EQ(people[2].story, "s1");
  std::vector<int64_t> also;
  for (const auto& t : people[2].also_in) also.push_back(t.id);
  // The watched film left out, a show of the same TMDB id kept, four at most.
  EXPECT_EQ(also, (std::vector<int64_t>{11, 12, 20, 21}));
  // Named as nobody the cast or the dialogue knows: no character, no story.
  EXPECT_EQ(people[3].character, "");
  EXPECT_EQ(people[3].story, "");
  EXPECT_EQ(people[3].how, "");
  EXPECT_FALSE(people[3].box.has_value());
  // One lookup for John Smith and one for Ada. Gray has no person id to ask with, and Tess was cut
  // before matching.
  EXPECT_EQ(asked, 2);
}

TEST(JpegSize, ReadFromTheFrameHeader) {
  // SOI, an APP0 of 4 bytes, then SOF0 with height 360 and width 640.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04xx\xFF\xC0\x00\x11\x08\x01\x68\x02\x80\x03", 18);
  // The frame header stores the height before the width, but the pair is returned width first.
  const auto size = jpeg_size(jpeg);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, 640);
  EXPECT_EQ(size->second, 360);
  EXPECT_FALSE(jpeg_size("not a picture").has_value());
  // A scan that starts before any frame header gives no size. The explicit length keeps the zero
  // byte inside the string, where a plain literal would end at it.
  EXPECT_FALSE(jpeg_size(std::string("\xFF\xD8\xFF\xDA\x00\x02", 6)).has_value());
}

TEST(SceneFrameArgs, SeekFirstScaleAndToneMappingByKindAndAbilities) {
  // The width is the display width, at most 1280, and both sides are rounded down to even numbers.
  // A 720x576 picture with 64:45 pixels becomes 1024x576, and 1920x1080 with square pixels becomes
  // 1280x720. The inner quotes keep the comma of min() from being read as the end of the filter.
  const std::string scale = "scale=w='min(1280,trunc(iw*sar/2)*2)':h='trunc(ow/dar/2)*2',setsar=1";
  const std::string zscale =
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
      "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  // setparams only labels the frames and converts no pixels. It stands before zscale, which works
  // from those labels, and is expected for Dolby Vision of profile 5 or of no known profile, but
  // not for profile 8.
  const std::string setparams =
      "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc";
  // With this filter the tone mapping runs before the scaling, the reverse of the zscale chains.
  const std::string tonemapx =
      "tonemapx=tonemap=bt2390:desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=yuv420p";
  const hwdevice::Capabilities none, z{.zscale = true}, dovi{.dovi_tone_map = true},
      both{.dovi_tone_map = true, .zscale = true};
  // For Dolby Vision tonemapx wins over zscale when both are there, but the HLG row has both
  // abilities and still uses zscale. When no ability fits, the chain is the plain scale, so a
  // frame is still taken, only without tone mapping.
  struct Case {
    const char* name;
    std::string hdr;
    std::optional<int64_t> profile;
    hwdevice::Capabilities caps;
    std::string chain;
  } cases[] = {
      {"SDR", "", std::nullopt, both, scale},
      {"HDR10 with zscale", "hdr10", std::nullopt, z, scale + "," + zscale},
      {"HDR10 without", "hdr10", std::nullopt, none, scale},
      {"HLG with zscale", "hlg", std::nullopt, both, scale + "," + zscale},
      {"DV 8 with zscale", "dolbyvision", 8, z, scale + "," + zscale},
      {"DV 5 with zscale", "dolbyvision", 5, z, scale + "," + setparams + "," + zscale},
      {"DV without a profile", "dolbyvision", std::nullopt, z,
       scale + "," + setparams + "," + zscale},
      {"DV 5 with tonemapx", "dolbyvision", 5, both, tonemapx + "," + scale},
      {"DV 8 with tonemapx", "dolbyvision", 8, dovi, tonemapx + "," + scale},
      {"DV 8 with neither", "dolbyvision", 8, none, scale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The space in the path shows that each argument is a separate element, handed on without
    // shell quoting.
    const db::MediaFile row{.path = "/m/a b.mkv", .hdr = c.hdr, .dv_profile = c.profile};
    // The order matters to ffmpeg: -ss before -i seeks in the input instead of decoding everything
    // up to the moment. 754000 ms is written in seconds as 754.000, and the single JPEG goes to
    // standard output.
    EXPECT_EQ(scene_frame_args(754000, row, c.caps),
              (std::vector<std::string>{
                  "-nostdin", "-hide_banner", "-loglevel",  "error", "-threads", "2",    "-ss",
                  "754.000",  "-i",           "/m/a b.mkv", "-map",  "0:v:0",    "-an",  "-sn",
                  "-dn",      "-frames:v",    "1",          "-vf",   c.chain,    "-q:v", "3",
                  "-f",       "image2",       "-c:v",       "mjpeg", "pipe:1"}));
  }
}

TEST(SceneFormSchema, KeysInOrderEveryPropertyRequired) {
  // The schema is compared as text, so the order of its keys counts as well. The box lists height,
  // width, x and y, in alphabetical order, although SceneBox declares x and y first.
  const std::string& schema = scene_form_schema();
  EXPECT_TRUE(schema.starts_with(
      R"({"type":"object","additionalProperties":false,"required":["context","people","text","unsure"],"properties":{"context":{"type":"string","description":"For yourself, shown to nobody: )"))
      << schema;
  EXPECT_NE(schema.find(R"("required":["appearance","box","clues","name","number","story"])"),
            std::string::npos);
  EXPECT_NE(
      schema.find(
          R"("box":{"type":"object","additionalProperties":false,"required":["height","width","x","y"],"properties":{"height":{"type":"number"},"width":{"type":"number"},"x":{"type":"number"},"y":{"type":"number"}}})"),
      std::string::npos);
  EXPECT_TRUE(schema.ends_with(R"("unsure":{"type":"boolean"}}})")) << schema;
  // The gateway refuses a form it cannot check before any provider is asked.
  const Status checked = ai::check_schema(schema);
  // The message is built only when the check fails, so error() is not called on a success.
  EXPECT_TRUE(checked.has_value()) << checked.error().message();
}

}  // namespace
}  // namespace vc::aiviewing

namespace vc::aiviewing {
namespace {

// A track answering with the WebVTT text, noting the stretches asked for.
SceneTrack vtt_track(std::string language, std::string vtt, bool whole, bool forced = false,
                     std::shared_ptr<std::vector<int64_t>> asked = nullptr) {
  // The reader returns the same text whatever stretch is asked for, so cutting it to the window is
  // left to the code under test. Each read overwrites asked with its from and to; whole tells the
  // caller whether the text covers the entire file.
  return {.source = "file",
          .language = std::move(language),
          .forced = forced,
          .read = [vtt = std::move(vtt), whole, asked](const Context&, int64_t from,
                                                       int64_t to) -> Result<SceneTrack::Read> {
            if (asked) *asked = {from, to};
            return SceneTrack::Read{.vtt = vtt, .whole = whole};
          }};
}

// One cue a minute, from minute 0, saying "<word> <minute>".
std::string minutes_vtt(int n, std::string_view word) {
  // Minute 75 would be written as 01:15, so counts above an hour work too. Each cue lasts half a
  // second, leaving room for a test to add one between two minutes.
  std::string out = "WEBVTT\n\n";
  for (int m = 0; m < n; ++m)
    out += fmt::format("{:02}:{:02}:00.000 --> {:02}:{:02}:00.500\n{} {}\n\n", m / 60, m % 60,
                       m / 60, m % 60, word, m);
  return out;
}

TEST(SceneSubtitles, TheWindowTheNamingLinesTheTrackAndWhatWentWrong) {
  Scene s;
  s.row.id = 5;
  s.ms = 10 * 60000;
  s.cast = {{.character = "Ripley"}};
  auto [logger, recorded] = vc::testing::LogRecorder::make();
  SceneDeps d{.log = logger};
  const AskAboutSceneBody who{.question = "who"};

  // A whole track: the 4 minutes before the moment, and naming lines from
  // before the window.
  auto asked = std::make_shared<std::vector<int64_t>>();
  std::string vtt = minutes_vtt(12, "Line");
  vtt += "00:01:30.000 --> 00:01:31.000\nRipley, wait.\n\n";
  d.scene_tracks = [&](const Context&, const db::MediaFile&) {
    return std::vector<SceneTrack>{vtt_track("en-US", vtt, true, false, asked)};
  };
  SceneSubtitles got = scene_subtitles_for(Context::background(), d, s, 4 * 60000, who, 0);
  // The window runs from 10 minus 4 minutes to one millisecond past the moment. That extra
  // millisecond lets in the cue starting exactly at 600000, which the list below expects as its
  // last.
  EXPECT_EQ(*asked, (std::vector<int64_t>{6 * 60000, 10 * 60000 + 1}));
  EXPECT_EQ(got.source, "file");
  EXPECT_EQ(got.language, "en");
  EXPECT_EQ(starts(got.cues), (std::vector<int64_t>{360, 420, 480, 540, 600}));
  EXPECT_EQ(got.naming, (std::vector<SceneCue>{
                            {60000, "Line 1"}, {90000, "Ripley, wait."}, {120000, "Line 2"}}));
  // The naming lines come before the window, so the whole text also runs in file order.
  EXPECT_EQ(got.text(), "Line 1\nRipley, wait.\nLine 2\nLine 6\nLine 7\nLine 8\nLine 9\nLine 10\n");

  // Only the window of an embedded stream: no naming lines; a window from
  // 0 looks for none either.
  d.scene_tracks = [&](const Context&, const db::MediaFile&) {
    return std::vector<SceneTrack>{vtt_track("und", vtt, false)};
  };
  got = scene_subtitles_for(Context::background(), d, s, 4 * 60000, who, 0);
  // The text does hold Ripley's line, but the track says it is not whole, so nothing before the
  // window is used. The language is empty because "und" names none.
  EXPECT_TRUE(got.naming.empty());
  EXPECT_EQ(got.language, "");
  EXPECT_EQ(got.cues.size(), 5u);
  Scene early = s;
  // Four minutes before minute 1 would be negative, so the window starts at 0 and nothing lies
  // earlier to search. Ripley's line at 1:30 is after the moment and must not appear, since it
  // would give away what comes next.
  early.ms = 60000;
  d.scene_tracks = [&](const Context&, const db::MediaFile&) {
    return std::vector<SceneTrack>{vtt_track("en", vtt, true)};
  };
  got = scene_subtitles_for(Context::background(), d, early, 4 * 60000, who, 0);
  EXPECT_TRUE(got.naming.empty());
  EXPECT_EQ(starts(got.cues), (std::vector<int64_t>{0, 60}));

  // A track read fails: a warning, and nothing from the track.
  d.scene_tracks = [&](const Context&, const db::MediaFile&) {
    SceneTrack t = vtt_track("en", "", true);
    t.read = [](const Context&, int64_t, int64_t) -> Result<SceneTrack::Read> {
      return fail(Error::internal("converter gone"));
    };
    return std::vector<SceneTrack>{t};
  };
  got = scene_subtitles_for(Context::background(), d, s, 4 * 60000, who, 0);
  EXPECT_EQ(got.source, "none");
  EXPECT_TRUE(got.cues.empty());
  // The failed read does not reach the caller as an error; the single warning in the log is its
  // only trace.
  EXPECT_EQ(recorded->count("could not read subtitles for a question"), 1);
}

TEST(SceneSubtitles, TheWantedLanguagesInOrderAndPictureOnlyStreams) {
  Scene s;
  s.ms = 60000;
  probe::MediaInfo info;
  // The default stream is deliberately not the first, so taking the first audio stream would give
  // German where French is expected.
  info.audio = {{.index = 1, .language = "de"}, {.index = 2, .language = "fr", .default_ = true}};
  s.info = info;
  const auto tracks = [](const Context&, const db::MediaFile&) {
    // The forced English track is put first, so simply taking the first track, or the first match
    // for "en", would fail the cases below.
    return std::vector<SceneTrack>{vtt_track("en", minutes_vtt(2, "English"), true, true),
                                   vtt_track("de", minutes_vtt(2, "Deutsch"), true),
                                   vtt_track("fr", minutes_vtt(2, "Francais"), true),
                                   vtt_track("es", minutes_vtt(2, "Espanol"), true)};
  };
  SceneDeps d{.scene_tracks = tracks};
  // User 0 would get "es" here if asked, yet the cases with user 0 expect French: an id of 0 means
  // no person and their languages are not looked up. User 2's error is passed over and the choice
  // moves on to the audio.
  d.languages = [](const Context&, int64_t user) -> Result<std::vector<std::string>> {
    if (user == 2) return fail(Error::internal("unreadable"));
    return std::vector<std::string>{"es"};
  };
  struct Case {
    const char* name;
    std::string shown;
    int64_t user;
    const char* first;
  } cases[] = {
      {"the subtitles showing first", "de", 1, "Deutsch 0"},
      {"a forced track only when nothing else", "en", 0, "Francais 0"},
      {"then the person's languages", "", 1, "Espanol 0"},
      {"then the default audio stream's", "", 0, "Francais 0"},
      {"unreadable preferences are passed over", "", 2, "Francais 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AskAboutSceneBody body{.question = "who", .subtitle_language = c.shown};
    const SceneSubtitles got =
        scene_subtitles_for(Context::background(), d, s, 240000, body, c.user);
    ASSERT_FALSE(got.cues.empty());
    EXPECT_EQ(got.cues.front().text, c.first);
  }

  // Without a track: pictures only when every subtitle stream is one.
  d.scene_tracks = {};
  // In the first row dvd_subtitle lacks the image flag and still counts as a picture, so the codec
  // name is enough. One text stream makes the answer false, and so does having no streams, where a
  // bare "all of them" test would say true.
  struct Streams {
    std::vector<probe::SubtitleStream> streams;
    bool pictures;
  } streams[] = {
      {{{.codec = "hdmv_pgs_subtitle", .image = true}, {.codec = "dvd_subtitle"}}, true},
      {{{.codec = "hdmv_pgs_subtitle", .image = true}, {.codec = "subrip"}}, false},
      {{}, false},
  };
  for (const auto& c : streams) {
    SCOPED_TRACE(c.streams.size());
    s.info->subtitles = c.streams;
    const SceneSubtitles got =
        scene_subtitles_for(Context::background(), d, s, 240000, {.question = "who"}, 0);
    EXPECT_EQ(got.source, "none");
    EXPECT_EQ(got.pictures, c.pictures);
  }
}

}  // namespace
}  // namespace vc::aiviewing
