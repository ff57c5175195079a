// Title folders of files, the folder a group shares, and matching a group
// of files to a title a person chose, with its line-up beforehand.
#include <fmt/format.h>

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "db/errors.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "parser/parser.h"

namespace vc::metadata {

// With root /tv, the path /tv/Show/a.mkv gives Show/a.mkv. A path outside the root comes back
// whole, with backslashes turned into slashes and its leading slash kept.
std::string rel_path(std::string_view root, std::string_view p) {
  auto b = library::below(root, p);
  std::string rel = b.ok ? b.rest : std::string(p);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  if (b.ok)
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  return rel;
}

// lib.path has to be the root that holds the file, so callers with several roots pass the library
// through library::at first.
std::string title_folder(const db::Library& lib, const db::MediaFile& file) {
  return parser::match_folder(lib.type, rel_path(lib.path, file.path));
}

std::pair<std::string, std::string> folder_range(std::string_view folder, const db::Library& lib) {
  const std::string full = path::join(lib.path, folder);
  return {path::range_start(full), path::range_end(full)};
}

// Empty when there are no files, when a file has no title folder or when two folders differ. Each
// folder is taken relative to its own file's root, so the same relative folder under two roots
// counts as shared.
std::string shared_folder(std::span<const std::string> roots, std::span<const db::MediaFile> files,
                          const db::Library& lib) {
  std::string shared;
  for (size_t i = 0; i < files.size(); ++i) {
    const db::Library at = library::at(lib, roots, files[i].path);
    std::string folder = title_folder(at, files[i]);
    if (folder.empty() || (i > 0 && folder != shared)) return {};
    shared = std::move(folder);
  }
  return shared;
}

// Parse data that cannot be decoded gives a default guess instead of an error.
parser::Guess guess_of(const db::MediaFile& file) {
  auto g = json::decode<parser::Guess>(file.parsed);
  return g ? std::move(*g) : parser::Guess{};
}

// The result is never empty: a failed or empty lookup falls back to the library's own path.
std::vector<std::string> Matcher::roots(const Context& ctx, const db::Library& lib) {
  if (auto r = library::roots(ctx, q_, lib); r && !r->empty()) return std::move(*r);
  return {path::clean(lib.path)};
}

// The library copy is placed at the root of the first file, so code that handles the other files
// must place it again for each path.
Matcher::Rooted Matcher::rooted(const Context& ctx, std::span<const db::MediaFile> files,
                                const db::Library& lib) {
  Rooted out{roots(ctx, lib), lib};
  if (!files.empty()) out.lib = library::at(lib, out.roots, files.front().path);
  return out;
}

// A forecast that writes nothing. Libraries other than "tv" count each file as found and return
// before the API key is checked.
Result<LineUp> Matcher::line_up(const Context& ctx, std::span<const db::MediaFile> files,
                                int64_t tmdb_id, const db::Library& lib) {
  const Rooted r = rooted(ctx, files, lib);
  LineUp out;
  out.total = static_cast<int64_t>(files.size());
  if (r.lib.type != "tv") {
    out.found = out.total;
    return out;
  }
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  const auto show = TRY(get_tv(ctx, tmdb_id));
  std::map<int64_t, int64_t> sizes;  // specials included
  std::map<std::string, int64_t> years;
  for (const auto& s : show->seasons) {
    sizes[s.season_number] = s.episode_count;
    // emplace keeps the first season listed for a year, and the length check skips dates too short
    // to hold one.
    if (s.season_number >= 1 && s.air_date.size() >= 4)
      years.emplace(s.air_date.substr(0, 4), s.season_number);
  }
  const bool ended = show->status == "Ended" || show->status == "Canceled";
  std::map<int64_t, LineUpSeason> seasons;
  for (const auto& f : files) {
    const parser::Guess g = guess_of(f);
    if (!g.air_date.empty()) {
      ++out.dated;
      const std::string& date = g.air_date;
      // Tests the show's whole run, not a particular episode. A show that has not ended has no
      // upper bound, so later dates still count.
      auto within = [&](const std::string& d) {
        return d >= show->first_air_date && (!ended || d <= show->last_air_date);
      };
      if (within(date) || (!g.air_date_alt.empty() && within(g.air_date_alt))) {
        ++out.dated_found;
        ++out.found;
      }
    } else if (g.season && !g.episodes.empty()) {
      const int64_t n = *g.season;
      // Seasons are grouped by the number in the file name, and the TMDB size is looked up once,
      // for the first file of each. A name with 2019 stays under 2019 even when its size comes
      // from season 5.
      auto [it, fresh] = seasons.try_emplace(n, LineUpSeason{.season = n});
      if (fresh) {
        int64_t number = n;
        if (n >= 1900)
          if (auto y = years.find(std::to_string(n)); y != years.end()) number = y->second;
        if (auto sz = sizes.find(number); sz != sizes.end()) it->second.on_tmdb = sz->second;
      }
      ++it->second.files;
      const int64_t on = it->second.on_tmdb;
      // Each episode of a file has to fit: with 10 on TMDB, a file holding 10 and 11 is not found.
      if (std::all_of(g.episodes.begin(), g.episodes.end(),
                      [&](int e) { return e >= 1 && e <= on; })) {
        ++it->second.found;
        ++out.found;
      }
    } else {
      ++out.unnumbered;
    }
  }
  for (auto& [n, s] : seasons) out.seasons.push_back(s);
  return out;
}

// Returns the result beside the status, so counts and the remembered folder reach the caller even
// with an error.
std::pair<GroupResult, Status> Matcher::apply_group(const Context& parent,
                                                    std::span<const db::MediaFile> files,
                                                    int64_t tmdb_id, bool remember,
                                                    const db::Library& stored) {
  GroupResult res;
  Context ctx = parent;
  // Has to come before the first use of ctx below, so that the remembered folder and the file
  // writes belong to one decision.
  if (auto log = changes()) ctx = log->batch(parent);
  const Rooted r = rooted(ctx, files, stored);
  const db::Library& lib = r.lib;
  // The choice is stored ahead of the matching and is not taken back if a later step fails;
  // res.folder tells the caller that it was stored.
  if (remember) {
    std::string folder = shared_folder(r.roots, files, lib);
    if (!folder.empty()) {
      if (auto st = q_.get<db::MatchQueries>().upsert_match_override(ctx, lib.id, folder, tmdb_id);
          !st)
        return {res, st};
      if (auto st = remembered(ctx, {.library_id = lib.id, .folder = folder, .tmdb_id = tmdb_id});
          !st)
        return {res, st};
      res.folder = std::move(folder);
    }
  }
  if (!tmdb_) return {res, fail(tmdb::kErrNoApiKey)};
  if (lib.type != "movie" && lib.type != "tv")
    return {res, fail(Error::invalid(fmt::format("unsupported library type {}", quote(lib.type))))};
  std::optional<int64_t> movie_id;
  if (lib.type == "movie") {
    auto stored_movie = store_movie(ctx, tmdb_id, lib);
    if (!stored_movie) return {res, fail(stored_movie.error())};
    movie_id = *stored_movie;
  }
  // What the files gathered before an error still goes in, so the counts
  // reached stand beside it.
  std::vector<FileWrite> writes;
  // Runs parallel to writes: entry i says whether write i is a full match or still needs episodes.
  std::vector<bool> matched_files;
  // Writes what was gathered and adds to the counts in res. The error passed in is returned when
  // the writes succeed; a failed write's own error replaces it.
  auto finish = [&](Status err) -> std::pair<GroupResult, Status> {
    auto count = [&](size_t n) {
      for (size_t i = 0; i < n; ++i) ++(matched_files[i] ? res.matched : res.need_episodes);
    };
    auto st = record_group(ctx, writes);
    if (st) {
      count(writes.size());
      return {res, err};
    }
    // A busy database or an ended context would hit the single writes too, so nothing is retried
    // or counted.
    if (db::is_busy(st.error()) || ctx.done()) return {res, st};
    // A write the group cannot take as one goes file by file: the files
    // before the one that fails stay written.
    for (size_t i = 0; i < writes.size(); ++i) {
      // If the third write fails, i is 2 and the first two files are counted.
      if (auto one = record_write(ctx, writes[i], Write::Always); !one) {
        count(i);
        return {res, one};
      }
    }
    count(writes.size());
    return {res, err};
  };
  for (const auto& f : files) {
    bool matched = true;
    auto w = [&]() -> Result<FileWrite> {
      if (movie_id) return file_write(ctx, f.id, "matched", movie_id, std::nullopt, true, {}, {});
      // Placed for each file, since a group may span roots while lib follows the first file.
      const db::Library at = library::at(lib, r.roots, f.path);
      auto ids = chosen_episodes(ctx, tmdb_id, std::nullopt, {}, at, f);
      if (ids)
        return file_write(ctx, f.id, "matched", std::nullopt, std::nullopt, true, std::move(*ids),
                          {});
      // Only a no-match turns into an unmatched file, which carries the message and perhaps
      // episodes named after it. Another error stops the gathering, and finish still writes the
      // files before it.
      if (!as_no_match(ids.error())) return fail(std::move(ids).error());
      auto named = TRY(file_named(ctx, tmdb_id, ids.error(), at, f, guess_of(f)));
      matched = false;
      return file_write(ctx, f.id, "unmatched", std::nullopt, ids.error().message(), false,
                        std::move(named), {});
    }();
    if (!w) return finish(fail(std::move(w).error()));
    writes.push_back(std::move(*w));
    matched_files.push_back(matched);
  }
  auto done = finish(ok());
  if (!done.second) return done;
  if (movie_id) {
    res.movie_id = *movie_id;
    link_trailers(ctx, lib);
    return {res, ok()};
  }
  // The files are already written, so a failed lookup here just leaves show_id unset.
  if (auto show = q_.get<db::TitleQueries>().get_show_by_tmdb(ctx, lib.id, tmdb_id))
    res.show_id = show->id;
  return {res, ok()};
}

}  // namespace vc::metadata
