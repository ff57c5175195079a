/*
 * Computes statistics from stored plays: totals with ranked lists and peaks, a series over days or
 * months, a weekday and hour heatmap, and summaries of people. The getters for cards, series and
 * heatmap look in a cache under the tracker's version and their arguments, and run the matching
 * compute function on a miss; a request with a visibility limit bypasses the cache. The compute
 * functions read rows or cells through the activity queries and aggregate in memory, looking up
 * names only for what they will show. Without a database they return empty results, and a failed
 * query ends the whole request.
 */
#include "activity/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "activity/play.h"
#include "activity/tracker.h"
#include "base/text.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "netguard/guard.h"
#include "playback/decision/decide.h"

namespace vc::activity {

namespace {

// Applied before names are looked up, so a list can come out shorter when the row behind an entry
// is gone.
constexpr size_t kTopCount = 5;

// The order in which kinds with equal counts are listed. A kind missing here would be counted but
// not shown.
constexpr std::string_view kKinds[] = {"video-format", "resolution",     "bitrate",     "smaller",
                                       "audio-format", "audio-channels", "audio-track", "container",
                                       "subtitles",    "other"};

// Running totals of one show, movie, person or device. `users` stays 0 during the scan, while
// `viewers` collects the distinct ids.
struct Acc {
  int64_t key = 0;
  int64_t plays = 0;
  int64_t played_ms = 0;
  int64_t users = 0;
  Time last;
  std::unordered_set<int64_t> viewers;

  void add(const db::StatsScanRow& r) {
    // Only a group's newest play adds to the count, so a group of three parts is one play, while
    // the played time sums all three.
    plays += r.group_latest;
    played_ms += r.played_ms;
    // Plays without a user share id 0 and so count together as one viewer.
    viewers.insert(r.user_id.value_or(0));
    if (r.started_at > last) last = r.started_at;
  }
};

using Aggs = std::unordered_map<int64_t, Acc>;

// A play's start or stop; the time is read once, as the sort compares it
// many times.
struct Edge {
  Time at;
  // +1 at a start and -1 at a stop, so a running sum is the number of plays under way.
  int d = 0;
  // 0 direct, 1 remux, 2 transcode; peaks_of uses it as an array index.
  int mode = 0;
};

// One table serves item types, modes and networks; a key it lacks becomes its own label.
std::string label_of(std::string_view key) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"movie", "Movies"},        {"episode", "Episodes"},    {"file", "Other files"},
      {"direct", "Direct play"},  {"remux", "Direct stream"}, {"audio", "Audio transcode"},
      {"transcode", "Transcode"}, {"local", "Home network"},  {"tailnet", "Tailnet"},
      {"remote", "Internet"}};
  auto it = labels.find(key);
  return std::string(it == labels.end() ? key : it->second);
}

// Walks the edges in time order with a running count for all plays and for each mode. A direct
// play from 10:00 to 11:00 and a remux from 10:30 to 11:30 give a peak of 2 at 10:30 with 1
// converted. Each start needs its stop in the same mode, or the count never comes back down. No
// edges give zero peaks.
Peaks peaks_of(std::vector<Edge> edges) {
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    if (a.at != b.at) return a.at < b.at;
    // Thus one play ending at 11:00 and the next beginning at 11:00 peak at 1, not 2.
    return a.d < b.d;  // a stop before a start at the same instant
  });
  Peaks p;
  int all = 0;
  std::array<int, 3> by{0, 0, 0};
  std::array<Peak*, 3> peak{&p.direct, &p.remux, &p.transcode};
  for (const Edge& e : edges) {
    all += e.d;
    by[static_cast<size_t>(e.mode)] += e.d;
    // Strictly greater, so the time kept is the first moment the peak was reached.
    if (all > p.all.count) {
      p.all.count = all;
      p.all.at = e.at;
      // Counted at this moment; the separate remux and transcode peaks may fall at other times and
      // cannot be added up instead.
      p.all.converted = by[1] + by[2];
    }
    Peak& mine = *peak[static_cast<size_t>(e.mode)];
    if (by[static_cast<size_t>(e.mode)] > mine.count) {
      mine.count = by[static_cast<size_t>(e.mode)];
      mine.at = e.at;
    }
  }
  return p;
}

