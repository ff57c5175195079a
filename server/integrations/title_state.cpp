// Title state from the apps: the look-up of a local title in the library
// index, the cached queue and episode lists, and the two Sonarr actions.
#include <fmt/format.h>

#include <algorithm>

#include "base/path.h"
#include "base/worker.h"
#include "integrations/service.h"
#include "integrations/title_state.h"

namespace vc::integrations {
namespace {

// Serves both as the age at which a cached list goes stale and as the shortest gap between two
// refresh requests for a down app.
constexpr auto kFresh = std::chrono::seconds(15);

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The item's folder on this server; empty when the id is not indexed.
template <class Index>
std::string folder(const Index& idx, const apps::PathMap& map, int64_t id) {
  // Movies are tried before series, so an id present in both maps answers with the movie's folder.
  // A record without a path gives an empty string, which the callers skip.
  if (auto m = idx.movies.find(id); m != idx.movies.end())
    return m->second.path.empty() ? "" : apps::to_local(map, m->second.path);
  if (auto s = idx.series.find(id); s != idx.series.end())
    return s->second.path.empty() ? "" : apps::to_local(map, s->second.path);
  return "";
}

}  // namespace

// Starts from "downloading" and lets the more telling states replace it, failure first: an entry
// tracked as "importing" whose status is "failed" comes out as "failed". A state or status that no
// test knows stays "downloading".
Download download_from(const apps::QueueItem& item) {
  Download d{.state = "downloading",
             .finishes_at = item.estimated_completion_time,
             .message = item.error_message};
  // With size 1000 and 250 left, progress is 0.75. A size of zero keeps the default 0 rather than
  // dividing by it, and the clamp holds the range when more is left than the size says.
  if (item.size > 0) d.progress = std::clamp((item.size - item.size_left) / item.size, 0.0, 1.0);
  const std::string& tracked = item.tracked_download_state;
  if (one_of(tracked, {"failed", "failedPending"}) || item.status == "failed") {
    d.state = "failed";
  } else if (one_of(tracked, {"importPending", "importing", "importBlocked"})) {
    d.state = "importing";
  } else if (one_of(item.status, {"queued", "paused", "delay"})) {
    d.state = "queued";
  }
  return d;
}

// The caller holds mu_, which guards the times passed in. A list never loaded has no time and is
// stale; one loaded 14 s ago is fresh, one loaded 15 s ago is not.
bool Service::fresh(const std::optional<std::chrono::steady_clock::time_point>& at) const {
  return at && deps_.clock.steady_now() - *at < kFresh;
}

// An app not yet checked counts as reachable, so the first page may call it. For a down app the
// answer is false, and at most one refresh per kFresh is asked for, however many pages come by.
bool Service::reachable(Conn& c) {
  bool nudge = false;
  {
    // Exclusive even though most calls only read, because the nudge time is tested and set in one
    // step; two pages at once can't both ask for a refresh.
    std::unique_lock lock(mu_);
    if (!c.status.checked_at || c.status.ok) return true;
    const auto now = deps_.clock.steady_now();
    if (!c.nudged || now - *c.nudged >= kFresh) {
      c.nudged = now;
      nudge = true;
    }
  }
  // A down app is asked about by the refresher, never from a page.
  if (nudge) request_refresh(c.row.id);
  return false;
}

// Answers from the cache while it is fresh, or whatever its age when the app is down; otherwise
// loads. Errors never reach the caller, who gets the last good list, or an empty one if there is
// none.
std::vector<apps::QueueItem> Service::queue(const Context& ctx, const std::shared_ptr<Conn>& c) {
  {
    std::shared_lock lock(mu_);
    if (fresh(c->queue.at)) return c->queue.v;
  }
  auto cached = [&] {
    std::shared_lock lock(mu_);
    return c->queue.v;
  };
  if (!reachable(*c)) return cached();
  auto loaded = memo::Do<std::vector<apps::QueueItem>>(
      flight_, ctx, fmt::format("{}/queue", c->row.id),
      [this, c](const Context& lc) -> Result<std::vector<apps::QueueItem>> {
        // The app is called without mu_ held, so a slow answer doesn't block other readers of the
        // index and caches.
        auto got = c->arr->queue(lc);
        std::vector<apps::QueueItem> out;
        {
          std::unique_lock lock(mu_);
          // Stamped on failure too: after a failed call the old list counts as fresh for 15 s, and
          // the app isn't called again for each page view meanwhile.
          c->queue.at = deps_.clock.steady_now();
          if (got) {
            c->queue.v = std::move(*got);
            c->queue.err.reset();
          } else {
            c->queue.err = got.error();
          }
          // Copied while still locked, since another thread may replace the list as soon as the
          // lock goes.
          out = c->queue.v;
        }
        if (!got)
          deps_.log.debug("integration queue",
                          {{"integration", c->row.name}, {"err", got.error().message()}});
        return out;
      });
  if (!loaded) return cached();
  return std::move(*loaded);
}

// Works as queue does, but with one cache slot and one load key per series, so two shows on the
// same Sonarr load and age separately.
std::vector<apps::Episode> Service::episodes(const Context& ctx, const std::shared_ptr<Conn>& c,
                                             int64_t series_id) {
  auto cached = [&] {
    std::shared_lock lock(mu_);
    // A look-up by find, not by operator[], which could insert into the map under a mere shared
    // lock.
    auto it = c->episodes.find(series_id);
    return it == c->episodes.end() ? std::vector<apps::Episode>{} : it->second.v;
  };
  {
    std::shared_lock lock(mu_);
    auto it = c->episodes.find(series_id);
    if (it != c->episodes.end() && fresh(it->second.at)) return it->second.v;
  }
  if (!reachable(*c)) return cached();
  auto loaded = memo::Do<std::vector<apps::Episode>>(
      flight_, ctx, fmt::format("{}/episodes/{}", c->row.id, series_id),
      [this, c, series_id](const Context& lc) -> Result<std::vector<apps::Episode>> {
        auto got = c->arr->episodes(lc, series_id);
        std::vector<apps::Episode> out;
        {
          std::unique_lock lock(mu_);
          // Creates the slot on the first load, which is why the lock here is exclusive.
          auto& slot = c->episodes[series_id];
          slot.at = deps_.clock.steady_now();
          if (got) {
            slot.v = std::move(*got);
            slot.err.reset();
          } else {
            slot.err = got.error();
          }
          out = slot.v;
        }
        if (!got)
          deps_.log.debug("integration episodes",
                          {{"integration", c->row.name}, {"err", got.error().message()}});
        return out;
      });
  if (!loaded) return cached();
  return std::move(*loaded);
}

// Collects every match over all connections of the kind, where find stops at the first. The TMDB
// id and the files are both tried, and add drops an item that both of them lead to.
std::vector<Service::Hit> Service::find_all(std::string_view kind,
                                            const std::vector<std::string>& roots, int64_t tmdb_id,
                                            const std::vector<std::string>& files) const {
  std::vector<Hit> out;
  auto add = [&](int64_t conn, int64_t item) {
    const Hit h{conn, item};
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  std::shared_lock lock(mu_);
  for (const auto& [id, c] : conns_) {
    if (!c->arr || c->row.kind != kind || !c->index) continue;
    // An id below 1 means the title has none, and only its files can then match.
    if (auto it = c->index->by_tmdb.find(tmdb_id); tmdb_id >= 1 && it != c->index->by_tmdb.end()) {
      for (int64_t item : it->second) {
        const std::string local = folder(*c->index, c->maps, item);
        // The same TMDB title may sit in another library too; only an item whose folder lies
        // inside these roots counts.
        if (!local.empty() && apps::inside_any(roots, local)) add(id, item);
      }
    }
    for (const auto& p : files) {
      const std::string root = apps::root_key(roots, p);
      if (root.empty()) continue;
      std::string at = apps::local_key(path::dir(apps::local_key(p)));
      // Climbs from the file's folder towards the root, and the nearest indexed folder wins. With
      // root /m and file /m/A/B/x.mkv it tries /m/A/B, then /m/A, and stops before /m itself.
      while (at != root && apps::under(at, root)) {
        if (auto f = c->index->by_folder.find(at); f != c->index->by_folder.end()) {
          add(id, f->second);
          break;
        }
        std::string up(path::dir(at));
        // The top of a path is its own parent; without this test the climb could loop there.
        if (up == at) break;
        at = std::move(up);
      }
    }
  }
  return out;
}

// Clears the load times along with the lists, so the next read asks the app again if it is
// reachable. The episode lists of other series stay.
void Service::forget(Conn& c, int64_t series_id) {
  std::unique_lock lock(mu_);
  c.queue = {};
  c.episodes.erase(series_id);
}

// The TMDB id is tried on all connections before any path is, so an id match on connection 5 beats
// a folder match on connection 2. The lock ends on return, so callers must take it again and look
// the item up anew.
std::optional<Service::Found> Service::find(std::string_view kind, const LocalTitle& title) const {
  std::shared_lock lock(mu_);
  // Ascending connection ids: the lowest answers when two apps hold it.
  if (title.tmdb_id >= 1) {
    for (const auto& [_, c] : conns_) {
      if (c->row.kind != kind || !c->index) continue;
      auto it = c->index->by_tmdb.find(title.tmdb_id);
      if (it == c->index->by_tmdb.end()) continue;
      for (int64_t item : it->second) {
        const std::string local = folder(*c->index, c->maps, item);
        if (!local.empty() && apps::inside_any(title.roots, local)) return Found{c, item};
      }
    }
  }
  for (const auto& p : title.paths) {
    const std::string root = apps::root_key(title.roots, p);
    if (root.empty()) continue;
    // Worked out once per file, as each connection's climb begins at the same folder.
    const std::string start = apps::local_key(path::dir(apps::local_key(p)));
    for (const auto& [_, c] : conns_) {
      if (c->row.kind != kind || !c->index) continue;
      std::string at = start;
      while (at != root && apps::under(at, root)) {
        if (auto it = c->index->by_folder.find(at); it != c->index->by_folder.end())
          return Found{c, it->second};
        std::string up(path::dir(at));
        if (up == at) break;
        at = std::move(up);
      }
    }
  }
  return std::nullopt;
}

std::optional<MovieState> Service::movie(const Context& ctx, const LocalTitle& title) {
  auto found = find(apps::kRadarr, title);
  if (!found) return std::nullopt;
  MovieState out;
  {
    // This lock has to end before queue is called, because queue takes mu_ itself, exclusively
    // when it loads.
    std::shared_lock lock(mu_);
    out.connection = found->conn->row.name;
    auto it = found->conn->index->movies.find(found->item);
    if (it != found->conn->index->movies.end()) out.monitored = it->second.monitored;
  }
  for (const auto& q : queue(ctx, found->conn)) {
    // The first queue entry for the movie is the one shown.
    if (q.movie_id == found->item) {
      out.download = download_from(q);
      break;
    }
  }
  return out;
}

std::optional<SeriesState> Service::series(const Context& ctx, const LocalTitle& title) {
  auto found = find(apps::kSonarr, title);
  if (!found) return std::nullopt;
  SeriesState out;
  {
    std::shared_lock lock(mu_);
    out.connection = found->conn->row.name;
    auto it = found->conn->index->series.find(found->item);
    if (it != found->conn->index->series.end()) {
      out.monitored = it->second.monitored;
      for (const auto& s : it->second.seasons) out.seasons[s.season_number] = s.monitored;
    }
  }
  // The two lists load side by side.
  std::vector<apps::Episode> eps;
  std::vector<apps::QueueItem> items;
  {
    TaskSet both;
    both.spawn([&] { eps = episodes(ctx, found->conn, found->item); });
    items = queue(ctx, found->conn);
    // The spawned task writes eps by reference, so it must have ended before the lists are read.
    both.join();
  }
  // Queue entries name an episode by the app's id, while the result is keyed by season and number.
  // If id 901 is season 2 episode 5, an entry for 901 lands on {2, 5}.
  std::map<int64_t, std::pair<int64_t, int64_t>> numbers;  // app episode id → (season, episode)
  for (const auto& e : eps) {
    out.episodes[{e.season_number, e.episode_number}] = EpisodeState{.monitored = e.monitored};
    numbers[e.id] = {e.season_number, e.episode_number};
  }
  for (const auto& q : items) {
    if (q.series_id != found->item) continue;
    auto it = numbers.find(q.episode_id);
    // An entry for an episode missing from the list has no season or number to go under and is
    // left out.
    if (it == numbers.end()) continue;
    // When several entries name the same episode, the last one stays.
    out.episodes[it->second].download = download_from(q);
  }
  return out;
}

SeasonFlags Service::series_seasons(const LocalTitle& title) const {
  auto found = find(apps::kSonarr, title);
  if (!found) return {};
  SeasonFlags out;
  std::shared_lock lock(mu_);
  out.connection = found->conn->row.name;
  auto it = found->conn->index->series.find(found->item);
  if (it != found->conn->index->series.end())
    for (const auto& s : it->second.seasons) out.seasons[s.season_number] = s.monitored;
  return out;
}

// Numbers the list doesn't hold are dropped silently, and a repeated number gives no repeated id:
// {3, 3, 99} yields one id if only episode 3 exists. Callers must handle an empty result.
std::vector<int64_t> Service::episode_ids(const Context& ctx, const std::shared_ptr<Conn>& c,
                                          int64_t series_id, int64_t season,
                                          const std::vector<int64_t>& numbers) {
  std::vector<int64_t> out;
  for (const auto& e : episodes(ctx, c, series_id)) {
    if (e.season_number == season &&
        std::find(numbers.begin(), numbers.end(), e.episode_number) != numbers.end())
      out.push_back(e.id);
  }
  return out;
}

// An empty numbers means the whole season. Monitoring is switched on first, and if that fails no
// search is sent.
Status Service::search_missing(const Context& ctx, int64_t season,
                               const std::vector<int64_t>& numbers, const LocalTitle& title) {
  auto found = find(apps::kSonarr, title);
  if (!found) return fail(kNotManaged);
  const std::shared_ptr<Conn>& c = found->conn;
  // Run as a lambda so that its early returns leave only the lambda, and forget below runs on
  // failure as well.
  auto result = [&]() -> Status {
    if (!numbers.empty()) {
      const auto ids = episode_ids(ctx, c, found->item, season, numbers);
      if (ids.empty()) return fail(Error::invalid("Sonarr doesn't list those episodes"));
      TRY(c->arr->set_episodes_monitored(ctx, ids, true));
      return c->arr->search_episodes(ctx, ids);
    }
    TRY(c->arr->monitor_seasons(ctx, found->item, {season}, true));
    return c->arr->search_season(ctx, found->item, season);
  }();
  forget(*c, found->item);
  return result;
}

// Follows the same two paths as search_missing, without a search. The refresh and the dropped
// caches come after a failed call too, once the title is found.
Status Service::set_monitored(const Context& ctx, int64_t season,
                              const std::vector<int64_t>& numbers, bool monitored,
                              const LocalTitle& title) {
  auto found = find(apps::kSonarr, title);
  if (!found) return fail(kNotManaged);
  const std::shared_ptr<Conn>& c = found->conn;
  auto result = [&]() -> Status {
    if (!numbers.empty()) {
      const auto ids = episode_ids(ctx, c, found->item, season, numbers);
      if (ids.empty()) return fail(Error::invalid("Sonarr doesn't list those episodes"));
      return c->arr->set_episodes_monitored(ctx, ids, monitored);
    }
    return c->arr->monitor_seasons(ctx, found->item, {season}, monitored);
  }();
  // The refresh brings the index's season flags up to date.
  request_refresh(c->row.id);
  forget(*c, found->item);
  return result;
}

}  // namespace vc::integrations
