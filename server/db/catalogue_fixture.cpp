/*
 * Fills a database with a made-up catalogue of a chosen size and can add one person's long watch
 * history on top. build_catalogue creates the libraries, titles, files, people, watch marks and
 * the last person's visible set, and collects the ids in a Catalogue. build_history takes that
 * Catalogue and picks titles from its id lists by fixed strides. Values come from loop indexes and
 * one seeded generator, so the order of the steps is part of the data. Both end with ANALYZE,
 * which gives SQLite's planner statistics on the rows just written.
 */
#include "db/catalogue_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/path.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::db {
namespace {

constexpr std::string_view kWords[] = {
    "silent", "river",  "iron",   "garden",  "storm",  "crown",  "shadow",  "ember",   "harbor",
    "glass",  "winter", "echo",   "forest",  "signal", "golden", "north",   "machine", "orchid",
    "paper",  "hollow", "summer", "canyon",  "velvet", "copper", "lantern", "thunder", "meadow",
    "broken", "silver", "empire", "distant", "falcon", "marble", "secret",  "island",  "ocean"};

// A small deterministic generator (64-bit LCG), so sizes give the same data.
struct Rng {
  uint64_t state;
  uint64_t next() {
    // Unsigned overflow wraps, which is the modulo 2^64 step of the generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so only the upper 31 are used.
    return state >> 33;
  }
  // n must not be 0, as the remainder would be undefined.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

// Joins two or three words and capitalises the first. Indexes 7, 27, 47 and so on also get the
// common word, one title in 20; 11, 20011 and so on get the rare one. Each call draws from the
// shared generator, so an extra draw here changes every later title.
std::string make_title(Rng& rng, int index) {
  std::string title;
  const size_t n = 2 + rng.below(2);
  for (size_t i = 0; i < n; ++i) {
    std::string_view w = kWords[rng.below(std::size(kWords))];
    if (!title.empty()) title += ' ';
    title += w;
    // toupper is undefined for negative values, hence the cast to unsigned char.
    if (i == 0) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  }
  if (index % 20 == 7) title += fmt::format(" {}", kCommonWord);
  if (index % 20000 == 11) title += fmt::format(" {}", kRareWord);
  return title;
}

// The day stays within 1 to 28, so it exists in every month. n = 0 gives 2025-12-28 and n = 30
// gives 2025-11-26.
std::string day(int n) {
  // Days counted back from 2026-01-01, as database time text.
  const int y = 2025 - n / 360, m = 12 - (n / 30) % 12, d = 28 - n % 28;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// Dates start over after 3000 values, and the hour follows n: 25 gives 2025-12-03T01:00:00.000Z.
std::string added(int n) {
  return day(n % 3000) + fmt::format("T{:02}:00:00.000Z", n % 24);
}

// Runs fn(i) for i in [0, n) in one transaction: each statement is
// prepared once on the transaction's connection and the writes are synced
// once, so a loaded machine still builds the catalogue in seconds.
Status batched(const Context& ctx, const Queries& q, int n,
               const std::function<Status(const Queries&, int)>& fn) {
  // fn has to write through the tx it is given to be part of the transaction. The first failure
  // ends the loop and is returned; with n = 0 nothing runs.
  return q.transaction(ctx, [&](const Queries& tx) -> Status {
    for (int i = 0; i < n; ++i) TRY(fn(tx, i));
    return ok();
  });
}

}  // namespace

Result<Catalogue> build_catalogue(const Context& ctx, const Queries& q, const CatalogueSize& size) {
  Catalogue c;
  const std::string movie_root = path::join("/catalogue", "movies");
  const std::string tv_root = path::join("/catalogue", "tv");
  c.movie_library = TRY(q.create_library(ctx, "movie", "Movies", movie_root)).id;
  c.tv_library = TRY(q.create_library(ctx, "tv", "Shows", tv_root)).id;

  // The movie and show loops share this generator, so a different number of movies also changes
  // the show titles.
  Rng rng{42};
  c.movies.reserve(size.movies);
  TRY(batched(ctx, q, size.movies, [&](const Queries& tx, int i) -> Status {
    UpsertMovieParams m;
    m.library_id = c.movie_library;
    m.tmdb_id = 100000 + i;
    m.title = make_title(rng, i);
    m.year = 1950 + i % 76;
    m.release_date = day(i % 9000);
    m.overview = "An overview.";
    m.runtime_min = 80 + i % 60;
    m.rating = 5.0 + (i % 50) / 10.0;
    m.poster_path = fmt::format("/p/m{}.jpg", i);
    const Movie movie = TRY(tx.upsert_movie(ctx, m));
    c.movies.push_back(movie.id);

    UpsertMediaFileParams f;
    f.library_id = c.movie_library;
    // Titles can repeat, so the index in the folder and file name keeps each path different.
    f.path = path::join(movie_root, fmt::format("{} ({})/{}.mkv", movie.title, i, i));
    f.size = 1'000'000'000LL + i;
    f.mtime = added(i);
    f.last_seen_at = f.mtime;
    // Every third file is 2160 high and every fifth is HDR, so every fifteenth is both.
    f.height = (i % 3 == 0) ? 2160 : 1080;
    f.hdr = (i % 5 == 0) ? "hdr10" : "";
    f.added_at = added(i);
    const MediaFile file = TRY(tx.upsert_media_file(ctx, f));
    ++c.files;
    // Matching is another area's statement; the fixture sets the link directly.
    TRY(tx.exec(ctx, "UPDATE media_files SET movie_id = ?, match_status = 'matched' WHERE id = ?",
                movie.id, file.id));
    return ok();
  }));

  // Seasons come in whole tens with at least one: 5 episodes make one season of 5, 20 make two,
  // and 25 also make two and so 20 episodes.
  const int seasons = std::max(1, size.episodes_per_show / 10);
  TRY(batched(ctx, q, size.shows, [&](const Queries& tx, int i) -> Status {
    UpsertShowParams s;
    s.library_id = c.tv_library;
    s.tmdb_id = 500000 + i;
    s.title = make_title(rng, i + 7);
    s.year = 1990 + i % 36;
    s.poster_path = fmt::format("/p/s{}.jpg", i);
    const Show show = TRY(tx.upsert_show(ctx, s));
    c.shows.push_back(show.id);
    int n = 0;
    for (int sn = 1; sn <= seasons; ++sn) {
      UpsertSeasonParams se;
      se.show_id = show.id;
      se.number = sn;
      se.name = fmt::format("Season {}", sn);
      se.episode_count = 10;
      const Season season = TRY(tx.upsert_season(ctx, se));
      // en restarts with each season while n runs on through the show, so n is what stops a short
      // last season.
      for (int en = 1; en <= 10 && n < size.episodes_per_show; ++en, ++n) {
        UpsertEpisodeParams e;
        e.season_id = season.id;
        e.show_id = show.id;
        e.number = en;
        // Each show gets a block of 50 indexes, so titles and dates of neighbouring shows differ
        // as long as a show has at most 50 episodes.
        e.title = make_title(rng, i * 50 + n);
        e.air_date = day((i * 50 + n) % 6000);
        const Episode ep = TRY(tx.upsert_episode(ctx, e));
        c.episodes.push_back(ep.id);

        UpsertMediaFileParams f;
        f.library_id = c.tv_library;
        f.path =
            path::join(tv_root, fmt::format("{} ({})/S{:02}/E{:02}.mkv", show.title, i, sn, en));
        f.size = 500'000'000LL + n;
        f.mtime = added(i * 50 + n);
        f.last_seen_at = f.mtime;
        f.height = 1080;
        f.added_at = added(i * 50 + n);
        const MediaFile file = TRY(tx.upsert_media_file(ctx, f));
        ++c.files;
        TRY(tx.insert_episode_file(ctx, ep.id, file.id));
        // Without the flag, the files are linked to their episodes but match_status stays as the
        // upsert left it.
        if (size.episode_files_matched)
          TRY(tx.exec(ctx, "UPDATE media_files SET match_status = 'matched' WHERE id = ?",
                      file.id));
      }
    }
    return ok();
  }));

  // People are inserted directly; their watch state and one person's
  // visible set go through the account area's statements.
  for (int p = 0; p < size.people; ++p) {
    c.people.push_back(TRY(q.query_one<int64_t>(
        ctx, "INSERT INTO users (name, password_hash) VALUES (?, 'x') RETURNING id",
        fmt::format("person{}", p))));
  }
  // Fewer than ten movies give no marks, so the remainder by the number of movies below never
  // divides by zero.
  const int marks = static_cast<int>(c.movies.size() / 10);
  TRY(batched(ctx, q, marks, [&](const Queries& tx, int i) -> Status {
    for (int64_t user : c.people) {
      // The user id shifts the starting point, so people mark different movies in the same round.
      const int64_t movie = c.movies[(static_cast<size_t>(i) * 7 + user) % c.movies.size()];
      TRY(tx.upsert_watch_state(
          ctx, {user, "movie", movie, std::nullopt, (i % 3) * 1000, 7200000, i % 2 == 1}));
      // A catalogue may be built without shows, and the remainder below needs at least one
      // episode.
      if (!c.episodes.empty()) {
        const int64_t ep = c.episodes[(static_cast<size_t>(i) * 13 + user) % c.episodes.size()];
        TRY(tx.upsert_watch_state(ctx, {user, "episode", ep, std::nullopt, 0, 0, true}));
      }
    }
    return ok();
  }));
  if (!c.people.empty()) {
    const int64_t limited = c.people.back();
    // Picks the first part of each hundred: at 30 percent, indexes 0 to 29, 100 to 129 and so on
    // are visible.
    auto visible = [&](size_t i) { return static_cast<int>(i % 100) < size.visible_percent; };
    TRY(batched(ctx, q, static_cast<int>(c.movies.size()), [&](const Queries& tx, int i) -> Status {
      if (!visible(i)) return ok();
      return tx.insert_user_visible_title(ctx, limited, "movie", c.movies[i]);
    }));
    TRY(batched(ctx, q, static_cast<int>(c.shows.size()), [&](const Queries& tx, int i) -> Status {
      if (!visible(i)) return ok();
      TRY(tx.insert_user_visible_title(ctx, limited, "show", c.shows[i]));
      // Visibility is stored by kind, so a show's row does not cover its episodes and each one
      // needs its own.
      for (int64_t ep : TRY(tx.list_show_episode_ids(ctx, c.shows[i])))
        TRY(tx.insert_user_visible_title(ctx, limited, "episode", ep));
      return ok();
    }));
  }
  TRY(q.exec(ctx, "ANALYZE"));
  return c;
}

Result<History> build_history(const Context& ctx, const Queries& q, const Catalogue& c, Time now,
                              const HistorySize& size) {
  History h;
  // The id is taken from account_sequence, one past the last. This person is returned in the
  // History and is not added to the Catalogue's people.
  const int64_t person = TRY(q.query_one<int64_t>(
      ctx,
      "INSERT INTO users (id, name, password_hash) SELECT last_id + 1, 'history', 'x' "
      "FROM account_sequence WHERE singleton = 1 RETURNING id"));
  h.person = person;
  // Copies the limited person's visible set, so the history is read under the same limits.
  if (!c.people.empty()) {
    const auto set = TRY(q.list_user_visible_titles(ctx, c.people.back()));
    TRY(batched(ctx, q, static_cast<int>(set.size()), [&](const Queries& tx, int i) -> Status {
      return tx.insert_user_visible_title(ctx, person, set[i].kind, set[i].item_id);
    }));
  }
  const auto at = [&](int minutes_ago) {
    return format_time(now.add(-std::chrono::minutes(minutes_ago)));
  };
  // Shows every 7th, so the history spreads over the library.
  for (int i = 0; i < size.shows && static_cast<size_t>(i) * 7 < c.shows.size(); ++i)
    h.shows.push_back(c.shows[static_cast<size_t>(i) * 7]);

  // Shared by the three loops of watch states below. The finished episodes are written whatever
  // the target; the other two loops stop once it reaches watch_states.
  int written = 0;
  TRY(q.transaction(ctx, [&](const Queries& tx) -> Status {
    // Finished episodes: the first five of each show, a day apart per show.
    for (size_t s = 0; s < h.shows.size(); ++s) {
      const auto episodes = TRY(tx.list_show_episode_ids(ctx, h.shows[s]));
      for (size_t e = 0; e < 5 && e < episodes.size(); ++e, ++written) {
        // 1440 minutes are a day, so the fourth episode of the third show lies 2 * 1440 + 3 = 2883
        // minutes back.
        TRY(tx.upsert_watch_state_at(
            ctx, {person, "episode", episodes[e], std::nullopt, 0, 2400000, true},
            at(static_cast<int>(s) * 1440 + static_cast<int>(e))));
        // Each finished episode takes a fresh revision and claims its guard with it; the states
        // further down get neither.
        const int64_t rev = TRY(tx.next_watch_revision(ctx));
        TRY(tx.claim_watch_guard(ctx, person, "episode", episodes[e], rev));
      }
      // Index 4 is the last episode finished above in the most recent show. With fewer than five
      // episodes or no present file, next_file keeps its default.
      if (s == 0 && episodes.size() > 4) {
        const auto files = TRY(tx.list_present_episode_file_ids(ctx, episodes[4]));
        if (!files.empty()) h.next_file = files.front();
      }
    }
    // In progress: movies and episodes of shows outside the finished set.
    for (int i = 0; i < size.in_progress && written < size.watch_states; ++i, ++written) {
      if (i % 2 == 0) {
        const int64_t movie = c.movies[static_cast<size_t>(i) * 13 % c.movies.size()];
        // The state names the file being played when one is present, and null otherwise.
        const auto files = TRY(tx.list_present_movie_file_ids(ctx, movie));
        TRY(tx.upsert_watch_state_at(
            ctx,
            {person, "movie", movie, files.empty() ? std::nullopt : std::optional(files.front()),
             600000, 7200000, false},
            at(i)));
      } else {
        const int64_t ep = c.episodes[(static_cast<size_t>(i) * 97 + 3) % c.episodes.size()];
        const auto files = TRY(tx.list_present_episode_file_ids(ctx, ep));
        TRY(tx.upsert_watch_state_at(
            ctx,
            {person, "episode", ep, files.empty() ? std::nullopt : std::optional(files.front()),
             300000, 2400000, false},
            at(i)));
      }
    }
    // The rest: finished movies, long ago.
    for (size_t i = 0; written < size.watch_states; ++i, ++written) {
      const int64_t movie = c.movies[(i * 31 + 5) % c.movies.size()];
      TRY(tx.upsert_watch_state_at(ctx, {person, "movie", movie, std::nullopt, 0, 0, true},
                                   at(200000 + static_cast<int>(i))));
    }
    // Follows of the finished shows and more, then new episodes of them.
    for (int i = 0; i < size.follows && static_cast<size_t>(i) * 7 < c.shows.size(); ++i) {
      const Show s = TRY(tx.get_show(ctx, c.shows[static_cast<size_t>(i) * 7]));
      TRY(tx.insert_show_follow(ctx, person, s.tmdb_id, s.title, 0, at(100000)));
    }
    for (size_t s = 0; s < h.shows.size(); ++s) {
      const auto episodes = TRY(tx.list_show_episode_ids(ctx, h.shows[s]));
      // Indexes 5 to 7 come right after the five finished episodes; shorter shows add fewer
      // arrivals or none. The second show's index 6 arrives 16 minutes back.
      for (size_t e = 5; e < 8 && e < episodes.size(); ++e)
        TRY(tx.record_episode_arrival(ctx, at(static_cast<int>(s * 10 + e)), false, episodes[e]));
    }
    // Read in the same transaction, after the last arrival is recorded.
    h.latest_arrival = TRY(tx.latest_arrival_id(ctx));
    return ok();
  }));
  // The history came after the statistics build_catalogue gathered, so they are taken again.
  TRY(q.exec(ctx, "ANALYZE"));
  return h;
}

}  // namespace vc::db