enum class Rank { Plain, Popular };

// Ranks by plays, or by played time when by_time is set, with the other as tie-breaker and then
// the later last play. Three plays of 10 minutes in all beat two of an hour by plays, and lose by
// time. The pointers lead into aggs, which must outlive them.
std::vector<const Acc*> top(const Aggs& aggs, Rank rank, bool by_time) {
  std::vector<const Acc*> v;
  v.reserve(aggs.size());
  for (const auto& [k, a] : aggs) v.push_back(&a);
  // A fixed order first, so ties come out the same on every call.
  std::sort(v.begin(), v.end(), [](const Acc* a, const Acc* b) { return a->key < b->key; });
  // Popular puts distinct viewers ahead of everything else; Plain skips that test. Being stable,
  // this keeps the key order among full ties.
  std::stable_sort(v.begin(), v.end(), [&](const Acc* a, const Acc* b) {
    if (rank == Rank::Popular && a->users != b->users) return a->users > b->users;
    if (by_time && a->played_ms != b->played_ms) return a->played_ms > b->played_ms;
    if (a->plays != b->plays) return a->plays > b->plays;
    if (a->played_ms != b->played_ms) return a->played_ms > b->played_ms;
    return a->last > b->last;
  });
  std::vector<const Acc*> out;
  for (const Acc* a : v) {
    if (out.size() == kTopCount) break;
    // An entry with neither takes no place in the list. One with time but no plays, from older
    // parts of groups alone, stays.
    if (a->plays == 0 && a->played_ms == 0) continue;
    out.push_back(a);
  }
  return out;
}

StatItem item_of(const Acc& a) {
  return StatItem{.plays = a.plays, .played_ms = a.played_ms, .users = a.users, .last_at = a.last};
}

enum class Kind { Show, Movie, Person, Device };

// Makes one lookup per entry and keeps the order of the list. A show, movie or device whose row is
// gone is left out, while a person is kept under a general title; any other error fails the list.
Result<std::vector<StatItem>> describe(const Context& ctx, const db::ActivityStatsQueries& q,
                                       const std::vector<const Acc*>& list, Kind kind) {
  std::vector<StatItem> out;
  for (const Acc* a : list) {
    StatItem it = item_of(*a);
    switch (kind) {
      case Kind::Show: {
        auto s = q.stat_show(ctx, a->key);
        if (!s) {
          // Inside the switch, continue moves on to the next entry of the loop and so passes over
          // the push_back at its end.
          if (s.error().is(db::kNoRows)) continue;
          return fail(s.error());
        }
        it.show_id = a->key;
        it.title = s->show_title;
        it.poster_path = s->poster_path;
        break;
      }
      case Kind::Movie: {
        // The key of a movie is its history_items id, so movie_id has to come from the row found.
        auto m = q.stat_movie(ctx, a->key);
        if (!m) {
          if (m.error().is(db::kNoRows)) continue;
          return fail(m.error());
        }
        it.movie_id = m->movie_id;
        it.title = m->title;
        if (m->year) it.subtitle = std::to_string(*m->year);
        it.poster_path = m->poster_path;
        break;
      }
      case Kind::Person: {
        // Stays for key 0, which gets no user_id, and for an id whose user row is gone, which
        // keeps its user_id.
        it.title = "Deleted user";
        if (a->key != 0) {
          it.user_id = a->key;
          auto name = q.stat_user_name(ctx, a->key);
          if (name)
            it.title = *name;
          else if (!name.error().is(db::kNoRows))
            return fail(name.error());
        }
        break;
      }
      case Kind::Device: {
        auto d = q.stat_device(ctx, a->key);
        if (!d) {
          if (d.error().is(db::kNoRows)) continue;
          return fail(d.error());
        }
        it.device_id = a->key;
        it.title = d->name;
        // Either half may be empty: without an owner, " · Web" is trimmed to "Web", and with both
        // empty nothing remains.
        std::string sub = d->owner.value_or("") + " · " + d->platform;
        auto edge = [](char c) { return c == ' '; };
        // Trim spaces and middle dots (two bytes in UTF-8) from both ends.
        auto trim = [&](std::string s) {
          // Removing a dot can expose a space and the other way round, so passes repeat until one
          // removes nothing.
          for (bool again = true; again;) {
            again = false;
            while (!s.empty() && edge(s.front())) s.erase(0, 1), again = true;
            while (!s.empty() && edge(s.back())) s.pop_back(), again = true;
            if (s.starts_with("·")) s.erase(0, std::string_view("·").size()), again = true;
            if (s.ends_with("·")) s.resize(s.size() - std::string_view("·").size()), again = true;
          }
          return s;
        };
        it.subtitle = trim(std::move(sub));
        break;
      }
    }
    out.push_back(std::move(it));
  }
  return out;
}

