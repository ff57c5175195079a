// Titles alike: for one movie or show, the other films of its TMDB
// collection in the library and up to 40 titles of the same kind ranked by
// the tags they share with it. Everything comes from the database in a
// fixed number of statements; nothing waits on TMDB. The answer also says
// whether the title's tags are stale, so the caller can ask the refresher
// for them without waiting.
//
//   auto r = TRY(related::movie_for(ctx, q, movie_id, Time::now(), visible));
//   if (r.due) refresher.want("movie", movie_id);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/related_queries.h"

namespace vc::related {

// The most "More like this" titles a page is given.
inline constexpr size_t kSimilarLimit = 40;

// A title as a result or a candidate.
struct Ref {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  int64_t library_id = 0;
  std::string title;
  int64_t year = 0;   // 0 when the row has none
  double rating = 0;  // TMDB's vote average, 0 when the row has none
};

// A tag this title shares with another.
struct Match {
  int64_t other_id = 0;
  std::string kind;
  std::string value;
  int64_t rank_a = 0;  // this title's rank for the tag
  int64_t rank_b = 0;  // the other title's
};

struct TagKey {
  std::string kind;
  std::string value;
  auto operator<=>(const TagKey&) const = default;
};

// Everything the scoring reads for one title.
struct Signals {
  int64_t total = 0;                       // titles of the kind whose tags were ever stored
  std::map<TagKey, int64_t> tag_titles;    // this title's keyword/genre/language tags → titles
  std::vector<Match> matches;              // shared keyword, person, director/creator tags
  std::map<int64_t, int64_t> recommended;  // library titles this one recommends → lowest rank
  std::vector<int64_t> recommending;       // titles that recommend this one
  std::map<int64_t, std::vector<TagKey>> tags_of;  // candidates' genre and language tags
  std::map<int64_t, Ref> refs;                     // every candidate the viewer may see
  std::set<int64_t> exclude;                       // never returned (a movie's collection)

  // Ids named by a match, a recommendation or as recommending, ascending, once.
  std::vector<int64_t> candidates() const;
  // How rare a tag is: ln(total / count) while 0 < count < total, else 0.
  double rarity(const TagKey& key) const;
};

// What a title's page draws from here.
struct Lists {
  std::string collection_name;      // empty when none
  std::vector<int64_t> collection;  // the collection's other films, release order
  std::vector<int64_t> similar;     // "More like this", best first
  bool due = false;                 // the tags should be fetched again
};

// Whether the viewer may see a title (by id); empty: every title.
using Visible = std::function<bool(int64_t)>;

// Whether a title's tags should be fetched again: never checked; else at
// least 90 days since the check, 30 when released within the last year or
// not yet (release date compared as text). An unreadable check time is due.
bool due(const std::optional<std::string>& checked_at, std::string_view release_date, Time now);

Result<Lists> movie_for(const Context& ctx, const db::RelatedQueries& q, int64_t movie_id, Time now,
                        const Visible& visible = {});
// The same for a show, which has no collection.
Result<Lists> show_for(const Context& ctx, const db::RelatedQueries& q, int64_t show_id, Time now,
                       const Visible& visible = {});

// At most limit candidates, best first, of the title self.
std::vector<Ref> similar(const Ref& self, const Signals& s, size_t limit);

}  // namespace vc::related
