/*
 * Chooses Home's hero and turns the choice into banner text. pick_hero asks hero_episode for an
 * unseen episode among the candidate rows and, when there is none, falls back to title_hero over
 * the movies and then the shows. Both helpers rely on the caller's order: the first fitting card
 * wins, and a tie between candidates goes to the earlier row. An episode hero comes out without
 * rating, quality and HDR, so episode_hero_details has to run afterwards to fill them from the
 * show and file rows.
 */
#include "catalogue/hero.h"

#include <fmt/format.h>

#include <unordered_map>

#include "catalogue/recent_rows.h"
#include "db/errors.h"
#include "db/queries.h"

namespace vc::catalogue {
namespace {

// Specials (season 0) sort after every numbered season.
int64_t season_rank(int64_t season) {
  return season == 0 ? std::numeric_limits<int64_t>::max() : season;
}

// Empty parts are dropped before a separator is added, so none is left dangling: an empty year,
// "148 min" and "4K" give "148 min · 4K", and no parts at all give an empty string.
std::string join_facts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// The first unwatched title that is not an unmatched file; when all are
// watched, the first one.
const BrowseItem* title_hero(std::span<const BrowseItem> items) {
  const BrowseItem* first = nullptr;
  for (const BrowseItem& i : items) {
    if (i.kind == "unmatched") continue;
    if (!i.watched) return &i;
    if (!first) first = &i;
  }
  return first;
}

HomeHero episode_hero(const HeroCandidate& c) {
  const std::string code = fmt::format("S{:02d}E{:02d}", c.season_number, c.episode_number);
  const std::string aired = c.air_date.value_or("");
  return HomeHero{.kind = "episode",
                  .kicker = "New episode · " + c.show_title,
                  .title = c.title,
                  .facts = code + " · Aired " + aired,
                  .overview = c.overview,
                  .backdrop_path = c.show_backdrop_path.value_or(""),
                  .poster_path = c.show_poster_path.value_or(""),
                  .show_id = c.show_id,
                  .episode_id = c.episode_id,
                  .file_id = c.file_id,
                  .season_number = c.season_number,
                  .show_title = c.show_title,
                  .episode_number = c.episode_number,
                  .air_date = aired,
                  .runtime_min = c.runtime_min.value_or(0)};
}

}  // namespace

Result<std::vector<HeroCandidate>> new_episode_files(const Context& ctx, const db::BrowseQueries& q,
                                                     const Viewing& viewing, Time now,
                                                     const db::Library& library) {
  const std::string today = utc_date(now);
  // Both bounds are UTC dates, not instants: at noon on 2026-03-07 the window starts on
  // 2026-02-21.
  const std::string since = utc_date(now.add(-std::chrono::hours(24 * kNewEpisodeDays)));
  return q.list_new_episode_files(ctx, viewing.person, library.id, since, today,
                                  viewing.viewer_arg(), kHeroCandidates);
}

bool episode_before(const HeroCandidate& a, const HeroCandidate& b) {
  if (a.season_number != b.season_number)
    return season_rank(a.season_number) < season_rank(b.season_number);
  if (a.episode_number != b.episode_number) return a.episode_number < b.episode_number;
  // A missing height counts as 0, so a file of known height goes first. Rows equal in all three
  // return false both ways, which lets hero_episode keep the one it met first.
  return a.height.value_or(0) > b.height.value_or(0);
}

std::optional<HeroCandidate> hero_episode(std::span<const HeroCandidate> candidates) {
  const HeroCandidate* best = nullptr;
  // Holds the earliest unseen row of each show met so far. It is filled beside best because the
  // row that wins the place for its show need not be the episode to offer: E03 may have arrived
  // later while E02 is still unseen.
  std::unordered_map<int64_t, const HeroCandidate*> earliest;  // by show
  for (const HeroCandidate& c : candidates) {
    if (c.seen) continue;
    // A followed row replaces an unfollowed best whatever their times; added_at decides only
    // between rows that agree on follows, and the strict comparison keeps the earlier row on a
    // tie.
    if (!best || (c.follows && !best->follows) ||
        (c.follows == best->follows && c.added_at > best->added_at))
      best = &c;
    auto [it, taken] = earliest.try_emplace(c.show_id, &c);
    if (!taken && episode_before(c, *it->second)) it->second = &c;
  }
  if (!best) return std::nullopt;
  // The lookup cannot miss: best passed the same seen check, and its show entered the map in the
  // same pass. The row is copied out, so the result does not point into the caller's span.
  return *earliest.at(best->show_id);
}

std::optional<HomeHero> pick_hero(std::span<const HeroCandidate> candidates,
                                  std::span<const BrowseItem> movies,
                                  std::span<const BrowseItem> shows) {
  if (auto e = hero_episode(candidates)) return episode_hero(*e);
  if (const BrowseItem* m = title_hero(movies)) {
    return HomeHero{
        .kind = "movie",
        .kicker = "Recently added",
        .title = m->title,
        .facts = join_facts({m->year > 0 ? fmt::format("{}", m->year) : "",
                             m->runtime_min > 0 ? fmt::format("{} min", m->runtime_min) : "",
                             m->quality}),
        .overview = m->overview,
        .backdrop_path = m->backdrop_path,
        .poster_path = m->poster_path,
        .movie_id = m->id,
        .content_rating = m->content_rating,
        .quality = m->quality,
        .hdr = m->hdr,
        .runtime_min = m->runtime_min};
  }
  if (const BrowseItem* s = title_hero(shows)) {
    return HomeHero{.kind = "show",
                    .kicker = "Recently added",
                    .title = s->title,
                    .facts = s->subtitle,
                    .overview = s->overview,
                    .backdrop_path = s->backdrop_path,
                    .poster_path = s->poster_path,
                    .show_id = s->id,
                    .content_rating = s->content_rating,
                    .quality = s->quality,
                    .hdr = s->hdr,
                    .show_title = s->title};
  }
  return std::nullopt;
}

void episode_hero_details(const Context& ctx,
                          db::Statements<db::MediaFileQueries, db::TitleQueries> q,
                          const log::Logger& log, std::optional<HomeHero>& hero) {
  // Movie and show heroes already took these fields from their cards in pick_hero.
  if (!hero || hero->kind != "episode") return;
  if (hero->show_id) {
    auto show = q.get<db::TitleQueries>().get_show(ctx, *hero->show_id);
    if (show) {
      hero->content_rating = show->content_rating.value_or("");
    } else if (!show.error().is(db::kNoRows)) {
      log.warn("could not read the hero's show",
               {{"show", *hero->show_id}, {"err", show.error().message()}});
    }
  }
  // Read whether or not the show was found, so one failing read costs only its own fields.
  if (hero->file_id) {
    auto file = q.get<db::MediaFileQueries>().get_media_file(ctx, *hero->file_id);
    if (file) {
      hero->quality = quality_label(file->height.value_or(0));
      hero->hdr = !file->hdr.empty();
    } else if (!file.error().is(db::kNoRows)) {
      log.warn("could not read the hero's file",
               {{"file", *hero->file_id}, {"err", file.error().message()}});
    }
  }
}

}  // namespace vc::catalogue