db::StatsScope scope_of(const StatsQuery& q, std::string since) {
  db::StatsScope s{.since = std::move(since), .user_id = q.user_id, .library_id = q.library_id};
  if (q.visible) s.reach = q.visible->reach();
  return s;
}

// No value means no limit, and it has to stay distinct from a limit.
std::optional<db::HistoryReach> reach_of(const std::optional<Visible>& v) {
  if (!v) return std::nullopt;
  return v->reach();
}

// Year first and zero-padded, so comparing the texts compares the dates; compute_series relies on
// that to stop at today.
std::string local_day(Time t) {
  const Time l = t.local();
  return fmt::format("{:04}-{:02}-{:02}", l.year(), l.month(), l.day());
}

}  // namespace

// Gives the distinct kinds of one play in the order they first appear, and never an empty list.
// With quality "2160", reasons of the kinds resolution and bitrate both become "smaller", which is
// listed once.
std::vector<std::string> conversion_kinds(std::string_view reasons, std::string_view quality,
                                          std::string_view auto_json) {
  std::vector<std::string> list;
  // Text that is not JSON leaves the list empty, so the play ends as "other" instead of failing
  // the scan.
  if (auto v = json::parse(reasons)) (void)json::from_value(*v, list);
  std::string effective(quality);
  // For an automatic play the stored step decides. If none can be read, effective stays empty and
  // resolution and bitrate keep their own kinds.
  if (effective == "auto") {
    effective.clear();
    PlayAuto a;
    if (auto v = json::parse(auto_json); v && json::from_value(*v, a)) effective = a.step;
  }
  const bool smaller = !effective.empty() && effective != "original" && effective != "auto";
  std::vector<std::string> out;
  for (const auto& r : list) {
    std::string kind(playback::reason_kind(r));
    if (smaller && (kind == "resolution" || kind == "bitrate")) kind = "smaller";
    if (kind.empty()) continue;
    // Keeps a play from adding more than 1 to a kind, however many of its reasons map to it.
    if (std::find(out.begin(), out.end(), kind) == out.end()) out.push_back(std::move(kind));
  }
  if (out.empty()) out.emplace_back("other");
  return out;
}

// The lower bound in the stored text form; "" for 0 or fewer days means no bound. It steps
// calendar days back from the local time, so it keeps the time of day and does not start at
// midnight.
std::string Tracker::since(int days) const {
  if (days <= 0) return "";
  return db::format_time(now().local().add_date(0, 0, -days));
}

