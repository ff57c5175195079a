#include "db/catalogue_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/path.h"
#include "db/queries.h"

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
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

std::string make_title(Rng& rng, int index) {
  std::string title;
  const size_t n = 2 + rng.below(2);
  for (size_t i = 0; i < n; ++i) {
    std::string_view w = kWords[rng.below(std::size(kWords))];
    if (!title.empty()) title += ' ';
    title += w;
    if (i == 0) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  }
  if (index % 20 == 7) title += fmt::format(" {}", kCommonWord);
  if (index % 20000 == 11) title += fmt::format(" {}", kRareWord);
  return title;
}

std::string day(int n) {
  // Days counted back from 2026-01-01, as database time text.
  const int y = 2025 - n / 360, m = 12 - (n / 30) % 12, d = 28 - n % 28;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string added(int n) {
  return day(n % 3000) + fmt::format("T{:02}:00:00.000Z", n % 24);
}

// Runs fn(i) for i in [0, n) in transactions of a few thousand writes.
Status batched(const Context& ctx, const Queries& q, int n,
               const std::function<Status(const Queries&, int)>& fn) {
  constexpr int kBatch = 2000;
  for (int start = 0; start < n; start += kBatch) {
    TRY(q.transaction(ctx, [&](const Queries& tx) -> Status {
      for (int i = start; i < std::min(n, start + kBatch); ++i) TRY(fn(tx, i));
      return ok();
    }));
  }
  return ok();
}

}  // namespace

Result<Catalogue> build_catalogue(const Context& ctx, const Queries& q, const CatalogueSize& size) {
  Catalogue c;
  const std::string movie_root = path::join("/catalogue", "movies");
  const std::string tv_root = path::join("/catalogue", "tv");
  c.movie_library = TRY(q.create_library(ctx, "movie", "Movies", movie_root)).id;
  c.tv_library = TRY(q.create_library(ctx, "tv", "Shows", tv_root)).id;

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
    f.path = path::join(movie_root, fmt::format("{} ({})/{}.mkv", movie.title, i, i));
    f.size = 1'000'000'000LL + i;
    f.mtime = added(i);
    f.last_seen_at = f.mtime;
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
      for (int en = 1; en <= 10 && n < size.episodes_per_show; ++en, ++n) {
        UpsertEpisodeParams e;
        e.season_id = season.id;
        e.show_id = show.id;
        e.number = en;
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
  const int marks = static_cast<int>(c.movies.size() / 10);
  TRY(batched(ctx, q, marks, [&](const Queries& tx, int i) -> Status {
    for (int64_t user : c.people) {
      const int64_t movie = c.movies[(static_cast<size_t>(i) * 7 + user) % c.movies.size()];
      TRY(tx.upsert_watch_state(
          ctx, {user, "movie", movie, std::nullopt, (i % 3) * 1000, 7200000, i % 2 == 1}));
      if (!c.episodes.empty()) {
        const int64_t ep = c.episodes[(static_cast<size_t>(i) * 13 + user) % c.episodes.size()];
        TRY(tx.upsert_watch_state(ctx, {user, "episode", ep, std::nullopt, 0, 0, true}));
      }
    }
    return ok();
  }));
  if (!c.people.empty()) {
    const int64_t limited = c.people.back();
    auto visible = [&](size_t i) { return static_cast<int>(i % 100) < size.visible_percent; };
    TRY(batched(ctx, q, static_cast<int>(c.movies.size()), [&](const Queries& tx, int i) -> Status {
      if (!visible(i)) return ok();
      return tx.insert_user_visible_title(ctx, limited, "movie", c.movies[i]);
    }));
    TRY(batched(ctx, q, static_cast<int>(c.shows.size()), [&](const Queries& tx, int i) -> Status {
      if (!visible(i)) return ok();
      TRY(tx.insert_user_visible_title(ctx, limited, "show", c.shows[i]));
      for (int64_t ep : TRY(tx.list_show_episode_ids(ctx, c.shows[i])))
        TRY(tx.insert_user_visible_title(ctx, limited, "episode", ep));
      return ok();
    }));
  }
  TRY(q.exec(ctx, "ANALYZE"));
  return c;
}

}  // namespace vc::db
