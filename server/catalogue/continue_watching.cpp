#include "catalogue/continue_watching.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "db/next_up_reads.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

// A next episode's file counts as new this long after it arrived.
constexpr Duration kNewFor = std::chrono::hours(24 * 7);

std::string episode_subtitle(int64_t season, int64_t episode, std::string_view title) {
  return fmt::format("S{:02}E{:02} {}", season, episode, title);
}

ContinueItem partway_card(const db::ListContinueWatchingItemsRow& r) {
  ContinueItem c;
  c.kind = r.item_type;
  c.file_id = r.media_file_id.value_or(0);
  c.position_ms = r.position_ms;
  c.duration_ms = r.duration_ms;
  c.updated_at = db::parse_time(r.updated_at);
  if (r.item_type == "movie") {
    c.title = r.movie_title.value_or("");
    if (r.movie_year) c.subtitle = std::to_string(*r.movie_year);
    c.poster_path = r.movie_poster_path.value_or("");
    c.backdrop_path = r.movie_backdrop_path.value_or("");
    c.content_rating = r.movie_content_rating.value_or("");
    c.overview = r.movie_overview.value_or("");
    c.tmdb_id = r.movie_tmdb_id.value_or(0);
    c.movie_id = r.item_id;
    return c;
  }
  c.title = r.show_title.value_or("");
  c.season_number = r.season_number.value_or(0);
  c.episode_number = r.episode_number.value_or(0);
  c.subtitle = episode_subtitle(c.season_number, c.episode_number, r.episode_title.value_or(""));
  c.poster_path = r.show_poster_path.value_or("");
  c.backdrop_path = r.show_backdrop_path.value_or("");
  c.content_rating = r.show_content_rating.value_or("");
  c.tmdb_id = r.show_tmdb_id.value_or(0);
  c.still_path = r.episode_still_path.value_or("");
  c.overview = r.episode_overview.value_or("");
  c.show_id = r.show_id;
  c.episode_id = r.item_id;
  return c;
}

ContinueItem next_card(const db::ListNextEpisodesRow& r, Time now) {
  ContinueItem c;
  c.kind = "episode";
  c.next = true;
  c.title = r.show_title;
  c.season_number = r.season_number;
  c.episode_number = r.episode_number;
  c.subtitle = episode_subtitle(r.season_number, r.episode_number, r.episode_title);
  c.poster_path = r.show_poster_path.value_or("");
  c.backdrop_path = r.show_backdrop_path.value_or("");
  c.content_rating = r.show_content_rating.value_or("");
  c.tmdb_id = r.show_tmdb_id;
  c.still_path = r.episode_still_path.value_or("");
  c.overview = r.episode_overview;
  c.show_id = r.show_id;
  c.episode_id = r.episode_id;
  c.file_id = r.file_id;
  c.duration_ms = r.file_duration_ms.value_or(0);
  if (c.duration_ms <= 0) c.duration_ms = r.episode_runtime_min.value_or(0) * 60'000;
  // A new season's arrival puts the show back at the front when it came
  // after the person's last finish; the empty finish is the oldest time.
  const Time finished = db::parse_time(r.finished_at);
  const Time arrived = db::parse_time(r.arrived_at);
  c.updated_at = !r.arrived_at.empty() && arrived > finished ? arrived : finished;
  const Time added = db::parse_time(r.file_added_at);
  c.is_new = !r.file_added_at.empty() && now.since(added) < kNewFor;
  return c;
}