// One scan feeds the totals, the ranked lists and the peaks. Name lookups, the recent plays and,
// on request, a second scan for conversions follow.
Result<Cards> Tracker::compute_cards(const Context& ctx, const StatsQuery& q) const {
  Cards c;
  if (!queries_) return c;
  const db::StatsScope scope = scope_of(q, since(q.days));
  Aggs shows, movies, people, devices;
  std::vector<Edge> edges;
  TRY(queries_->get<db::ActivityStatsQueries>().stats_scan(
      ctx, scope, [&](const db::StatsScanRow& r) -> Status {
        c.plays += r.group_latest;
        c.played_ms += r.played_ms;
        // A play with a show counts for the show, a movie for its own history item. A row with
        // neither still counts in the totals and for its person and device.
        Acc* title = nullptr;
        if (r.show_id)
          title = &shows[*r.show_id];
        else if (r.movie)
          title = &movies[r.history_item_id];
        if (title) {
          title->key = r.show_id ? *r.show_id : r.history_item_id;
          title->add(r);
        }
        Acc& person = people[r.user_id.value_or(0)];
        person.key = r.user_id.value_or(0);
        person.add(r);
        if (r.device_id) {
          Acc& d = devices[*r.device_id];
          d.key = *r.device_id;
          d.add(r);
        }
        // A play still running, or with no length, adds no edges. Both edges go in together, so
        // the running count returns to zero.
        if (r.stopped_at && *r.stopped_at > r.started_at) {
          // Clamped because peaks_of indexes arrays of three with it.
          const int mode = static_cast<int>(std::clamp<int64_t>(r.mode_class, 0, 2));
          edges.push_back({r.started_at, +1, mode});
          edges.push_back({*r.stopped_at, -1, mode});
        }
        return ok();
      }));
  // Has to come after the scan and before top(), which ranks Popular by this number.
  for (Aggs* a : {&shows, &movies, &people, &devices})
    for (auto& [k, acc] : *a) acc.users = static_cast<int64_t>(acc.viewers.size());
  c.peak = peaks_of(std::move(edges));

  c.top_shows = TRY(describe(ctx, *queries_, top(shows, Rank::Plain, q.by_time), Kind::Show));
  c.popular_shows = TRY(describe(ctx, *queries_, top(shows, Rank::Popular, q.by_time), Kind::Show));
  c.top_movies = TRY(describe(ctx, *queries_, top(movies, Rank::Plain, q.by_time), Kind::Movie));
  c.popular_movies =
      TRY(describe(ctx, *queries_, top(movies, Rank::Popular, q.by_time), Kind::Movie));
  c.top_users = TRY(describe(ctx, *queries_, top(people, Rank::Plain, q.by_time), Kind::Person));
  c.top_devices = TRY(describe(ctx, *queries_, top(devices, Rank::Plain, q.by_time), Kind::Device));

  // The recent plays take over the person, library and visibility but not q.days, so they can be
  // older than the period of the other cards.
  Page recent = TRY(history(ctx, Filter{.user_id = q.user_id,
                                        .library_id = q.library_id,
                                        .limit = 8,
                                        .visible = q.visible,
                                        .no_total = true}));
  c.recent = std::move(recent.items);

  if (q.conversions) {
    Conversions conv;
    std::map<std::string, int64_t> counts;
    // Equal reasons, quality and automatic text give equal kinds, so the JSON is parsed once per
    // distinct combination.
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::string>> seen;
    TRY(queries_->get<db::ActivityStatsQueries>().conversion_rows(
        ctx, scope, [&](const db::ConversionRow& r) -> Status {
          // Counts the play once, though it may add to several kinds: one play with the kinds
          // container and subtitles gives 1 play and two counts of 1.
          ++conv.plays;
          auto key = std::make_tuple(r.reasons, r.quality, r.auto_json);
          auto it = seen.find(key);
          if (it == seen.end())
            it = seen.emplace(key, conversion_kinds(r.reasons, r.quality, r.auto_json)).first;
          for (const auto& k : it->second) ++counts[k];
          return ok();
        }));
    for (std::string_view k : kKinds)
      if (auto it = counts.find(std::string(k)); it != counts.end() && it->second > 0)
        conv.reasons.push_back({std::string(k), it->second});
    // Stable, so equal counts keep the order of kKinds.
    std::stable_sort(conv.reasons.begin(), conv.reasons.end(),
                     [](const auto& a, const auto& b) { return a.plays > b.plays; });
    c.conversions = std::move(conv);
  }
  return c;
}

