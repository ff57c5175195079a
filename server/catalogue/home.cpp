/*
 * Builds the Home answer in one pass over the libraries: each adds its figures to the totals, its
 * recent rows to the merged lists and, for TV, its hero candidates. After the walk the merged
 * lists are sorted and cut, and a limited viewer's title counts replace the summed ones. The hero
 * comes last, since it is picked from the sorted lists and from the candidates that Continue
 * watching leaves over.
 */
#include "catalogue/home.h"

#include <unordered_set>

#include "catalogue/catalogue_snapshot.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

// Stored time text sorts as time; the zero time writes as year 1, last.
std::string added_key(const BrowseItem& i) {
  return db::format_time(i.added_at);
}

struct LibraryFigures {
  int64_t movies = 0, shows = 0, episodes = 0, size = 0;
};

Result<LibraryFigures> figures(const Context& ctx, const db::BrowseQueries& q,
                               CatalogueSnapshots* snapshots, const db::Library& lib) {
  if (snapshots) {
    const LibrarySnapshot::Counts c = TRY(snapshots->counts(ctx, lib.id));
    return LibraryFigures{c.movies, c.shows, c.episodes, aggregate_int(c.size)};
  }
  // Figures that do not belong to the library's type stay zero; a library that is neither TV nor
  // movies still gives its size.
  LibraryFigures out;
  out.size = aggregate_int(TRY(q.sum_library_size(ctx, lib.id)));
  if (lib.type == "tv") {
    const db::CountShowItemsRow c = TRY(q.count_show_items(ctx, lib.id));
    out.shows = c.shows;
    out.episodes = c.episodes;
  } else if (lib.type == "movie") {
    out.movies = TRY(q.count_movie_items(ctx, lib.id));
  }
  return out;
}

}  // namespace

std::vector<HeroCandidate> without_next_shows(std::span<const HeroCandidate> candidates,
                                              std::span<const ContinueItem> continuing) {
  // Only a card marked next that has both ids counts. A card for an episode left partway keeps its
  // show's rows among the candidates.
  std::unordered_set<int64_t> next_shows;
  for (const ContinueItem& c : continuing)
    if (c.next && c.show_id && c.episode_id) next_shows.insert(*c.show_id);
  std::vector<HeroCandidate> out;
  out.reserve(candidates.size());
  for (const HeroCandidate& c : candidates)
    if (!next_shows.contains(c.show_id)) out.push_back(c);
  return out;
}

Result<HomeData> home_data(const Context& ctx, HomeReads q, const HomeSources& sources,
                           const HomeRequest& r, const RowWants& wants) {
  const std::vector<db::Library> libraries = TRY(q.get<db::LibraryQueries>().list_libraries(ctx));
  HomeData out;
  std::vector<HeroCandidate> candidates;
  // When this is skipped the row stays empty, and without_next_shows then drops no candidate
  // further down.
  if (r.viewing.person != 0 && wants.continue_watching && !r.seeing_as) {
    out.continue_watching = TRY(continue_watching(ctx, q, r.viewing, r.now, kRowLimit,
                                                  wants.next_up ? NextUp::On : NextUp::Off));
  }
  const RowsRequest rows{
      .q = q, .viewing = r.viewing, .now = r.now, .marks = r.marks, .snapshots = sources.snapshots};
  HomeTotals& t = out.totals;
  for (const db::Library& lib : libraries) {
    const LibraryFigures f = TRY(figures(ctx, q, sources.snapshots, lib));
    t.total_size += f.size;
    if (auto it = r.present_files.find(lib.id); it != r.present_files.end()) t.files += it->second;
    // A library whose scan time gives no value is passed over, so the latest among the others
    // stands.
    if (auto scanned = db::parse_time_ptr(lib.last_scanned_at);
        scanned && (!out.last_scanned_at || *scanned > *out.last_scanned_at))
      out.last_scanned_at = scanned;
    LibraryRows lr = TRY(library_rows(ctx, rows, kRowLimit, wants, lib));
    // Moves the elements out, so the library's own lists must not be read afterwards.
    auto append = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    };
    if (lib.type == "tv") {
      t.shows += f.shows;
      t.episodes += f.episodes;
      if (!out.tv_library_id) out.tv_library_id = lib.id;
      append(out.recently_added_shows, lr.recently_added);
      append(out.recently_aired, lr.recently_aired);
      std::vector<HeroCandidate> fresh = TRY(new_episode_files(ctx, q, r.viewing, r.now, lib));
      append(candidates, fresh);
    } else if (lib.type == "movie") {
      t.movies += f.movies;
      if (!out.movie_library_id) out.movie_library_id = lib.id;
      append(out.recently_added_movies, lr.recently_added);
      append(out.recently_released, lr.recently_released);
    }
  }
  // Sorting has to wait until the last library has been appended, yet come before pick_hero, which
  // takes the first fitting title as the newest.
  newest_first(out.recently_added_movies, added_key);
  newest_first(out.recently_added_shows, added_key);
  newest_first(out.recently_released, [](const BrowseItem& i) { return i.release_date; });
  newest_first(out.recently_aired, [](const EpisodeCard& e) { return e.air_date; });
  // Overwrites the sums, so it must follow the walk. The file count needs no such step, as
  // present_files is already counted for the viewer.
  if (const access::Viewer& v = r.viewing.viewer; v.limited()) {
    t.movies = static_cast<int64_t>(v.movies().size());
    t.shows = static_cast<int64_t>(v.shows().size());
    t.episodes = static_cast<int64_t>(v.episodes().size());
  }
  const std::vector<HeroCandidate> kept = without_next_shows(candidates, out.continue_watching);
  out.hero = pick_hero(kept, out.recently_added_movies, out.recently_added_shows);
  // Works on the chosen hero only, so its show and file are read once and not for each candidate.
  episode_hero_details(ctx, q, sources.log, out.hero);
  return out;
}

}  // namespace vc::catalogue
