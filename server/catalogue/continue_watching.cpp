#include "catalogue/continue_watching.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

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
Result<std::vector<ContinueItem>> in_playable_versions(const Context& ctx, const db::Queries& q,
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

Result<int64_t> playable_version(const Context& ctx, const db::Queries& q,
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

Result<std::vector<ContinueItem>> next_episodes(const Context& ctx, const db::Queries& q,
                                                const Viewing& v, Time now,
                                                const std::vector<int64_t>& skip_shows) {
  const std::string since = db::format_time(now.add(-kNextEpisodeWindow));
  auto rows = TRY(q.list_next_episodes(ctx, v.person, since, v.viewer_arg()));
  const std::unordered_set<int64_t> skip(skip_shows.begin(), skip_shows.end());
  std::vector<ContinueItem> out;
  for (const auto& r : rows)
    if (!skip.contains(r.show_id)) out.push_back(next_card(r, now));
  return out;
}

Result<std::vector<ContinueItem>> continue_watching(const Context& ctx, const db::Queries& q,
                                                    const Viewing& v, Time now, int64_t limit,
                                                    NextUp next_up) {
  const bool with_next = next_up == NextUp::On;
  auto rows = TRY(
      q.list_continue_watching_items(ctx, v.person, v.viewer_arg(), with_next ? 3 * limit : limit));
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
  if (with_next) {
    auto next = TRY(next_episodes(ctx, q, v, now, shows));
    cards.insert(cards.end(), std::make_move_iterator(next.begin()),
                 std::make_move_iterator(next.end()));
    std::ranges::stable_sort(cards, [](const ContinueItem& a, const ContinueItem& b) {
      return a.updated_at > b.updated_at;
    });
  }
  return in_playable_versions(ctx, q, v.viewer, std::move(cards), limit);
}

}  // namespace vc::catalogue