// The key holds each argument except `visible`. Such requests must stay out of the cache, or one
// person's limited view could be given to another.
Result<Cards> Tracker::cards(const Context& ctx, const StatsQuery& q) const {
  if (q.visible) return compute_cards(ctx, q);
  const std::string key = fmt::format("cards:days={};by_time={};user={};library={};conversions={}",
                                      q.days, q.by_time, q.user_id, q.library_id, q.conversions);
  // Read before the computation: if the version moves on meanwhile, the result is filed under the
  // old number and callers with the new one compute again.
  const int64_t v = version();
  if (auto hit = cache_.get<Cards>(v, key)) return std::move(*hit);
  Cards c = TRY(compute_cards(ctx, q));
  cache_.put(v, key, c);
  return c;
}

// Fetches summed cells and lays them over an unbroken row of buckets, so every line has one value
// per bucket, 0 where nothing was played.
Result<Series> Tracker::compute_series(const Context& ctx, const SeriesQuery& q) const {
  Series out;
  if (!queries_) return out;
  const bool months = q.bucket == "month";
  const Time t = now();
  const std::string today = local_day(t);
  std::string start;
  // Without a day limit the series begins at the first day that has totals; with none at all it is
  // the single bucket of today.
  if (q.days < 1) {
    auto first = queries_->get<db::ActivityStatsQueries>().first_total_day(ctx);
    if (first)
      start = *first;
    else if (first.error().is(db::kNoRows))
      start = today;
    else
      return fail(first.error());
  } else {
    // Today is one of the days, hence 1 - days: 7 days on 10 May begin on 4 May.
    start = local_day(t.local().add_date(0, 0, 1 - q.days));
  }
  // Checks the day text and turns it into the instant that is parsed below for the first bucket.
  auto start_at = day_start(start, 0);
  if (!start_at) return fail(Error(ErrorKind::Internal, "series start " + vc::quote(start)));

  const db::SeriesSplit split = db::series_split(q.split);
  auto cells = TRY(queries_->get<db::ActivityStatsQueries>().series_cells(
      ctx, db::SeriesQuery{.months = months,
                           .start_day = start,
                           .split = split,
                           .by_time = q.by_time,
                           .user_id = q.user_id,
                           .reach = reach_of(q.visible)}));
  std::map<std::string, std::map<std::string, int64_t>> table;
  std::map<std::string, int64_t> totals;
  for (const auto& c : cells) {
    table[c.key][c.bucket] += c.value;
    totals[c.key] += c.value;
  }

  // Buckets from the start to today, stepping calendar days (or months).
  const Time first = db::parse_time(*start_at).local();
  const Time last = t.local();
  if (months) {
    int64_t y = first.year();
    int m = first.month();
    // Both end months are included: November to the following February gives four buckets.
    while (y < last.year() || (y == last.year() && m <= last.month())) {
      out.buckets.push_back(fmt::format("{:04}-{:02}", y, m));
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  } else {
    for (int i = 0;; ++i) {
      // Relies on from_civil carrying days past the month's end, so 31 January plus 1 becomes 1
      // February. Adding 24 hours each time could repeat or skip a day when the clocks change.
      const Time d = Time::from_civil(first.year(), first.month(), first.day() + i);
      const std::string text = fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day());
      if (text > today) break;
      out.buckets.push_back(text);
    }
  }

  std::vector<std::string> keys;
  for (const auto& [k, total] : totals) keys.push_back(k);
  // The keys arrive in text order from the map, and the stable sort keeps that order among equal
  // totals.
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const auto& a, const auto& b) { return totals[a] > totals[b]; });
  for (const auto& k : keys) {
    SeriesLine line{.key = k, .label = std::string(label_of(k))};
    // Here the key is a user id as text; 0, or an id without a row, keeps the general label.
    if (split == db::SeriesSplit::User) {
      line.label = "Deleted user";
      if (auto id = parse_int(k); id && *id != 0) {
        auto name = queries_->get<db::ActivityStatsQueries>().stat_user_name(ctx, *id);
        if (name)
          line.label = *name;
        else if (!name.error().is(db::kNoRows))
          return fail(name.error());
      }
    }
    const auto& row = table[k];
    // Going through the buckets, not the row, keeps the values of all lines aligned.
    for (const auto& b : out.buckets) {
      auto it = row.find(b);
      line.values.push_back(it == row.end() ? 0 : it->second);
    }
    out.lines.push_back(std::move(line));
  }
  return out;
}

