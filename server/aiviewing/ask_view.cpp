/*
 * Builds one person's view by walking the movie and TV libraries, keeping a light card for each
 * title the viewer may see, then laying the person's marks over those cards. The light cards point
 * into shared columns, so the view also holds the shared pointers that keep those columns alive. A
 * whole card is put together only when asked for, from its column row and the marks stored in the
 * light card.
 */
#include "aiviewing/ask_view.h"

#include <set>
#include <span>
#include <unordered_set>

#include "catalogue/catalogue_snapshot.h"
#include "catalogue/library_filters.h"
#include "catalogue/library_items.h"
#include "db/queries.h"

namespace vc::aiviewing {

using catalogue::BrowseItem;

// The position counts within this view's cards and must be below their number; the row in the
// library's columns is the card's own and usually differs. The marks are copied last so that they
// replace whatever the shared card carries.
BrowseItem AskView::card(size_t at) const {
  const AskCard& c = cards[at];
  BrowseItem out = c.columns->card(c.at);
  out.is_new = c.is_new;
  out.watchlisted = c.watchlisted;
  out.watched = c.watched;
  out.progress = c.progress;
  out.unwatched_count = c.unwatched_count;
  out.new_episode_count = c.new_episode_count;
  return out;
}

void fill_probe(BrowseItem& probe, const AskCard& c) {
  probe.kind = c.kind();
  probe.id = c.id;
  probe.tmdb_id = c.tmdb_id;
  probe.year = c.year;
  probe.runtime_min = c.runtime_min;
  probe.episode_count = c.episode_count;
  probe.is_new = c.is_new;
  probe.watchlisted = c.watchlisted;
  probe.watched = c.watched;
  probe.progress = c.progress;
  probe.unwatched_count = c.unwatched_count;
  probe.new_episode_count = c.new_episode_count;
}

Result<AskView> ask_view_of(const Context& ctx, const AskReads& q,
                            catalogue::CatalogueSnapshots* snapshots,
                            const catalogue::Viewing& viewing, Time now) {
  AskView view{.viewer = viewing.viewer};
  const auto libraries = TRY(q.get<db::LibraryQueries>().list_libraries(ctx));
  std::unordered_set<int64_t> seen_movies, seen_shows;
  std::set<std::string_view> genre_names, rating_names;
  for (const db::Library& lib : libraries) {
    if (lib.type != "movie" && lib.type != "tv") continue;
    view.libraries.push_back(lib);
    std::shared_ptr<const catalogue::LibraryCards> held;
    if (snapshots) {
      held = TRY(snapshots->cards(ctx, lib.id, lib.type));
    } else {
      const auto items = TRY(catalogue::library_items(ctx, lib, q, now));
      auto made = std::make_shared<catalogue::LibraryCards>();
      made->columns = catalogue::CardColumns(items);
      held = std::move(made);
    }
    const catalogue::CardColumns& cols = held->columns;
    for (size_t at = 0; at < cols.size(); ++at) {
      const std::string_view kind = cols.kind(at);
      if (kind != "movie" && kind != "show") continue;
      const int64_t id = cols.id(at), tmdb = cols.tmdb_id(at);
      // This test comes before the duplicate test, so a copy the viewer may not see can't use up
      // the TMDB id. With a hidden copy 5 and a visible copy 9 of one title, card 9 is kept.
      if (viewing.viewer.limited() && !viewing.viewer.sees(kind, id)) continue;
      auto& seen = kind == "show" ? seen_shows : seen_movies;
      // The first copy in library order wins. Cards with TMDB id 0 are all kept, and movies and
      // shows have separate sets because the same number can name one of each.
      if (tmdb != 0 && !seen.insert(tmdb).second) continue;
      AskCard c{.columns = &cols,
                .at = at,
                .show = kind == "show",
                .id = id,
                .tmdb_id = tmdb,
                .year = cols.year(at),
                .runtime_min = cols.runtime_min(at),
                .episode_count = cols.episode_count(at),
                .content_rating = cols.content_rating(at),
                .is_new = catalogue::arrived_lately(cols.added_at(at), now)};
      for (const std::string& g : cols.genres(at)) genre_names.insert(g);
      rating_names.insert(c.content_rating.empty() ? "unrated" : c.content_rating);
      view.cards.push_back(c);
    }
    // Moving the pointer leaves the columns where they are, so the addresses and rating texts in
    // the cards stay good.
    view.held.push_back(std::move(held));
  }
  const auto marks = TRY(
      catalogue::load_watch_marks(ctx, q, viewing, now, catalogue::MarkedKinds::All, snapshots));
  if (marks) {
    // One probe serves all cards, since filling it overwrites each mark the previous card left
    // there.
    BrowseItem probe;
    for (AskCard& c : view.cards) {
      fill_probe(probe, c);
      marks->apply(std::span<BrowseItem>(&probe, 1));
      c.is_new = probe.is_new;
      c.watchlisted = probe.watchlisted;
      c.watched = probe.watched;
      c.progress = probe.progress;
      c.unwatched_count = probe.unwatched_count;
      c.new_episode_count = probe.new_episode_count;
    }
  }
  view.genres.assign(genre_names.begin(), genre_names.end());
  view.ratings.assign(rating_names.begin(), rating_names.end());
  catalogue::sort_ratings(view.ratings);
  return view;
}

}  // namespace vc::aiviewing
