// Search answered from the remembered titles beside the same frame
// answering from the database alone, over a catalogue big enough that
// every kind has many more hits than the limits asked: each answer must be
// the same, byte for byte. Titles come from a small vocabulary, so ranks
// tie often and the cut falls inside runs of equal rank.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/snapshot_test_frames.h"

namespace vc::api {
namespace {

using testing::Sent;

// Words that begin, end, repeat and fold into one another: an article, a
// word and the longer one it begins, case and accents, joiners, a year, a
// sharp s that casefolds to "ss", and marks with no word in them, which
// only the exact match ranks above 4.
constexpr std::string_view kWords[] = {
    "The",   "a",     "Up",         "upgrade", "Ember", "ember", "Émile", "emile", "Spider-Man",
    "l'eau", "Ro",    "iron",       "Crown",   "night", "NIGHT", "2001",  "ß",     "ss",
    "e",     "Rover", "Echo-Night", "mi",      "·e",    "Eve",   "em",    "?!"};

struct Lcg {
  uint64_t state;
  size_t below(size_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state >> 33) % n);
  }
};

std::string title_of(Lcg& rng) {
  std::string out;
  const size_t n = 1 + rng.below(3);
  for (size_t i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[rng.below(std::size(kWords))];
  }
  return out;
}

class SearchSnapshot : public testing::SnapshotFrames {
 protected:
  // 240 films (some with an original title, a year of 2000-2002, a 4K-only
  // file the kid cannot play, or no present file; ids far apart), 40 shows
  // whose titles tie, each with six episodes over two seasons. The kid is
  // limited to 1080p with a few films hidden.
  void fill() {
    const int64_t movies = library("movie", "/movies");
    const int64_t tv = library("tv", "/tv");
    Lcg rng{7};
    std::vector<int64_t> hidden;
    for (int i = 0; i < 240; ++i) {
      const std::string title = title_of(rng);
      const int64_t tmdb = 1000 + i;
      db::Movie m = movie(movies, tmdb, title);
      // Half the films far apart in id: the remembered films are then
      // found by walking, not by a table of ids.
      if (i % 2 == 0) {
        auto st =
            q_->exec(ctx_, "UPDATE movies SET id = ? WHERE id = ?", 1'000'000 + i * 7919, m.id);
        ASSERT_TRUE(st.has_value()) << st.error().message();
        m.id = 1'000'000 + i * 7919;
      }
      if (i % 11 != 5)
        link_movie(file(movies, fmt::format("/movies/{}.mkv", i), "", i % 7 == 3 ? 2160 : 1080).id,
                   m.id);
      sql(fmt::format("UPDATE movies SET year = {} WHERE id = ?", 2000 + i % 3), m.id);
      if (i % 4 == 1) {
        auto st = q_->exec(ctx_, "UPDATE movies SET original_title = ? WHERE id = ?", title_of(rng),
                           m.id);
        ASSERT_TRUE(st.has_value()) << st.error().message();
      }
      if (i % 13 == 2) hidden.push_back(tmdb);
    }
    for (int i = 0; i < 40; ++i) {
      // Few show titles, in two cases: episodes tie on the show's title and
      // fall back to season, number and id.
      const std::string title = i % 2 == 0 ? "Night Crown" : (i % 4 == 1 ? "ember" : "Ember");
      const db::Show s = show(tv, 5000 + i, i < 30 ? title : title_of(rng));
      for (int sn = 1; sn <= 2; ++sn) {
        const db::Season se = season(s.id, sn);
        for (int n = 1; n <= 3; ++n) {
          const db::Episode e = episode(se, n, title_of(rng));
          if ((i + n) % 9 == 4) continue;  // no file
          const int height = (i + n + sn) % 5 == 0 ? 2160 : 1080;
          link_episode(e.id, file(tv, fmt::format("/tv/{}/{}/{}.mkv", i, sn, n), "", height).id);
        }
      }
    }
    access::Limits l;
    l.max_quality = "1080p";
    ASSERT_TRUE(limits_->save(ctx_, kid_, owner_, l, 0).has_value());
    for (int64_t tmdb : hidden)
      ASSERT_TRUE(limits_->set_title(ctx_, kid_, owner_, "movie", tmdb, "hide").has_value());
  }
};

TEST_F(SearchSnapshot, EveryCutEqualsTheDatabasesOverManyTiedHits) {
  fill();
  // Index words, short and blank texts the scan answers, words that begin
  // others, exact names, a year, joiners closed up, the sharp s.
  const std::string_view searches[] = {
      "night", "NIGHT", "crown", "ember", "upgrade", "up", "u", "e", "E", "ro", "em", "mi", "ni",
      " ", "-", "·", "the", "the up", "a", "iron 2001", "ember 2000", "night 2002", "émile",
      "emile", "spiderman", "spider", "sp", "l'e", "l'eau", "ss", "ß", "crown iron", "echo-night",
      "echonight", "Night Crown", "e e", "rover", "2001", "up up up", "?!", "?",
      // Letters, digits and accents no name holds, alone and beside ones
      // that are held: the scan passes over every name without looking.
      "q", "Q", "7", "3", "é", "Ém", "xq", "e q", "up 7"};
  struct Person {
    const char* name;
    const std::string* token;
  };
  const Person people[] = {{"grown-up", &grown_token_}, {"kid", &kid_token_}};
  size_t full = 0;  // answers cut at the limit
  for (const Person& p : people) {
    for (std::string_view text : searches) {
      for (int limit : {1, 2, 3, 5, 8, 20, 50}) {
        const std::string target =
            fmt::format("/api/search?q={}&limit={}", testing::query_escaped(text), limit);
        SCOPED_TRACE(target + " " + p.name);
        const Sent want = get(direct_, target, *p.token);
        const Sent got = get(snapshot_, target, *p.token);
        ASSERT_EQ(want.status, 200) << want.body;
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.body, want.body);
        const json::value body = want.json();
        for (const char* kind : {"movies", "shows", "episodes"})
          full += body.at(kind).as_array().size() == static_cast<size_t>(limit) ? 1 : 0;
      }
    }
  }
  // Most small limits were reached, so the cuts compared above fell among
  // more hits than they kept.
  EXPECT_GT(full, std::size(searches) * 2 * 3 * 2);
}