// Caches as cards() does, with split and bucket in the key, since both change the result.
Result<Series> Tracker::series(const Context& ctx, const SeriesQuery& q) const {
  if (q.visible) return compute_series(ctx, q);
  const std::string key = fmt::format("series:days={};by_time={};split={};bucket={};user={}",
                                      q.days, q.by_time, q.split, q.bucket, q.user_id);
  const int64_t v = version();
  if (auto hit = cache_.get<Series>(v, key)) return std::move(*hit);
  Series s = TRY(compute_series(ctx, q));
  cache_.put(v, key, s);
  return s;
}

// Returns the full grid of 7 weekdays by 24 hours, zero where no cell came back. max is the
// largest value, 0 when nothing was played.
Result<Heatmap> Tracker::compute_heatmap(const Context& ctx, int days, bool by_time,
                                         int64_t user_id,
                                         const std::optional<Visible>& visible) const {
  Heatmap h{.values = std::vector<std::vector<int64_t>>(7, std::vector<int64_t>(24, 0))};
  if (!queries_) return h;
  auto cells = TRY(queries_->get<db::ActivityStatsQueries>().heat_cells(
      ctx, since(days), by_time, user_id, reach_of(visible)));
  for (const auto& c : cells) {
    // The cell indexes the grid directly, so one outside it is dropped here.
    if (c.weekday < 0 || c.weekday > 6 || c.hour < 0 || c.hour > 23) continue;
    h.values[static_cast<size_t>(c.weekday)][static_cast<size_t>(c.hour)] = c.value;
    h.max = std::max(h.max, c.value);
  }
  return h;
}

// The key holds days as given, so 0 and -1 are cached apart although both mean no time limit.
Result<Heatmap> Tracker::heatmap(const Context& ctx, int days, bool by_time, int64_t user_id,
                                 const std::optional<Visible>& visible) const {
  if (visible) return compute_heatmap(ctx, days, by_time, user_id, visible);
  const std::string key = fmt::format("heat:{}:{}:{}", days, by_time, user_id);
  const int64_t v = version();
  if (auto hit = cache_.get<Heatmap>(v, key)) return std::move(*hit);
  Heatmap h = TRY(compute_heatmap(ctx, days, by_time, user_id, std::nullopt));
  cache_.put(v, key, h);
  return h;
}

