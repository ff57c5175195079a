// The file routes: a library's files for anyone within their limits, one
// file with its probe, and for admins the TMDB candidates of a file and a
// match chosen by hand.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "api/frame/auth_guards.h"
#include "api/frame/file_records.h"
#include "api/frame/file_views.h"
#include "api/frame/group_files.h"
#include "api/frame/library_rows.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/library/library_routes.h"
#include "db/queries.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "parser/unicode.h"
#include "probe/probe.h"

namespace vc::api {
namespace {

// The two LIKE patterns of the words of q, composed and decomposed; none
// without words.
std::optional<std::pair<std::string, std::string>> path_patterns(std::string_view q) {
  // Words are joined with a wildcard before, between and after them, so "blue sky" gives
  // "%blue%sky%": a path has to hold the words in the order typed, with anything in between. A q
  // that is absent, empty or only whitespace yields no pattern, and list_files then leaves both
  // path filters unset.
  auto words = parser::unicode::fields(q);
  if (words.empty()) return std::nullopt;
  std::string p = "%";
  for (auto w : words) p += std::string(w) + "%";
  // An accented letter can be one code point or a base letter plus a combining mark, and a path
  // may hold either form. For plain ASCII the two patterns are the same string.
  std::string composed = parser::unicode::nfc(p);
  std::string decomposed = parser::unicode::nfd(composed);
  return std::pair{std::move(composed), std::move(decomposed)};
}

// Titles of matched movies and the first episode of episode files, read in
// two statements for the whole page.
Status name_matched_files(const Context& ctx, const db::FileItemQueries& q,
                          std::vector<MediaFile>& files) {
  // First pass: sort the page into the ids each statement needs. A file with neither a movie nor
  // one of the two statuses is looked up in neither, and keeps the title it came with.
  std::vector<int64_t> movies, episode_files;
  for (const auto& f : files) {
    if (f.movie_id)
      movies.push_back(*f.movie_id);
    else if (f.match_status == "matched" || f.match_status == "unmatched")
      episode_files.push_back(f.id);
  }
  // The empty checks spare a statement when the page has no files of that kind.
  std::unordered_map<int64_t, db::ListMovieTitlesByIDsRow> titles;
  if (!movies.empty())
    for (auto& r : TRY(q.list_movie_titles_by_ids(ctx, movies))) titles.emplace(r.id, std::move(r));
  // A file may span several episodes and so return several rows; emplace leaves an existing key
  // alone, where assigning would let the last episode win.
  std::unordered_map<int64_t, db::ListFilesEpisodesRow> firsts;
  if (!episode_files.empty())
    for (auto& r : TRY(q.list_files_episodes(ctx, episode_files)))
      firsts.emplace(r.media_file_id, std::move(r));  // the first row per file stays
  // Second pass: fill in the items in place. An id without a row is no error, the item just stays
  // as it was.
  for (auto& f : files) {
    if (f.movie_id) {
      if (auto it = titles.find(*f.movie_id); it != titles.end()) {
        f.title = it->second.title;
        // A movie without a year is shown with 0.
        f.year = it->second.year.value_or(0);
      }
    } else if (auto it = firsts.find(f.id); it != firsts.end()) {
      f.title = it->second.show_title;
      f.episode = MediaFileEpisode{it->second.season_number, it->second.episode_number,
                                   it->second.episode_title};
    }
  }
  return ok();
}

// An unlimited viewer gets counts and page straight from the database. For a limited one the keys
// of all matching files are read, cut down by files_seen and only then paged, since a page cut
// before that check would come out short and the total would count hidden files.
Result<MediaFileList> list_files(const Context& ctx, const LibrariesDeps& d,
                                 const ListFilesInput& in) {
  const LibrariesReads& q = d.queries;
  const db::Library lib = TRY(get_library(ctx, in.id, q));
  const auto patterns = path_patterns(in.q.value_or(""));
  db::FileFilter filter;
  if (in.status) filter.status = *in.status;
  if (in.match) filter.match_status = *in.match;
  if (patterns) {
    filter.path_like = patterns->first;
    filter.path_like_alt = patterns->second;
  }
  // Only the presence of the probe parameter counts here; its value isn't read.
  const bool unreadable_only = in.probe.has_value();
  MediaFileList out;
  out.limit = in.limit.value_or(100);
  out.offset = in.offset.value_or(0);
  const access::Viewer viewer = viewer_param(ctx);
  std::vector<db::MediaFile> rows;
  // The unreadable count has its own filter, so it covers the library's present files whatever
  // status, match or search words the request asks for.
  db::FileFilter present;
  present.status = "present";
  if (!viewer.limited()) {
    out.total =
        TRY(unreadable_only
                ? q.get<db::MediaFileQueries>().count_unreadable_media_files(ctx, lib.id, filter)
                : q.get<db::MediaFileQueries>().count_media_files(ctx, lib.id, filter));
    rows = TRY(unreadable_only ? q.get<db::MediaFileQueries>().list_unreadable_media_files(
                                     ctx, lib.id, filter, out.offset, out.limit)
                               : q.get<db::MediaFileQueries>().list_media_files(
                                     ctx, lib.id, filter, out.offset, out.limit));
    out.unreadable =
        TRY(q.get<db::MediaFileQueries>().count_unreadable_media_files(ctx, lib.id, present));
  } else {
    auto keys = TRY(unreadable_only
                        ? q.get<db::LibraryQueries>().list_unreadable_file_keys(ctx, lib.id, filter)
                        : q.get<db::LibraryQueries>().list_library_file_keys(ctx, lib.id, filter));
    std::vector<FileKey> fk;
    for (auto& k : keys) fk.push_back({k.id, std::move(k.status)});
    const auto seen = TRY(files_seen(ctx, viewer, fk, q));
    out.total = static_cast<int64_t>(seen.size());
    // Both ends are clamped to the total. With 250 visible files, offset 200 and limit 100 give
    // 200 to 250, so 50 files; offset 300 gives 250 to 250, so no read and an empty page that
    // still reports a total of 250.
    const auto from = std::min<int64_t>(out.offset, out.total);
    const auto to = std::min<int64_t>(out.offset + out.limit, out.total);
    if (from < to) {
      std::vector<int64_t> page(seen.begin() + from, seen.begin() + to);
      auto got = TRY(q.get<db::FileItemQueries>().list_media_files_by_ids(ctx, page));
      // The rows are put back in the order of the page's ids through this map, so the order
      // doesn't depend on the statement. An id whose row is gone by now is skipped.
      std::unordered_map<int64_t, db::MediaFile> by_id;
      for (auto& f : got) by_id.emplace(f.id, std::move(f));
      for (int64_t id : page)
        if (auto it = by_id.find(id); it != by_id.end()) rows.push_back(std::move(it->second));
    }
    // Counted through files_seen as well, so the number doesn't give away files this viewer can't
    // see.
    auto unreadable =
        TRY(q.get<db::LibraryQueries>().list_unreadable_file_keys(ctx, lib.id, present));
    std::vector<FileKey> uk;
    for (auto& k : unreadable) uk.push_back({k.id, std::move(k.status)});
    out.unreadable = static_cast<int64_t>(TRY(files_seen(ctx, viewer, uk, q)).size());
  }
  std::vector<std::string> roots;
  // A failure to get the roots doesn't fail the listing; root_of then works with an empty list.
  if (auto r = library::roots(ctx, q, lib); r) roots = std::move(*r);
  for (const auto& f : rows)
    out.items.push_back(media_file_from_db(library::root_of(roots, f.path), f));
  // Needs the converted items, as it reads their movie id and match status and overwrites their
  // titles.
  TRY(name_matched_files(ctx, q, out.items));
  TRY(decorate_recording_files(ctx, d.recordings, out.items));
  return out;
}

Result<MediaFileDetail> file_detail(const Context& ctx, const LibrariesDeps& d, int64_t id) {
  const auto fl = TRY(file_and_library(ctx, id, d.queries));
  MediaFileDetail out;
  // Assigns only the MediaFile part; the probe and episode fields keep their defaults until set
  // below.
  static_cast<MediaFile&>(out) = media_file_from_db(fl.library.path, fl.file);
  // 0 stands for no episode, and is what media_file_seen gets for a movie or a file whose episode
  // lookup gives nothing.
  int64_t episode_id = 0;
  if (!fl.file.movie_id) {
    if (auto ep = d.queries.get<db::MediaFileQueries>().get_file_episode(ctx, fl.file.id)) {
      episode_id = ep->episode_id;
      out.episode_id = ep->episode_id;
      out.show_id = ep->show_id;
      out.season_number = ep->season_number;
      out.episode_number = ep->episode_number;
    }
  }
  // Has to follow the episode lookup, whose id it takes. A hidden file is answered with 404, which
  // doesn't confirm that it exists.
  if (!media_file_seen(viewer_param(ctx), episode_id, fl.file))
    return fail(problem(404, "file not found"));
  // A stored probe that can't be parsed is left out, and the rest of the detail is still returned.
  if (fl.file.probe)
    if (auto info = probe::parse(*fl.file.probe)) out.probe = std::move(*info);
  // The function takes a run of files, so the one file is passed as a span of length 1 over the
  // base part of out, and changes land in out itself.
  TRY(decorate_recording_files(ctx, d.recordings,
                               std::span<MediaFile>(&static_cast<MediaFile&>(out), 1)));
  return out;
}

}  // namespace

// Each handler captures its own copy of d, because it runs long after this call has returned. The
// first two routes apply the viewer's limits in their functions; the last two have no such check
// and rely on admin_op.
void register_files(Api& api, const LibrariesDeps& d) {
  api.op<ListFilesInput, MediaFileList>(
      {.method = "GET",
       .path = "/api/libraries/{id}/files",
       .id = "listLibraryFiles",
       .summary = "List the video files in a library",
       .tags = {"files"},
       .etag = true,
       .errors = {404}},
      [d](Call& call, const ListFilesInput& in) { return list_files(call.ctx(), d, in); });
  api.op<FileIdInput, MediaFileDetail>(
      {.method = "GET",
       .path = "/api/files/{id}",
       .id = "getFile",
       .summary = "Get a video file with its full probe result",
       .tags = {"files"},
       .errors = {404}},
      [d](Call& call, const FileIdInput& in) { return file_detail(call.ctx(), d, in.id); });
  api.op<SearchCandidatesInput, CandidateList>(
      admin_op({.method = "GET",
                .path = "/api/files/{id}/candidates",
                .id = "searchFileCandidates",
                .summary = "Search TMDB for possible matches for a file",
                .tags = {"files"},
                .errors = {404, 422, 502, 503}}),
      [d](Call& call, const SearchCandidatesInput& in) -> Result<CandidateList> {
        const Context& ctx = call.ctx();
        const auto fl = TRY(file_and_library(ctx, in.id, d.queries));
        TRY(tmdb_ready(d.matcher));
        std::string text = in.q.value_or("");
        std::optional<int> year;
        // A year of 0 or less means a search without a year.
        if (in.year && *in.year > 0) year = static_cast<int>(*in.year);
        // Without q the search falls back on the title parsed from the file. The parsed year joins
        // only if the request names none: year=1999 is kept, and year=0 still searches without
        // one, which is why in.year is tested and not year. With q given, the parsed year is never
        // mixed in.
        if (text.empty()) {
          const MediaFile view = media_file_from_db(fl.library.path, fl.file);
          text = view.parsed.title;
          if (!in.year) year = view.parsed.year;
        }
        return search_candidates(ctx, d.matcher, fl.library.type, text, year);
      });
  api.op<ApplyMatchInput, MediaFileDetail>(
      admin_op({.method = "POST",
                .path = "/api/files/{id}/match",
                .id = "applyFileMatch",
                .summary = "Match a file to a TMDB item chosen by the user",
                .description = "Links the file to the given movie or show and locks the match so "
                               "automatic matching leaves it alone.",
                .tags = {"files"},
                .errors = {404, 422, 503}}),
      [d](Call& call, const ApplyMatchInput& in) -> Result<MediaFileDetail> {
        const Context& ctx = call.ctx();
        const auto fl = TRY(file_and_library(ctx, in.id, d.queries));
        // Tested before tmdb_ready, so a trailer gets this answer even when TMDB can't be used.
        if (fl.file.extra_kind)
          return fail(
              problem(422, "this file is a trailer, which goes with its movie and isn't matched"));
        TRY(tmdb_ready(d.matcher));
        // An absent season stays unset, which keeps it apart from season 0; absent episodes become
        // an empty list.
        std::optional<int> season;
        if (in.body.season) season = static_cast<int>(*in.body.season);
        std::vector<int> episodes;
        for (int64_t e : in.body.episodes.value_or(std::vector<int64_t>{}))
          episodes.push_back(static_cast<int>(e));
        // Any failure of apply is turned into a 422 carrying its message, where TRY would pass the
        // error on unchanged.
        if (auto st = d.matcher.apply(ctx, in.body.tmdb_id, season, std::move(episodes), fl.library,
                                      fl.file);
            !st)
          return fail(problem(422, st.error().message()));
        // fl.file was read before the match was applied, so the row is read again to answer with
        // the new state.
        const db::MediaFile row =
            TRY(d.queries.get<db::MediaFileQueries>().get_media_file(ctx, fl.file.id));
        // Reached only once apply has succeeded, so a refused match announces no change.
        library_changed(d.bus, fl.library.id);
        MediaFileDetail out;
        static_cast<MediaFile&>(out) = media_file_from_db(fl.library.path, row);
        return out;
      });
}

}  // namespace vc::api
