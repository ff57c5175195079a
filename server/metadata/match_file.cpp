// One file's match and the one transaction that records it.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/path.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "parser/parser.h"

namespace vc::metadata {
namespace {

using namespace std::chrono_literals;

// Set by by_server and read back by server_of, so the mark reaches record_write and record_group
// without a parameter on each call between.
const ContextKey<std::string> kServerKey;

constexpr std::string_view kBusyNote =
    "The database was busy when this was matched, so the match was not saved. It is tried "
    "again within a day.";

// A TMDB error or a storing error fails the file; a reason a person can act
// on and an id TMDB does not know leave it unmatched.
bool is_lookup_failure(const Error& err) {
  // Any error that fits neither exception counts as a failure, so a new kind of error marks the
  // file failed until it is added here.
  return !err.is(tmdb::kErrNotFound) && !as_no_match(err);
}

}  // namespace

// The order of the vector is the priority. The first hint with either id set ends the search: {0,
// 81} is returned as it is, and later hints are not asked to fill in the zero. Empty functions are
// skipped, and {0, 0} means that no hint knew the file. The returned function owns the hints, so
// it can outlive the caller's vector.
Hints chain_hints(std::vector<Hints> hints) {
  return [hints = std::move(hints)](const db::Library& lib, const std::string& p) {
    for (const auto& h : hints) {
      if (!h) continue;
      auto got = h(lib, p);
      if (got != std::pair<int64_t, int64_t>{0, 0}) return got;
    }
    return std::pair<int64_t, int64_t>{0, 0};
  };
}

Context by_server(const Context& ctx, bool rule) {
  return ctx.with_value(kServerKey, std::make_shared<const std::string>(rule ? "rule" : "scan"));
}

// A context that never passed through by_server gives an empty string, which goes into the
// FileChange unchanged.
std::string server_of(const Context& ctx) {
  const std::string* mark = ctx.value(kServerKey);
  return mark ? *mark : std::string();
}

Result<FileMatch> file_match(const Context& ctx,
                             db::Statements<db::MatchChangeQueries, db::TitleQueries> tx,
                             int64_t file_id) {
  auto st = TRY(tx.get<db::MatchChangeQueries>().get_file_match_state(ctx, file_id));
  FileMatch m{.status = st.match_status, .locked = st.match_locked != 0, .movie_id = st.movie_id};
  m.episode_ids = TRY(tx.get<db::TitleQueries>().list_episode_ids_for_file(ctx, file_id));
  // Sorted as id_list and FileWrite::after sort theirs, so the same episodes stand in the same
  // order before and after a write.
  std::sort(m.episode_ids.begin(), m.episode_ids.end());
  return m;
}

// Reads a comma-separated list and drops each part that is not wholly a number in range: "12,x,7"
// gives {7, 12}, and empty text gives an empty list.
std::vector<int64_t> id_list(std::string_view rest) {
  std::vector<int64_t> ids;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // With no comma left, find gives npos and substr takes the whole remainder; the break below
    // then ends the loop.
    const std::string_view part = rest.substr(0, comma);
    int64_t id = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // from_chars stops at the first character it can't use and still reports success, so the end
    // check is what rejects a part such as "12a".
    if (ec == std::errc() && p == part.data() + part.size()) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads the state of many files with one call, passing the ids as a JSON array. An id with no row
// is simply absent from the map, and record_group handles that case.
Result<std::map<int64_t, FileMatch>> file_matches(const Context& ctx,
                                                  const db::MatchChangeQueries& tx,
                                                  std::span<const int64_t> file_ids) {
  json::array ids(file_ids.begin(), file_ids.end());
  std::map<int64_t, FileMatch> out;
  for (auto& r : TRY(tx.list_file_matches(ctx, json::serialize(ids))))
    out[r.id] = FileMatch{.status = std::move(r.match_status),
                          .locked = r.match_locked != 0,
                          .movie_id = r.movie_id,
                          .episode_ids = id_list(r.episode_ids)};
  return out;
}

Result<std::shared_ptr<const tmdb::TVShow>> Matcher::get_tv(const Context& ctx, int64_t id) {
  const tmdb::Client* client = tmdb_;
  // The loader captures the client pointer and the id by value, so it refers to nothing in this
  // frame. The show is shared as const because several callers may hold the same object.
  return memo::load(tvs_, ctx, flight_, id,
                    [client, id](const Context& c) -> Result<std::shared_ptr<const tmdb::TVShow>> {
                      auto show = TRY(client->get_tv(c, id));
                      return std::make_shared<const tmdb::TVShow>(std::move(show));
                    });
}

std::optional<int64_t> Matcher::folder_override(const Context& ctx, const db::Library& lib,
                                                const db::MediaFile& file) {
  std::string folder = title_folder(lib, file);
  if (folder.empty()) return std::nullopt;
  auto id = q_.get<db::MatchQueries>().get_match_override(ctx, lib.id, folder);
  if (id) return *id;
  // No row is the normal case and stays silent. Any other error is logged and treated as no
  // override, so a failed read here does not stop the match.
  if (!id.error().is(db::kNoRows))
    log_.warn("read match override", {{"folder", folder}, {"err", id.error()}});
  return std::nullopt;
}

std::optional<int64_t> Matcher::folder_show(const Context& ctx, const db::Library& lib,
                                            const db::MediaFile& file) {
  std::string folder = title_folder(lib, file);
  if (folder.empty()) return std::nullopt;
  std::string full = path::join(lib.path, folder);
  // The library path is joined in front because the range is taken over full paths, while
  // title_folder gives the folder alone.
  auto show = q_.get<db::TitleQueries>().get_show_for_folder(ctx, path::range_start(full),
                                                             path::range_end(full), lib.id);
  if (show) return show->tmdb_id;
  if (!show.error().is(db::kNoRows))
    log_.warn("read show for folder", {{"folder", folder}, {"err", show.error()}});
  return std::nullopt;
}

// Each retry starts a new transaction and calls work again from the top. A callback must therefore
// reset whatever it changed outside itself on an earlier try.
Status Matcher::write(const Context& ctx, const std::function<Status(const db::Queries&)>& work) {
  return db::retry_busy(
      ctx, opts_.busy_wait, [&] { return q_.transaction(ctx, work); }, clock_);
}

// Gives the same failed outcome whether or not the note could be stored. A note that fails because
// the database is still busy, or because the context is done, is expected here and is not logged.
// The error keeps the kind of the busy error, so callers can still tell it apart.
FileOutcome Matcher::left_busy(const Context& ctx, const Error& busy, const db::MediaFile& file) {
  if (auto st = q_.get<db::MatchQueries>().note_pending_match(ctx, kBusyNote, file.id);
      !st && !db::is_busy(st.error()) && !ctx.done())
    log_.warn("note a match left for later", {{"file", file.path}, {"err", st.error()}});
  return {"failed",
          Error(busy.kind(), fmt::format("the database stayed locked for {}, the match "
                                         "is left for the next run: {}",
                                         format_duration(opts_.busy_wait), busy.message()))};
}

// Settles the title from the strongest source down: the folder override and the season rule first,
// then ids in the parsed guess, then hints, then a name search. Errors are collected in err
// instead of returned early, so that every result except a busy database reaches record and is
// stored with its reason.
FileOutcome Matcher::match_file(const Context& parent, const db::Library& lib,
                                const db::MediaFile& file) {
  parser::Guess guess;
  // Parsed data that does not decode leaves the default guess, and matching goes on with that.
  if (auto g = json::decode<parser::Guess>(file.parsed)) guess = std::move(*g);
  // Read with parent, since the mark that by_server puts on ctx depends on what this and the
  // season rule find.
  std::optional<int64_t> tmdb_id = folder_override(parent, lib, file);
  std::optional<SeasonRule> rule;
  if (lib.type == "tv") rule = season_rule(parent, lib, file, guess);
  Context ctx = parent;
  if (changes()) ctx = by_server(parent, tmdb_id.has_value() || rule.has_value());

  std::optional<Error> err;
  std::optional<int64_t> movie_id;
  std::vector<int64_t> episode_ids;
  std::vector<Candidate> candidates;
  if (!tmdb_id && !rule) {
    // Hints are asked only when the guess carries no id of its own, so they can't replace one that
    // was parsed.
    if (auto h = hints(); h && guess.tmdb_id == 0 && guess.tvdb_id == 0 && guess.imdb_id.empty()) {
      auto [tmdb, tvdb] = h(lib, file.path);
      guess.tmdb_id = tmdb;
      guess.tvdb_id = tvdb;
    }
    if (search_) {
      auto id = search_->name_id(ctx, lib.type, lib.name, guess);
      if (!id)
        err = id.error();
      else
        tmdb_id = *id;
    }
  }
  // Without search_ no matching is tried, even when an override gave an id; the error is recorded
  // like any other.
  if (!search_) err = Error(tmdb::kErrNoApiKey);
  if (!err) {
    if (lib.type == "movie") {
      auto m = match_movie(ctx, tmdb_id, lib, guess, candidates);
      if (!m)
        err = m.error();
      else
        movie_id = m->movie_id;
    } else if (lib.type == "tv") {
      auto e = match_episode(ctx, tmdb_id, lib, file, guess, rule, candidates);
      if (!e) {
        err = e.error();
      } else {
        episode_ids = std::move(e->episode_ids);
        // An episode match can bring both ids and an error. Both are recorded, so a file can be
        // failed or unmatched and still be linked to episodes.
        err = std::move(e->err);
      }
    } else {
      err = Error::invalid(fmt::format("unsupported library type {}", quote(lib.type)));
    }
  }
  // Must come before record, which would replace the file's stored match and episode links with a
  // result that only reflects a locked database.
  if (err && db::is_busy(*err)) return left_busy(ctx, *err, file);

  std::string status;
  std::optional<std::string> reason;
  if (err) {
    status = is_lookup_failure(*err) ? "failed" : "unmatched";
    reason = err->message();
  } else {
    // Finding nothing without an error is unmatched with no reason stored.
    status = (movie_id || !episode_ids.empty()) ? "matched" : "unmatched";
  }
  auto st = record(ctx, file.id, status, movie_id, reason, false, episode_ids, candidates,
                   Write::UnlessLockedSince);
  if (st) return {status, err};
  if (db::is_busy(st.error())) return left_busy(ctx, st.error(), file);
  return {"failed", st.error()};
}

Status Matcher::record_arrivals(const Context& ctx, const db::Queries& tx, int64_t file_id,
                                const std::vector<int64_t>& episode_ids) {
  if (episode_ids.empty()) return ok();
  std::string added = TRY(tx.get_media_file_added_at(ctx, file_id));
  const Time now = clock_.now();
  // Quiet from exactly seven days on (604800 / 86400 = 7): a file added eight days ago records its
  // episodes quietly, one added yesterday does not.
  const bool quiet = now.since(db::parse_time(added)) >= std::chrono::seconds(604800);
  const std::string at = db::format_time(now);
  for (int64_t id : episode_ids) {
    TRY(tx.record_episode_arrival(ctx, at, quiet, id));
    TRY(tx.adopt_episode_arrival(ctx, id));
  }
  return ok();
}

// Builds the new state from the write itself instead of reading it back. Ids are sorted and
// repeats dropped, so {9, 4, 9} becomes {4, 9}.
FileMatch Matcher::FileWrite::after() const {
  FileMatch out{.status = m.match_status,
                .locked = m.match_locked != 0,
                .movie_id = m.movie_id,
                .episode_ids = episode_ids};
  std::sort(out.episode_ids.begin(), out.episode_ids.end());
  out.episode_ids.erase(std::unique(out.episode_ids.begin(), out.episode_ids.end()),
                        out.episode_ids.end());
  return out;
}

// Prepares everything before the transaction opens, so retries of the write reuse the same values,
// including matched_at. Its read of the file-named episodes goes through q_, not through the
// transaction.
Result<Matcher::FileWrite> Matcher::file_write(const Context& ctx, int64_t file_id,
                                               std::string_view status,
                                               std::optional<int64_t> movie_id,
                                               std::optional<std::string> error, bool locked,
                                               std::vector<int64_t> episode_ids,
                                               const std::vector<Candidate>& candidates) {
  FileWrite w{.file_id = file_id};
  w.m.match_status = std::string(status);
  w.m.movie_id = movie_id;
  if (!candidates.empty()) {
    // Keeps the first five in the order given, so the caller must put the best candidates first;
    // three candidates are all kept.
    std::vector<Candidate> top(candidates.begin(),
                               candidates.begin() + std::min<size_t>(5, candidates.size()));
    w.m.match_candidates = json::encode(top);
  }
  w.m.match_error = std::move(error);
  if (status == "matched") w.m.matched_at = db::format_time(clock_.now());
  w.m.match_locked = locked ? 1 : 0;
  w.file_named = TRY(q_.get<db::MatchQueries>().list_file_named_episodes_for_file(ctx, file_id));
  // write_file deletes all of the file's episode links before inserting. A file that found nothing
  // would lose its file-named episodes there, so they are passed back in as its ids.
  if (status != "matched" && !movie_id && episode_ids.empty()) episode_ids = w.file_named;
  w.episode_ids = std::move(episode_ids);
  return w;
}

// Must run inside a transaction: a failure between the delete and the last insert would otherwise
// leave the file without its links.
Status Matcher::write_file(const Context& ctx, const db::Queries& tx, const FileWrite& w) {
  TRY(tx.set_media_file_match(ctx, w.m, w.file_id));
  // Locking a match also clears the ignored flag; an unlocked write leaves the flag alone.
  if (w.m.match_locked != 0) TRY(tx.set_media_file_ignored(ctx, 0, w.file_id));
  TRY(tx.delete_episode_files_for_file(ctx, w.file_id));
  for (int64_t id : w.episode_ids) TRY(tx.insert_episode_file(ctx, id, w.file_id));
  return record_arrivals(ctx, tx, w.file_id, w.episode_ids);
}

void Matcher::retire_left(const Context& ctx, const FileWrite& w) {
  // Nothing was left behind if the file had no file-named episodes or keeps exactly the same list.
  if (w.file_named.empty() || w.file_named == w.episode_ids) return;
  // Runs after the match is committed, so an error is only logged and can't undo the match.
  if (auto r = retire_file_named(ctx, w.file_named, w.episode_ids); !r && !ctx.done())
    log_.warn("hand on file-named episodes", {{"file", w.file_id}, {"err", r.error()}});
}

Status Matcher::record(const Context& ctx, int64_t file_id, std::string_view status,
                       std::optional<int64_t> movie_id, std::optional<std::string> error,
                       bool locked, std::vector<int64_t> episode_ids,
                       const std::vector<Candidate>& candidates, Write when) {
  const FileWrite w = TRY(file_write(ctx, file_id, status, movie_id, std::move(error), locked,
                                     std::move(episode_ids), candidates));
  return record_write(ctx, w, when);
}

Status Matcher::record_write(const Context& ctx, const FileWrite& w, Write when) {
  const int64_t file_id = w.file_id;
  // Held for the whole call, so the log that recorded the change is also the one told how it
  // ended.
  std::shared_ptr<ChangeLog> log = changes();
  const std::string server = server_of(ctx);
  bool skipped = false;
  Status st = write(ctx, [&](const db::Queries& tx) -> Status {
    // The callback may run again after a busy try, and a true left from that try would hide a
    // write that did happen.
    skipped = false;
    if (when == Write::UnlessLockedSince) {
      // A person's choice made while the run worked on the file stands.
      auto now = TRY(tx.get_file_match_state(ctx, file_id));
      if (now.match_locked != 0) {
        skipped = true;
        return ok();
      }
    }
    FileMatch before;
    // Has to be read before write_file replaces the state, and in the same transaction so nothing
    // changes in between.
    if (log) before = TRY(file_match(ctx, tx, file_id));
    TRY(write_file(ctx, tx, w));
    if (log) TRY(log->record(ctx, tx, FileChange{file_id, std::move(before), w.after(), server}));
    return ok();
  });
  // A skipped write changed nothing, so the log is not told and no episodes are handed on.
  if (skipped) return st;
  // Called after the transaction has ended, on failure too, with the flag saying which it was.
  if (log) log->done(ctx, file_id, st.has_value());
  if (st) retire_left(ctx, w);
  return st;
}

// Writes all files in one transaction, so one failing file fails the group. Unlike record_write it
// takes no Write mode and does not check for a lock.
Status Matcher::record_group(const Context& ctx, const std::vector<FileWrite>& writes) {
  if (writes.empty()) return ok();
  std::shared_ptr<ChangeLog> log = changes();
  const std::string server = server_of(ctx);
  std::vector<int64_t> ids;
  for (const auto& w : writes) ids.push_back(w.file_id);
  Status st = write(ctx, [&](const db::Queries& tx) -> Status {
    std::map<int64_t, FileMatch> now;
    if (log) now = TRY(file_matches(ctx, tx, ids));
    // Declared inside the callback so that a retry starts with an empty list.
    std::vector<FileChange> changed;
    for (const auto& w : writes) {
      if (!log) {
        TRY(write_file(ctx, tx, w));
        continue;
      }
      auto it = now.find(w.file_id);
      // An unknown file fails here as the single write does.
      FileMatch before = it != now.end() ? it->second : TRY(file_match(ctx, tx, w.file_id));
      TRY(write_file(ctx, tx, w));
      FileMatch after = w.after();
      // A file listed twice moves on from its first write.
      now[w.file_id] = after;
      changed.push_back(FileChange{w.file_id, std::move(before), std::move(after), server});
    }
    if (log) TRY(log->record_all(ctx, tx, changed));
    return ok();
  });
  if (log) log->done_all(ctx, ids, st.has_value());
  // The last file to leave a shared file-named episode decides where its
  // watch state goes, as when the files are written one after another.
  if (st)
    for (auto w = writes.rbegin(); w != writes.rend(); ++w) retire_left(ctx, *w);
  return st;
}

}  // namespace vc::metadata