// Joins stored totals with the live plays, then makes one history read per person for the last
// play.
Result<std::vector<UserSummary>> Tracker::users(const Context& ctx) const {
  std::vector<UserSummary> out;
  if (!queries_) return out;
  auto rows = TRY(queries_->get<db::ActivityStatsQueries>().person_totals(ctx));
  std::unordered_map<int64_t, int> playing;
  {
    // Held only while live plays are counted; the history reads below run without it.
    std::lock_guard lk(mu_);
    for (const auto& [id, p] : plays_) ++playing[p->user_id];
  }
  const Time t = now();
  for (const auto& r : rows) {
    UserSummary s{.user = {r.id, r.name},
                  .is_admin = r.is_admin,
                  .record_history = r.record_history,
                  .plays = r.plays,
                  .played_ms = r.played_ms,
                  .devices = r.devices};
    if (auto it = playing.find(r.id); it != playing.end()) s.playing = it->second;
    // Someone playing was seen just now. For others the stored time is used, which may be absent.
    if (s.playing > 0)
      s.last_seen_at = t;
    else if (r.last_seen_at)
      s.last_seen_at = db::parse_time(*r.last_seen_at);
    Page last = TRY(history(ctx, Filter{.user_id = r.id, .limit = 1, .no_total = true}));
    if (!last.items.empty()) {
      HistoryRow& row = last.items.front();
      // The later of the two times wins. This must come before the next line, which moves the row
      // away.
      if (!s.last_seen_at || *s.last_seen_at < row.stopped_at) s.last_seen_at = row.stopped_at;
      s.last_played = std::move(row);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Takes one person out of the full users() list. `visible` narrows the plays, the windows, the
// device list and the favourites, while playing, last_seen_at and the device count stay as users()
// gave them.
Result<UserDetail> Tracker::user_for(const Context& ctx, int64_t person_id,
                                     const std::optional<Visible>& visible) const {
  auto all = TRY(users(ctx));
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const UserSummary& s) { return s.user.id == person_id; });
  // Without a database the list is empty and the call ends here, before queries_ is used below.
  if (it == all.end()) return fail(db::kNoRows);
  const UserSummary& s = *it;
  UserDetail d{.user = s.user,
               .is_admin = s.is_admin,
               .record_history = s.record_history,
               .playing = s.playing,
               .last_seen_at = s.last_seen_at,
               .last_played = s.last_played,
               .plays = s.plays,
               .played_ms = s.played_ms,
               .devices = s.devices};
  const auto reach = reach_of(visible);
  // users() counts without a limit, so its totals and last play are replaced by those the caller
  // may see.
  if (visible) {
    const db::PlaySums sums =
        TRY(queries_->get<db::ActivityStatsQueries>().person_sums(ctx, person_id, "", true, reach));
    d.plays = sums.plays;
    d.played_ms = sums.played_ms;
    Page last = TRY(history(
        ctx, Filter{.user_id = person_id, .limit = 1, .visible = visible, .no_total = true}));
    // Cleared first, so that a person with nothing visible does not keep the unrestricted last
    // play.
    d.last_played.reset();
    if (!last.items.empty()) d.last_played = std::move(last.items.front());
  }
  const Time t = now();
  // The first window is exactly 24 hours; the others step back calendar days in local time.
  const struct {
    const char* label;
    int days;
    Time start;
  } windows[] = {{"Last 24 hours", 1, t.add(-std::chrono::hours(24))},
                 {"Last 7 days", 7, t.local().add_date(0, 0, -7)},
                 {"Last 30 days", 30, t.local().add_date(0, 0, -30)}};
  for (const auto& w : windows) {
    const db::PlaySums sums = TRY(queries_->get<db::ActivityStatsQueries>().person_sums(
        ctx, person_id, db::format_time(w.start), false, reach));
    d.windows.push_back(
        Window{.label = w.label, .days = w.days, .plays = sums.plays, .played_ms = sums.played_ms});
  }
  // Reuses the totals above, already narrowed when there is a limit, instead of asking again.
  d.windows.push_back(
      Window{.label = "All time", .days = 0, .plays = d.plays, .played_ms = d.played_ms});
  for (const auto& r :
       TRY(queries_->get<db::ActivityStatsQueries>().person_devices(ctx, person_id, reach))) {
    DeviceSummary ds{.device = Device{.name = r.name,
                                      .product = r.product,
                                      .platform = r.platform,
                                      .version = r.version,
                                      .id = r.id},
                     .last_ip = r.last_ip,
                     .first_seen_at = db::parse_time(r.first_seen_at),
                     .last_seen_at = db::parse_time(r.last_seen_at),
                     .plays = r.plays};
    // An address that does not parse leaves the network at its default.
    if (auto a = netguard::Address::parse(r.last_ip)) ds.network = netguard::classify(*a);
    d.device_list.push_back(std::move(ds));
  }
  const std::string first =
      TRY(queries_->get<db::ActivityStatsQueries>().first_play_at(ctx, person_id));
  if (!first.empty()) d.first_play_at = db::parse_time(first);
  // days = 0 covers all time. Going through cards() lets an unrestricted request reuse a cached
  // result.
  Cards fav = TRY(cards(ctx, StatsQuery{.days = 0, .user_id = person_id, .visible = visible}));
  d.top_shows = std::move(fav.top_shows);
  d.top_movies = std::move(fav.top_movies);
  return d;
}

}  // namespace vc::activity