// The cards the viewer may play, each on a version they may play, at most limit.
Result<std::vector<ContinueItem>> in_playable_versions(const Context& ctx,
                                                       const db::OfflineDownloadQueries& q,
                                                       const access::Viewer& viewer,
                                                       std::vector<ContinueItem> cards,
                                                       int64_t limit) {
  std::vector<ContinueItem> out;
  for (auto& c : cards) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (!viewer.limited() || viewer.present_file(c.file_id)) {
      out.push_back(std::move(c));
      continue;
    }
    const bool episode = c.kind == "episode";
    const int64_t id = episode ? c.episode_id.value_or(0) : c.movie_id.value_or(0);
    const int64_t other = TRY(playable_version(ctx, q, viewer, c.kind, id));
    if (other == 0) continue;
    c.file_id = other;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<int64_t> playable_version(const Context& ctx, const db::OfflineDownloadQueries& q,
                                 const access::Viewer& viewer, std::string_view kind, int64_t id) {
  std::vector<int64_t> files;
  if (kind == "movie")
    files = TRY(q.list_present_movie_file_ids(ctx, id));
  else if (kind == "episode")
    files = TRY(q.list_present_episode_file_ids(ctx, id));
  for (int64_t f : files)
    if (viewer.present_file(f)) return f;
  return int64_t{0};
}

Result<std::vector<ContinueItem>> next_episodes(const Context& ctx, ContinueReads q,
                                                const Viewing& v, Time now,
                                                const std::vector<int64_t>& skip_shows) {
  const std::string since = db::format_time(now.add(-kNextEpisodeWindow));
  auto rows = TRY(q.get<db::ContinueWatchingQueries>().list_next_episodes(ctx, v.person, since,
                                                                          v.viewer_arg()));
  const std::unordered_set<int64_t> skip(skip_shows.begin(), skip_shows.end());
  std::vector<ContinueItem> out;
  for (const auto& r : rows)
    if (!skip.contains(r.show_id)) out.push_back(next_card(r, now));
  return out;
}

Result<std::vector<ContinueItem>> continue_watching(const Context& ctx, ContinueReads q,
                                                    const Viewing& v, Time now, int64_t limit,
                                                    NextUp next_up, NextUpWork* work) {
  const bool with_next = next_up == NextUp::On;
  auto rows = TRY(q.get<db::ContinueWatchingQueries>().list_continue_watching_items(
      ctx, v.person, v.viewer_arg(), with_next ? 3 * limit : limit));
  std::vector<ContinueItem> cards;
  std::vector<int64_t> shows;
  for (const auto& r : rows) {
    if (with_next && r.item_type == "episode" && r.show_id) {
      // One card a show: its newest partway episode.
      if (std::ranges::find(shows, *r.show_id) != shows.end()) continue;
      shows.push_back(*r.show_id);
    }
    cards.push_back(partway_card(r));
  }
  if (!with_next) return in_playable_versions(ctx, q, v.viewer, std::move(cards), limit);

  // Working out a show's next episode is the costly part, and the row shows
  // only a few: shows are looked up by the newest their card could be, in
  // growing batches, until the row is full of cards newer than any card a
  // show not yet looked up could give.
  struct Candidate {
    db::NextCandidate c;
    Time bound;
  };
  const std::string since = db::format_time(now.add(-kNextEpisodeWindow));
  const std::unordered_set<int64_t> skip(shows.begin(), shows.end());
  // With `from`, only the shows whose card could be that new or newer.
  auto candidates = [&](std::optional<std::string> from =
                            std::nullopt) -> Result<std::vector<Candidate>> {
    std::vector<db::NextCandidate> found =
        from ? TRY(db::list_next_candidates_from(q.get<db::QueryCore>(), ctx, v.person, since,
                                                 *from))
             : TRY(db::list_next_candidates(q.get<db::QueryCore>(), ctx, v.person, since));
    std::vector<Candidate> todo;
    for (db::NextCandidate& c : found) {
      if (skip.contains(c.show_id)) continue;
      Time bound = db::parse_time(c.finished_at);
      if (!c.latest_arrival.empty()) bound = std::max(bound, db::parse_time(c.latest_arrival));
      todo.push_back({std::move(c), bound});
    }
    std::ranges::sort(todo, [](const Candidate& a, const Candidate& b) {
      return a.bound != b.bound ? a.bound > b.bound : a.c.show_id < b.c.show_id;
    });
    return todo;
  };
  // The row of the partway cards and the next cards found so far.
  auto row_of = [&](const std::vector<ContinueItem>& next) -> Result<std::vector<ContinueItem>> {
    std::vector<ContinueItem> all = cards;
    const size_t partway = all.size();
    all.insert(all.end(), next.begin(), next.end());
    std::stable_sort(all.begin() + static_cast<ptrdiff_t>(partway), all.end(),
                     [](const ContinueItem& a, const ContinueItem& b) {
                       return a.show_id.value_or(0) < b.show_id.value_or(0);
                     });
    std::ranges::stable_sort(all, [](const ContinueItem& a, const ContinueItem& b) {
      return a.updated_at > b.updated_at;
    });
    return in_playable_versions(ctx, q, v.viewer, std::move(all), limit);
  };
  const bool probe_all = work && work->probe_all;
  // The row of the partway cards alone, before any show is looked up.
  std::vector<ContinueItem> partway_row;
  // When the partway cards fill the row, the time of its last card: a show
  // whose card cannot be that new or newer sorts after it (a partway card
  // comes first at an equal time), so only the shows that can are read.
  std::optional<std::string> full_at;
  if (!probe_all) {
    // Partway cards newer than the person's every finish and every
    // announced arrival fill the row before any show is read.
    partway_row = TRY(row_of({}));
    bool done = std::cmp_greater_equal(partway_row.size(), limit);
    if (done && !partway_row.empty()) {
      full_at = db::format_time(partway_row.back().updated_at);
      done = !TRY(db::next_card_could_reach(q.get<db::QueryCore>(), ctx, v.person, *full_at));
    }
    if (done) {
      if (work) {
        work->candidates = static_cast<int64_t>(TRY(candidates()).size());
        work->read_candidates = false;
      }
      return partway_row;
    }
  }
  const std::vector<Candidate> todo = TRY(candidates(full_at));
  if (work) {
    // Counted over every show, as the other ways count them.
    work->candidates = static_cast<int64_t>(full_at ? TRY(candidates()).size() : todo.size());
    work->read_candidates = true;
  }

  std::vector<ContinueItem> next;
  size_t probed = 0;
  // The first pass looks up no show: the partway cards alone may still fill
  // the row with cards newer than any of these shows could give.
  bool first = !probe_all;
  for (;;) {
    const size_t left = todo.size() - probed;
    const size_t batch =
        probe_all ? left
        : first
            ? 0
            : std::min(left, std::max(probed, static_cast<size_t>(std::max<int64_t>(limit, 1))));
    first = false;
    if (batch > 0) {
      std::vector<db::NextCandidate> asked;
      asked.reserve(batch);
      for (size_t i = probed; i < probed + batch; ++i) asked.push_back(todo[i].c);
      for (const auto& r : TRY(db::list_next_episodes_of(q.get<db::QueryCore>(), ctx, v.person,
                                                         since, v.viewer_arg(), asked)))
        next.push_back(next_card(r, now));
      probed += batch;
      if (work) work->probed = static_cast<int64_t>(probed);
    }
    auto out = probed == 0 && !probe_all ? std::move(partway_row) : TRY(row_of(next));
    if (probed == todo.size()) return out;
    // A show not looked up gives a card no newer than its bound, which
    // sorts after every card kept.
    if (std::cmp_greater_equal(out.size(), limit) &&
        (out.empty() || out.back().updated_at > todo[probed].bound))
      return out;
  }
}

}  // namespace vc::catalogue
