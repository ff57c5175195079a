/*
 * Checks how typed text, parsed names and library types turn into references or into reasons a
 * person can read. parse_ref has three outcomes, and the first two tests cover them: a reference,
 * a success that holds nothing, and a no-match error. The later tests check the order of
 * references from a name, the kind check, and how as_no_match tells no-match reasons from other
 * errors.
 */
#include "metadata/ref.h"

#include <gtest/gtest.h>

#include <string_view>

#include "metadata/no_match.h"

namespace vc::metadata {
namespace {

// The bare "tmdb 603" form must be the whole text, so "tmdb 603 extra" is no reference, while
// links and IMDb ids are found inside longer text. In "/movies/123/x/movies/45" the first
// "/movies/" sits right after the host and does not count, which leaves 45.
TEST(ParseRef, ReadsLinksAndIds) {
  static constexpr struct {
    std::string_view text;
    bool is_ref;
    std::string_view source, id, kind;
  } kCases[] = {
      {"tmdb 603", true, "tmdb", "603", ""},
      {"TMDB:#603", true, "tmdb", "603", ""},
      {"tmdb-603", true, "tmdb", "603", ""},
      {"  tmdb603  ", true, "tmdb", "603", ""},
      {"tmdb 603 extra", false, "", "", ""},
      {"https://www.themoviedb.org/tv/1399-some-name", true, "tmdb", "1399", "tv"},
      {"see HTTPS://THEMOVIEDB.ORG/MOVIE/603?language=en", true, "tmdb", "603", "movie"},
      {"tvdb 71256", true, "tvdb", "71256", ""},
      {"TVDB:#71256", true, "tvdb", "71256", ""},
      {"https://thetvdb.com/?tab=series&id=71256", true, "tvdb", "71256", ""},
      {"https://www.thetvdb.com/dereferrer/series/71256", true, "tvdb", "71256", ""},
      {"https://thetvdb.com/movies/123/x/movies/45", true, "tvdb", "45", ""},
      {"https://thetvdb.com/movies/123", false, "", "", ""},  // the path part must follow more path
      {"look at TT1234567 please", true, "imdb", "tt1234567", ""},
      {"https://www.imdb.com/title/tt0903747/", true, "imdb", "tt0903747", ""},
      {"tt12345", false, "", "", ""},        // too few digits
      {"tt12345678901", false, "", "", ""},  // too many
      {"xtt1234567", false, "", "", ""},     // not a whole word
      {"The Matrix", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = parse_ref(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Two layers: the outer result says that parsing did not fail, the inner optional whether
    // there was a reference. Both must hold before **got may be read.
    ASSERT_EQ(got->has_value(), c.is_ref);
    if (c.is_ref) {
      EXPECT_EQ(**got, (Ref{std::string(c.source), std::string(c.id), std::string(c.kind)}));
    }
  }
}

TEST(ParseRef, ReasonsAPersonCanActOn) {
  static constexpr struct {
    std::string_view text, message;
  } kCases[] = {
      {"https://thetvdb.com/series/some-show",
       "TheTVDB links with a name in them cannot be looked up. Enter the numeric ID from that page "
       "instead, like tvdb:71256"},
      {"https://www.thetvdb.com/movies/a-film",
       "TheTVDB links with a name in them cannot be looked up. Enter the numeric ID from that page "
       "instead, like tvdb:71256"},
      // Digit strings longer than any id are a typing mistake, never a wrapped number.
      {"tmdb 123456789012345678901234567890",
       "that ID has too many digits to be a TMDB or TheTVDB ID; check the number"},
      {"https://www.themoviedb.org/movie/99999999999999999999",
       "that ID has too many digits to be a TMDB or TheTVDB ID; check the number"},
      {"tvdb:99999999999999999999",
       "that ID has too many digits to be a TMDB or TheTVDB ID; check the number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = parse_ref(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // as_no_match gives null for other kinds of error, so this proves the type as well as the
    // text. The flags stay false because a bad id says nothing about a missing show or an unlisted
    // episode.
    const NoMatchError* reason = as_no_match(got.error());
    ASSERT_NE(reason, nullptr);
    EXPECT_FALSE(reason->no_show);
    EXPECT_FALSE(reason->unlisted);
  }
  // The largest id that still fits is an id.
  auto edge = parse_ref("tmdb 9223372036854775807");
  // This is the largest signed 64-bit number, 19 digits long; the refused ids above have 20 digits
  // or more.
  ASSERT_TRUE(edge.has_value());
  ASSERT_TRUE(edge->has_value());
  EXPECT_EQ((*edge)->id, "9223372036854775807");
}

TEST(NameRefs, TmdbThenImdbThenTvdb) {
  parser::Guess g;
  EXPECT_TRUE(name_refs(g).empty());
  // Set in the reverse of the expected order, so the order must come from name_refs.
  g.tvdb_id = 71256;
  g.imdb_id = "tt0903747";
  g.tmdb_id = 1396;
  auto refs = name_refs(g);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], (Ref{"tmdb", "1396", ""}));
  EXPECT_EQ(refs[1], (Ref{"imdb", "tt0903747", ""}));
  EXPECT_EQ(refs[2], (Ref{"tvdb", "71256", ""}));
  // The TMDB id is skipped and the other two remain.
  g.tmdb_id = -3;  // never a stored id, but no reference either
  EXPECT_EQ(name_refs(g).size(), 2u);
}

// A reference without a kind passes anywhere. Library types other than "tv" count as movie
// libraries, which is why "mixed" refuses a TV link.
TEST(CheckRefKind, RefusesAReferenceOfTheOtherKind) {
  static constexpr struct {
    std::string_view library, kind, message;  // empty message: accepted
  } kCases[] = {
      {"tv", "tv", ""},
      {"tv", "", ""},
      {"movie", "movie", ""},
      {"other", "movie", ""},
      {"tv", "movie", "that link is a TMDB movie; this is a TV library"},
      {"movie", "tv", "that link is a TMDB TV show; this is a movie library"},
      {"mixed", "tv", "that link is a TMDB TV show; this is a movie library"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.library << " " << c.kind);
    auto st = check_ref_kind(c.library, Ref{"tmdb", "1", std::string(c.kind)});
    if (c.message.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.message);
      // The refusal must be a no-match reason, so that callers can show it to a person.
      EXPECT_NE(as_no_match(st.error()), nullptr);
    }
  }
}

TEST(NoMatch, FlagsTellTheReasonsApart) {
  EXPECT_TRUE(as_no_match(no_show("no show"))->no_show);
  EXPECT_TRUE(as_no_match(unlisted("no season"))->unlisted);
  EXPECT_FALSE(as_no_match(no_match("x"))->unlisted);
  // An ordinary error must not pass for a no-match, or a disk failure would be reported as a title
  // that was not found.
  EXPECT_EQ(as_no_match(Error::internal("disk")), nullptr);
  EXPECT_EQ(no_match("no title could be read from the file name").message(),
            "no title could be read from the file name");
  // The reason survives wrapping, so callers up the chain can still tell it.
  EXPECT_NE(as_no_match(no_match("x").wrap("match")), nullptr);
}

}  // namespace
}  // namespace vc::metadata