// The remembered titles keep each text once, however many names share it
// (a film, a show and episodes of two shows called alike), and keep small
// numbers small: the answers stay the database's, before and after writes
// that make texts shared or no longer shared.
TEST_F(SearchSnapshot, SharedTextsAndOddValuesEqualTheDatabases) {
  const int64_t movies = library("movie", "/movies");
  const int64_t tv = library("tv", "/tv");
  const db::Movie crown = movie_with_file(movies, 1, "Night Crown");
  const db::Movie pilot = movie_with_file(movies, 2, "Pilot");
  const db::Movie spider = movie_with_file(movies, 3, "The Spider-Man");
  const db::Movie lantern = movie_with_file(movies, 4, "Lantern");
  const db::Movie other = movie_with_file(movies, 5, "Other");
  // An original title that is there but empty, and a year past 32 bits
  // whose low bits read 1999.
  sql("UPDATE movies SET original_title = '' WHERE id = ?", spider.id);
  sql("UPDATE movies SET year = 4294969295 WHERE id = ?", lantern.id);
  std::vector<int64_t> shows;
  int64_t far_episode = 0;
  for (int i = 0; i < 2; ++i) {
    const db::Show s = show(tv, 10 + i, "Night Crown");
    shows.push_back(s.id);
    const db::Season se = season(s.id, 1);
    int n = 0;
    for (std::string_view title : {"Pilot", "pilot", "Night Crown", "The Spider-Man"}) {
      const db::Episode e = episode(se, ++n, title);
      link_episode(e.id, file(tv, fmt::format("/tv/{}/{}.mkv", i, n)).id);
      if (i == 1 && n == 1) far_episode = e.id;
    }
  }
  // An episode number past 32 bits whose low bits read 0: it comes after
  // the show's other pilot, not before.
  sql("UPDATE episodes SET number = 4294967296 WHERE id = ?", far_episode);
  const std::string_view searches[] = {"pilot",       "PILOT",     "pi",
                                       "night crown", "crown",     "night",
                                       "spider",      "spiderman", "the",
                                       "sp",          "lantern",   "lantern 1999",
                                       "1999",        "other",     "night crown 1999",
                                       " ",           "p",         "o",
                                       "c",           "n"};
  const auto expect_same = [&](std::string_view after) {
    SCOPED_TRACE(after);
    for (const std::string* token : {&grown_token_, &kid_token_}) {
      for (std::string_view text : searches) {
        for (int limit : {1, 3, 50}) {
          const std::string target =
              fmt::format("/api/search?q={}&limit={}", testing::query_escaped(text), limit);
          SCOPED_TRACE(target + (token == &kid_token_ ? " kid" : " grown-up"));
          const Sent want = get(direct_, target, *token);
          const Sent got = get(snapshot_, target, *token);
          ASSERT_EQ(want.status, 200) << want.body;
          EXPECT_EQ(got.status, want.status);
          EXPECT_EQ(got.body, want.body);
        }
      }
    }
  };
  expect_same("built");
  // What the comparison above leans on: the shared names are found in
  // every kind, and the year's low bits match no typed year.
  const json::value pilots = get(snapshot_, "/api/search?q=pilot", grown_token_).json();
  EXPECT_EQ(pilots.at("movies").as_array().size(), 1u);
  EXPECT_EQ(pilots.at("episodes").as_array().size(), 4u);
  const json::value crowns = get(snapshot_, "/api/search?q=night%20crown", grown_token_).json();
  EXPECT_EQ(crowns.at("shows").as_array().size(), 2u);
  EXPECT_EQ(crowns.at("episodes").as_array().size(), 2u);
  EXPECT_TRUE(get(snapshot_, "/api/search?q=lantern%201999", grown_token_)
                  .json()
                  .at("movies")
                  .as_array()
                  .empty());

  // A film renamed to a name others already have, one renamed away from
  // it, and a show gone.
  sql("UPDATE movies SET title = 'Pilot' WHERE id = ?", other.id);
  sql("UPDATE movies SET title = 'Crown of Night' WHERE id = ?", crown.id);
  expect_same("names now shared and no longer shared");
  sql("DELETE FROM shows WHERE id = ?", shows.front());
  sql("UPDATE movies SET original_title = 'Pilot' WHERE id = ?", pilot.id);
  expect_same("a show deleted, an original title added");
}

}  // namespace
}  // namespace vc::api
