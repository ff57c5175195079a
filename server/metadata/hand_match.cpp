// A person's matching of single files: the candidate search, applying a
// chosen title, putting a file where Find matches sends it, and the
// read-only lookups those services ask for.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/path.h"
#include "base/text.h"
#include "base/worker.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "metadata/normalize.h"
#include "metadata/ref.h"
#include "metadata/similarity.h"
#include "parser/unicode.h"

namespace vc::metadata {

std::string file_title(std::string_view p) {
  std::string_view name = path::base(p);
  // Only the last dot cuts, so "Show.S01E07.mkv" gives "Show.S01E07"; a name without a dot stays
  // whole.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return parser::unicode::nfc(name);
}

std::string name_key(std::string_view name) {
  std::string key = normalize(name);
  // Blanks go after normalize, so "Spider-Man", "Spider Man" and "spiderman" end up with one key.
  std::erase(key, ' ');
  return key;
}

Result<std::vector<Candidate>> Matcher::search_one(const Context& ctx, std::string_view kind,
                                                   std::string_view title, std::optional<int> year,
                                                   std::string_view country) {
  auto inputs = TRY(search_->search(ctx, kind, title, year));
  // An empty answer for a title with a year is asked again without the year; a failed search
  // returns at once. The reading below keeps the year all the same, so ranking still knows what
  // was asked for.
  if (inputs.empty() && year) inputs = TRY(search_->search(ctx, kind, title, std::nullopt));
  const Reading reading{std::string(title), year};
  return rank(std::span(&reading, 1), country, inputs);
}

Result<std::vector<Candidate>> Matcher::search(const Context& ctx, std::string_view library_type,
                                               std::string_view query, std::optional<int> year) {
  if (!search_) return fail(tmdb::kErrNoApiKey);
  // A reference is looked for before the library type or the title is checked, so it needs no
  // title search.
  if (auto ref = TRY(parse_ref(query))) return search_->search_by_ref(ctx, library_type, *ref);
  if (library_type == "tv") {
    auto split = split_country(query);
    if (trim(split.title).empty())
      return fail(no_match("no show name could be read from the folder or file name"));
    return search_one(ctx, "tv", trim(split.title), year, split.mark);
  }
  if (library_type == "movie") {
    if (trim(query).empty()) return fail(no_match("no title could be read from the file name"));
    return search_one(ctx, "movie", trim(query), year, "");
  }
  return fail(Error::invalid(fmt::format("unsupported library type {}", quote(library_type))));
}

// Fills in from the file's parsed name what the person left out. With neither season nor episodes
// given, the whole guess is linked, its date included. With one half given, the name supplies the
// other: episode 1 chosen for a file named S01E09 gives season 1, episode 1.
Result<std::vector<int64_t>> Matcher::chosen_episodes(const Context& ctx, int64_t tmdb_id,
                                                      std::optional<int> season,
                                                      std::vector<int> episodes,
                                                      const db::Library& lib,
                                                      const db::MediaFile& file) {
  const parser::Guess guess = guess_of(file);
  if (!season && episodes.empty()) {
    if (guess.air_date.empty() && !(guess.season && !guess.episodes.empty()))
      return fail(no_match("season and episode numbers are required for this file"));
    return link_guess(ctx, tmdb_id, guess, lib);
  }
  if (!season) season = guess.season;
  if (episodes.empty()) episodes = guess.episodes;
  if (!season || episodes.empty())
    return fail(no_match("season and episode numbers are required for this file"));
  // A fresh guess carries just the numbers, so a date or an episode title in the name can't sway
  // link_guess.
  parser::Guess numbers;
  numbers.season = season;
  numbers.episodes = std::move(episodes);
  return link_guess(ctx, tmdb_id, numbers, lib);
}

Status Matcher::apply(const Context& parent, int64_t tmdb_id, std::optional<int> season,
                      std::vector<int> episodes, const db::Library& stored,
                      const db::MediaFile& file) {
  Context ctx = parent;
  if (auto log = changes()) ctx = log->batch(parent);
  const db::Library lib = rooted(ctx, std::span(&file, 1), stored).lib;
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  if (lib.type == "tv") {
    // The episodes are settled before record, so a failure here leaves the file's status and links
    // as they were.
    auto ids = TRY(chosen_episodes(ctx, tmdb_id, season, std::move(episodes), lib, file));
    return record(ctx, file.id, "matched", std::nullopt, std::nullopt, true, std::move(ids), {});
  }
  if (lib.type == "movie") {
    const int64_t movie_id = TRY(store_movie(ctx, tmdb_id, lib));
    // The true locks the file against automatic results. Trailers are linked only once this record
    // has succeeded.
    TRY(record(ctx, file.id, "matched", movie_id, std::nullopt, true, {}, {}));
    link_trailers(ctx, lib);
    return ok();
  }
  return fail(Error::invalid(fmt::format("unsupported library type {}", quote(lib.type))));
}

// A target with both a movie and a show goes to the movie. The two title branches check the
// library type first, then the TMDB client; the last branch, for an empty target, needs no client.
Status Matcher::put(const Context& parent, const db::Library& stored, const db::MediaFile& file,
                    const Target& target, std::string_view status, std::string_view reason) {
  Context ctx = parent;
  if (auto log = changes()) ctx = log->batch(parent);
  const db::Library lib = rooted(ctx, std::span(&file, 1), stored).lib;
  if (!target.empty() && target.movie_tmdb_id != 0) {
    if (lib.type != "movie")
      return fail(Error::invalid(fmt::format("a movie can't go in a {} library", lib.type)));
    if (!tmdb_) return fail(tmdb::kErrNoApiKey);
    const int64_t movie_id = TRY(store_movie(ctx, target.movie_tmdb_id, lib));
    TRY(record(ctx, file.id, "matched", movie_id, std::nullopt, true, {}, {}));
    link_trailers(ctx, lib);
    return ok();
  }
  if (!target.empty()) {
    if (lib.type != "tv")
      return fail(Error::invalid(fmt::format("episodes can't go in a {} library", lib.type)));
    if (!tmdb_) return fail(tmdb::kErrNoApiKey);
    // link_episodes takes one season per call: targets 1x2, 1x1 and 2x1 become season 1 with [2,
    // 1] and season 2 with [1].
    std::map<int64_t, std::vector<int>> by_season;
    for (const auto& e : target.episode_numbers)
      by_season[e.season].push_back(static_cast<int>(e.number));
    std::vector<int64_t> ids;
    for (const auto& [season, numbers] : by_season) {
      auto got = TRY(link_episodes(ctx, target.show_tmdb_id, season, numbers, lib));
      // link_episodes can succeed with fewer rows than asked. If 1x2 is listed and 1x3 is not, one
      // id comes back for two numbers, and the put fails before the file is recorded.
      if (got.size() < numbers.size())
        return fail(no_match(
            fmt::format("TMDB no longer lists every one of season {}'s episodes {}", season,
                        format_list(std::vector<int64_t>(numbers.begin(), numbers.end())))));
      ids.insert(ids.end(), got.begin(), got.end());
    }
    return record(ctx, file.id, "matched", std::nullopt, std::nullopt, true, std::move(ids), {});
  }
  // With no title left, "matched" can't stand; "pending" and an empty status become "unmatched"
  // too. Another status, such as "failed", is kept.
  std::string st(status);
  if (st == "matched" || st == "pending" || st.empty()) st = "unmatched";
  std::optional<std::string> why;
  if (!reason.empty()) why = std::string(reason);
  return record(ctx, file.id, st, std::nullopt, std::move(why), true, {}, {});
}

Result<ShowSeasons> Matcher::show_episodes(const Context& ctx, int64_t tmdb_id) {
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  ShowSeasons out;
  out.show = TRY(get_tv(ctx, tmdb_id));
  const auto& summaries = out.show->seasons;
  const size_t n = summaries.size();
  // One slot per summary: a worker writes just the index it claimed from next, so got needs no
  // lock.
  std::vector<std::optional<tmdb::Season>> got(n);
  {
    // Four fetches at a time under a context of their own, so the first
    // failure stops the others.
    CancelSource group(ctx);
    std::mutex mu;
    std::optional<Error> first_err;  // guarded by mu
    std::atomic<size_t> next{0};
    TaskSet fetchers;
    for (size_t w = 0; w < std::min<size_t>(4, n); ++w) {
      fetchers.spawn([&] {
        const Context& gctx = group.context();
        for (size_t i = next++; i < n && !gctx.done(); i = next++) {
          auto s = season_list(gctx, tmdb_id, summaries[i].season_number);
          if (s) {
            got[i] = **s;
          } else if (s.error().is(tmdb::kErrNotFound)) {
            // A season that TMDB summarises but has no list for stays in the result, without
            // episodes.
            tmdb::Season bare;
            bare.season_number = summaries[i].season_number;
            bare.name = summaries[i].name;
            bare.air_date = summaries[i].air_date;
            got[i] = std::move(bare);
          } else {
            std::lock_guard lock(mu);
            // The error is set before cancel, under the lock, so the cancellation errors this sets
            // off in other fetches can't replace it.
            if (!first_err) first_err = s.error();
            group.cancel();
          }
        }
      });
    }
    // The workers hold references to the locals above, and first_err is read without the lock, so
    // both need the join first.
    fetchers.join();
    if (first_err) return fail(*first_err);
    // When the caller's context ends, workers can stop without an error and leave slots empty;
    // this check keeps a partial list from being returned.
    TRY(ctx.check());
  }
  for (auto& s : got)
    if (s) out.seasons.push_back(std::move(*s));
  // Specials, season 0, come first; seasons with equal numbers keep TMDB's order.
  std::stable_sort(out.seasons.begin(), out.seasons.end(),
                   [](const auto& a, const auto& b) { return a.season_number < b.season_number; });
  return out;
}

Result<tmdb::Movie> Matcher::movie(const Context& ctx, int64_t tmdb_id) {
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  return tmdb_->get_movie(ctx, tmdb_id);
}

std::pair<int64_t, int64_t> Matcher::hint(const db::Library& lib, const std::string& p) const {
  if (auto h = hints()) return h(lib, p);
  return {0, 0};
}

std::optional<SeasonRule> Matcher::folder_line_up(const Context& ctx, const db::Library& lib,
                                                  const db::MediaFile& file) {
  return season_rule(ctx, lib, file, guess_of(file));
}

}  // namespace vc::metadata
