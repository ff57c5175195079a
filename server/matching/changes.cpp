// The record of match changes read back for the admin pages, and undo.
#include <fmt/format.h>

#include <algorithm>

#include "db/id_slices.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "matching/service.h"
#include "metadata/matcher.h"

namespace vc::matching {
namespace {

// Id lists go to the database this many at a time.
constexpr size_t kSlice = 500;
// Change::file_ids stops growing at this many entries, while Change::files keeps the full count.
constexpr size_t kFileIdsShown = 100;

// Stops at the first slice whose call fails and returns that error. With 1,200 ids fn gets 500,
// 500 and 200; with none it isn't called and the result is ok. The slices are views into ids, so
// fn must not resize the list behind them.
Status in_slices(std::span<const int64_t> ids,
                 const std::function<Status(std::span<const int64_t>)>& fn) {
  for (size_t at = 0; at < ids.size(); at += kSlice)
    TRY(fn(ids.subspan(at, std::min(kSlice, ids.size() - at))));
  return ok();
}

// The last element of a path, as the stored separator splits it.
std::string base_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above leaves at least one character, so "///" comes out as "/" and is caught by the
  // next test; only input that was empty from the start gets here as empty.
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const size_t at = p.rfind('/');
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

// Trailing slashes are not trimmed here, unlike in base_name. "/a/b" gives "/a", "/a" gives "/"
// and "a" gives ".". Both "/" and "." give themselves back, so a loop that climbs folder by folder
// has a place to stop.
std::string dir_name(std::string_view p) {
  const size_t at = p.rfind('/');
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(p.substr(0, at));
}

// Columns that may be null become 0 here, so a By with user_id, run_id or undoes at 0 has none.
By by_from(const db::MatchChange& c) {
  return By{.kind = c.by_kind,
            .user_id = c.user_id.value_or(0),
            .name = c.user_name,
            .whose = c.whose,
            .run_id = c.run_id.value_or(0),
            .undoes = c.undoes.value_or(0)};
}

// Turns a remembered state into what the matcher is asked to put back. Episodes flagged as named
// carry no number to match by and are left out. The show id is set only when a numbered episode
// remains, so a show with named episodes alone yields a target with nothing in it, and undo_one
// then handles the file as one without a match.
metadata::Target target_of(const FileState& s) {
  metadata::Target t;
  if (s.movie) {
    t.movie_tmdb_id = s.movie->tmdb;
  } else if (s.show) {
    for (const auto& e : s.episodes)
      if (!e.named) t.episode_numbers.push_back({e.season, e.number});
    if (!t.episode_numbers.empty()) t.show_tmdb_id = s.show->tmdb;
  }
  return t;
}

}  // namespace

// Several files are named by the last two elements of the deepest folder that holds them all. For
// "/tv/Show/S1/a.mkv" and "/tv/Show/S2/b.mkv" the folder starts as "/tv/Show/S1", climbs to
// "/tv/Show" at the second path, and the result is "tv/Show". Had both been in S1 it would be
// "Show/S1".
std::string subject(std::span<const std::string> paths) {
  if (paths.empty()) return "";
  if (paths.size() == 1) return base_name(paths[0]);
  std::string folder = dir_name(paths[0]);
  for (size_t i = 1; i < paths.size(); ++i) {
    const std::string& p = paths[i];
    while (folder != "." && folder != "/" && dir_name(folder) != folder) {
      // The added slash keeps "/tv/Show" from passing as a parent of "/tv/Show 2/a.mkv".
      if (p.starts_with(folder + "/")) break;
      folder = dir_name(folder);
    }
  }
  const std::string parent = base_name(dir_name(folder));
  // A folder right under the root, or a relative one with a single element, has no parent to show:
  // "/tv" gives just "tv".
  if (parent == "." || parent == "/" || parent.empty()) return base_name(folder);
  return parent + "/" + base_name(folder);
}

// One file's part in one change. The state in before is what undo_one restores; after is only
// summarized for display.
struct Service::FileRow {
  int64_t id = 0;
  std::string path;
  int64_t library = 0;
  std::string status;
  FileState before;
  FileState after;
};

// The present files that hold each episode of a library's show now, read
// once per (library, show) while one set of views is built.
class Service::Taken {
 public:
  // Keeps a reference, so the queries object must outlive this one.
  explicit Taken(const db::MatchChangeQueries& q) : q_(q) {}
  using Holders = std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>>;
  // The pointer leads into cache_, whose map nodes stay put when more shows are added, so it holds
  // for as long as this object lives. A failed query returns before anything is cached, and the
  // next call for that show asks again.
  Result<const Holders*> files(const Context& ctx, int64_t library_id, int64_t show_tmdb) {
    auto key = std::pair(library_id, show_tmdb);
    auto it = cache_.find(key);
    if (it != cache_.end()) return &it->second;
    Holders h;
    const auto rows = TRY(q_.list_show_episode_numbers(ctx, library_id, show_tmdb));
    for (const auto& r : rows) {
      // Rows that share a season and episode number add to one list instead of replacing each
      // other.
      auto& ids = h[{r.season_number, r.episode_number}];
      const auto listed = metadata::id_list(r.files);
      ids.insert(ids.end(), listed.begin(), listed.end());
    }
    return &cache_.emplace(key, std::move(h)).first->second;
  }

 private:
  const db::MatchChangeQueries& q_;
  // The outer key is the library id with the show's TMDB id; the inner one is season and episode
  // number.
  std::map<std::pair<int64_t, int64_t>, Holders> cache_;
};

// Groups the file rows under their change id. A change without rows gets no entry at all, so
// callers must allow for a missing key. One state that can't be decoded fails the whole call.
Result<std::map<int64_t, std::vector<Service::FileRow>>> Service::change_files(
    const Context& ctx, std::span<const int64_t> ids) {
  std::map<int64_t, std::vector<FileRow>> out;
  TRY(in_slices(ids, [&](std::span<const int64_t> slice) -> Status {
    const auto rows = TRY(q_.get<db::MatchChangeQueries>().list_match_change_files(ctx, slice));
    for (const auto& r : rows) {
      FileRow f{.id = r.media_file_id, .path = r.path, .library = r.library_id, .status = r.status};
      f.before = TRY(json::decode<FileState>(r.before_json));
      f.after = TRY(json::decode<FileState>(r.after_json));
      out[r.change_id].push_back(std::move(f));
    }
    return ok();
  }));
  // Sorting waits until every slice is in. The order matters to build: the first row gives the
  // change its library, subject starts from the first path, and the first blocked file or episode
  // is the one named in the message.
  for (auto& [_, list] : out)
    std::sort(list.begin(), list.end(),
              [](const FileRow& a, const FileRow& b) { return a.path < b.path; });
  return out;
}

// Gives one Change for each row, in the order of rows. Marks, files and later changes are gathered
// up front for the whole set, so the main loop goes to the database only through Taken. Any failed
// query fails the whole build.
Result<std::vector<Change>> Service::build(const Context& ctx,
                                           std::span<const db::MatchChange> rows) {
  std::vector<Change> out;
  if (rows.empty()) return out;
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  const auto files = TRY(change_files(ctx, ids));
  std::map<int64_t, int64_t> marks;
  TRY(in_slices(ids, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& m : TRY(q_.get<db::MatchChangeQueries>().count_match_change_marks(ctx, slice)))
      marks[m.change_id] = m.marks;
    return ok();
  }));
  std::vector<int64_t> file_ids;
  for (const auto& [_, list] : files)
    for (const auto& f : list) file_ids.push_back(f.id);
  // A file can appear in several of these changes, so its id is kept once before its latest change
  // is looked up.
  std::sort(file_ids.begin(), file_ids.end());
  file_ids.erase(std::unique(file_ids.begin(), file_ids.end()), file_ids.end());
  std::map<int64_t, int64_t> latest;
  TRY(in_slices(file_ids, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& l : TRY(q_.get<db::MatchChangeQueries>().latest_file_changes(ctx, slice)))
      latest[l.media_file_id] = l.change_id;
    return ok();
  }));
  // A file's later change that undoes this one (an undo that stopped part
  // way) does not stand in its way: the retry finishes that undo.
  std::vector<int64_t> later;
  for (const auto& [_, id] : latest) later.push_back(id);
  // Files changed together share one latest change, which needs reading only once.
  std::sort(later.begin(), later.end());
  later.erase(std::unique(later.begin(), later.end()), later.end());
  // Maps the id of an undo to the id of the change it undid.
  std::map<int64_t, int64_t> undoes;
  TRY(in_slices(later, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& c :
         TRY(q_.get<db::MatchChangeQueries>().list_match_changes_by_ids(ctx, slice)))
      if (c.undoes) undoes[c.id] = *c.undoes;
    return ok();
  }));
  Taken taken(q_);

  for (const auto& r : rows) {
    Change c{.id = r.id,
             .at = db::parse_time(r.at),
             .by = by_from(r),
             .run_id = r.run_id.value_or(0),
             .undone_at = db::parse_time_ptr(r.undone_at),
             .undone_by = r.undone_by.value_or("")};
    // Gives the reference below something to bind to when a change has no file rows, without
    // copying a list.
    static const std::vector<FileRow> kNone;
    auto fit = files.find(r.id);
    const std::vector<FileRow>& list = fit == files.end() ? kNone : fit->second;
    c.files = static_cast<int64_t>(list.size());
    if (auto m = marks.find(r.id); m != marks.end()) c.marks_moved = m->second;
    std::vector<std::string> paths;
    std::vector<FileState> befores, afters;
    for (const auto& f : list) {
      if (c.file_ids.size() < kFileIdsShown) c.file_ids.push_back(f.id);
      paths.push_back(f.path);
      befores.push_back(f.before);
      afters.push_back(f.after);
    }
    if (!list.empty()) c.library_id = list[0].library;
    c.subject = subject(paths);
    c.before = summarize(befores);
    c.after = summarize(afters);

    // Why it can't be undone, first reason first.
    const bool closed = r.undone_at.has_value() || r.by_kind == "undo";
    // Undone changes and undos themselves get no reason: undo_blocked stays empty and only
    // can_undo says no. An empty undo_blocked alone therefore doesn't mean that a change can be
    // undone.
    if (!closed) {
      int64_t missing = 0, again = 0;
      const FileRow* first_missing = nullptr;
      const FileRow* first_again = nullptr;
      for (const auto& f : list) {
        if (f.status != "present") {
          ++missing;
          if (!first_missing) first_missing = &f;
        }
        auto l = latest.find(f.id);
        // Ids serve as the order of changes, a higher one being later. For change 7 and a file
        // whose latest change is 9, the file counts as matched again unless 9 is an undo of 7.
        if (l != latest.end() && l->second > r.id) {
          auto u = undoes.find(l->second);
          if (u == undoes.end() || u->second != r.id) {
            ++again;
            if (!first_again) first_again = &f;
          }
        }
      }
      // Missing files are tested before rematched ones, so a file that is both is reported as
      // missing. A missing file is named only when it is the change's sole file; one of three
      // reads as a count.
      if (list.empty())
        c.undo_blocked = "Its files are gone";
      else if (missing == 1 && list.size() == 1)
        c.undo_blocked = base_name(first_missing->path) + " is missing now";
      else if (missing > 0)
        c.undo_blocked = fmt::format("{} of its files are missing now", missing);
      else if (again == 1)
        c.undo_blocked = base_name(first_again->path) + " was matched again since";
      else if (again > 1)
        c.undo_blocked = fmt::format("{} of its files were matched again since", again);
      else {
        // The last test asks whether some other file now holds an episode that the undo would give
        // back. The change's own files are collected first because they don't count as rivals: two
        // files that swapped episodes in this change don't block each other.
        std::set<int64_t> seasons;
        std::set<int64_t> own;
        for (const auto& f : list) {
          own.insert(f.id);
          for (const auto& e : f.before.episodes)
            if (!e.named) seasons.insert(e.season);
        }
        for (const auto& f : list) {
          // Only shows are tested for holders, and once one reason is found the remaining files
          // are passed over.
          if (!f.before.show || !c.undo_blocked.empty()) continue;
          const auto* holders = TRY(taken.files(ctx, f.library, f.before.show->tmdb));
          for (const auto& e : f.before.episodes) {
            if (e.named) continue;
            auto h = holders->find({e.season, e.number});
            if (h == holders->end()) continue;
            const bool other = std::any_of(h->second.begin(), h->second.end(),
                                           [&](int64_t id) { return !own.contains(id); });
            if (!other) continue;
            // The season is left out when the change's earlier episodes all lie in one season
            // other than 0: season 3, episode 5 reads "Episode 5 has a newer file now". With two
            // seasons, or season 0, the season's name goes in front.
            const std::string place =
                seasons.size() <= 1 && e.season != 0
                    ? fmt::format("Episode {}", e.number)
                    : fmt::format("{}, Episode {}", season_name(e.season), e.number);
            c.undo_blocked = place + " has a newer file now";
            break;
          }
        }
      }
    }
    c.can_undo = !closed && !list.empty() && c.undo_blocked.empty();
    out.push_back(std::move(c));
  }
  return out;
}

// An unknown run gives an empty optional, not an error, so that changes() can leave it out of the
// page. Other database errors are passed on.
Result<std::optional<RunSummary>> Service::run_summary(const Context& ctx, int64_t run_id) {
  auto run = q_.get<db::MatchChangeQueries>().get_match_run(ctx, run_id);
  if (!run) {
    if (run.error().is(db::kNoRows)) return std::optional<RunSummary>();
    return fail(std::move(run).error());
  }
  const auto rows = TRY(q_.get<db::MatchChangeQueries>().list_run_match_changes(ctx, run_id));
  const auto changes = TRY(build(ctx, rows));
  const auto proposals = TRY(q_.get<db::MatchChangeQueries>().list_match_proposals(ctx, run_id));
  RunSummary s{.id = run_id, .undone_at = db::parse_time_ptr(run->undone_at)};
  for (const auto& p : proposals)
    if (p.state == "applied") ++s.proposals;
  // The run's own record comes first for who applied it. When that column is null, the first
  // change with a name supplies it below. The time ends up as the latest of the run's own and
  // those of its changes.
  if (run->applied_by) s.by = *run->applied_by;
  if (run->applied_at) s.applied_at = db::parse_time(*run->applied_at);
  for (const auto& c : changes) {
    s.files += c.files;
    // One change that can be undone is enough, since undo_run skips the blocked ones.
    if (c.can_undo) s.can_undo = true;
    if (s.whose.empty()) s.whose = c.by.whose;
    if (!run->applied_by && s.by.empty()) s.by = c.by.name;
    if (s.applied_at.is_zero() || c.at > s.applied_at) s.applied_at = c.at;
  }
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // Asked for again here because build keeps only the number of marks from this query, while the
  // summary needs its file counts.
  TRY(in_slices(ids, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& m : TRY(q_.get<db::MatchChangeQueries>().count_match_change_marks(ctx, slice)))
      s.marks_files += m.files;
    return ok();
  }));
  if (s.whose.empty()) s.whose = "server";
  return std::optional<RunSummary>(std::move(s));
}

// Returns one page of a library's changes, with a summary of each run that has a change on it. A
// summary covers the whole run, including changes that fall on other pages.
Result<ChangePage> Service::changes(const Context& ctx, int64_t library_id, int64_t offset,
                                    int64_t limit) {
  ChangePage page;
  page.total = TRY(q_.get<db::MatchChangeQueries>().count_library_match_changes(ctx, library_id));
  const auto listed = TRY(
      q_.get<db::MatchChangeQueries>().list_library_match_changes(ctx, library_id, offset, limit));
  std::vector<db::MatchChange> rows;
  // The values go in by position, so this list must follow the field order of db::MatchChange.
  for (const auto& r : listed)
    rows.push_back({r.id, r.at, r.by_kind, r.user_id, r.user_name, r.whose, r.run_id, r.batch,
                    r.group_key, r.undoes, r.undone_at, r.undone_by});
  page.changes = TRY(build(ctx, rows));
  const auto n = static_cast<int64_t>(rows.size());
  // A next offset is given only when the page came back full and more remain. With a limit of 20
  // and a total of 45 the pages at 0 and 20 give 20 and 40, and the page at 40, with 5 rows, gives
  // none.
  if (n == limit && offset + n < page.total) page.next = offset + n;
  std::vector<int64_t> seen;
  for (const auto& r : rows) {
    // Each run is summarized once, in the order in which the page first mentions it.
    if (!r.run_id || std::find(seen.begin(), seen.end(), *r.run_id) != seen.end()) continue;
    seen.push_back(*r.run_id);
    auto s = TRY(run_summary(ctx, *r.run_id));
    if (s) page.runs.push_back(std::move(*s));
  }
  return page;
}

// Adds up the marks of all changes recorded under one batch. Given the batch that undo_one
// returns, this is the count reported for the undo.
Result<int64_t> Service::batch_marks(const Context& ctx, const std::string& batch) {
  const auto rows = TRY(q_.get<db::MatchChangeQueries>().list_batch_match_changes(ctx, batch));
  if (rows.empty()) return 0;
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  int64_t n = 0;
  TRY(in_slices(ids, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& m : TRY(q_.get<db::MatchChangeQueries>().count_match_change_marks(ctx, slice)))
      n += m.marks;
    return ok();
  }));
  return n;
}

// Puts every file of one change back and returns the number of files with the batch the work ran
// under. Callers must first rule out changes that are already undone and undos, because build
// gives no blocked reason for either and the test below would let them through.
Result<std::pair<int64_t, std::string>> Service::undo_one(const Context& parent,
                                                          const db::MatchChange& change,
                                                          const auth::User& person) {
  // The reasons are worked out afresh here, so they also reflect what earlier rounds of undo_run
  // have just done. Failing with a conflict is what lets undo_run tell a blocked change from a
  // real error.
  const auto built = TRY(build(parent, std::span(&change, 1)));
  if (!built.empty() && !built[0].undo_blocked.empty())
    return fail(conflict(built[0].undo_blocked));
  const int64_t ids[] = {change.id};
  auto files = TRY(change_files(parent, ids));
  const std::vector<FileRow>& rows = files[change.id];
  if (!o_.matcher) return fail(Error::internal("matching: no matcher to put files back"));
  const std::string batch = new_batch();
  // From here on the calls use this context, which carries the new batch, the person and the
  // change being undone.
  const Context ctx = with_batch(
      parent, batch,
      By{.kind = "undo", .user_id = person.id, .name = person.name, .undoes = change.id});
  // Each library is read once, and the map later gives one event per library however many files
  // were put back.
  std::map<int64_t, db::Library> libs;
  for (const auto& row : rows) {
    const db::MediaFile file = TRY(q_.get<db::MediaFileQueries>().get_media_file(ctx, row.id));
    auto lit = libs.find(file.library_id);
    if (lit == libs.end())
      lit = libs.emplace(file.library_id,
                         TRY(q_.get<db::LibraryQueries>().get_library(ctx, file.library_id)))
                .first;
    const metadata::Target target = target_of(row.before);
    std::string status = row.before.status;
    // These states make no sense without a target, so the file becomes unmatched. Any other stored
    // status is put back as it was.
    if (target.empty() && (status == "matched" || status == "pending" || status.empty()))
      status = "unmatched";
    // A file put back to no match is held: it says so, rather than the
    // reason it once had for being unmatched.
    const std::string_view reason =
        target.empty() && status == "unmatched" ? db::kHeldByUndo : std::string_view();
    // The first failure ends the undo before the change is marked as undone, so the same change
    // can be tried again and its files are gone through from the start.
    if (auto st = o_.matcher->put(ctx, lit->second, file, target, status, reason); !st)
      return fail(std::move(st).error().wrap(fmt::format("putting {} back", base_name(file.path))));
  }
  // What the change remembered for its folder would match the next file
  // there to the title undone, with no change to show for it.
  TRY(q_.get<db::MatchChangeQueries>().forget_match_remembered(ctx, change.batch));
  // Comes after every file is back, because a change with undone_at set is refused by undo_change
  // and passed over by undo_run.
  TRY(q_.get<db::MatchChangeQueries>().mark_match_change_undone(ctx, stamp(), person.name,
                                                                change.id));
  if (o_.bus)
    for (const auto& [id, _] : libs)
      o_.bus->publish(events::kLibraryChanged, json::object{{"libraryId", id}});
  return std::pair(static_cast<int64_t>(rows.size()), batch);
}

// Refuses what undo_one doesn't test for itself, then reports the files and marks moved along with
// the change as it stands afterwards.
Result<UndoResult> Service::undo_change(const Context& ctx, int64_t change_id,
                                        const auth::User& person) {
  auto change = q_.get<db::MatchChangeQueries>().get_match_change(ctx, change_id);
  if (!change) {
    if (change.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(change).error());
  }
  if (change->undone_at) return fail(conflict("It was undone already"));
  if (change->by_kind == "undo")
    return fail(conflict("An undo isn't undone: match the files again instead"));
  auto [files, batch] = TRY(undo_one(ctx, *change, person));
  UndoResult out{.files = files};
  out.marks = TRY(batch_marks(ctx, batch));
  // Read again because the copy above was loaded before the undo and still lacks undone_at.
  const auto again = TRY(q_.get<db::MatchChangeQueries>().get_match_change(ctx, change_id));
  out.changes = TRY(build(ctx, std::span(&again, 1)));
  return out;
}

// Undoes what it can of a run. Changes already undone, and undos, are passed over silently, while
// blocked ones are returned in skipped with their reasons.
Result<UndoResult> Service::undo_run(const Context& ctx, int64_t run_id, const auth::User& person) {
  auto run = q_.get<db::MatchChangeQueries>().get_match_run(ctx, run_id);
  if (!run) {
    if (run.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(run).error());
  }
  auto rows = TRY(q_.get<db::MatchChangeQueries>().list_run_match_changes(ctx, run_id));
  std::reverse(rows.begin(), rows.end());
  UndoResult out;
  std::vector<int64_t> undone, skipped;
  for (const auto& c : rows) {
    if (c.undone_at || c.by_kind == "undo") continue;
    auto r = undo_one(ctx, c, person);
    if (!r) {
      // Only a conflict lets the loop go on. Any other error ends the call, and the changes undone
      // in earlier rounds stay undone.
      if (conflict_of(r.error())) {
        skipped.push_back(c.id);
        continue;
      }
      return fail(std::move(r).error());
    }
    out.files += r->first;
    out.marks += TRY(batch_marks(ctx, r->second));
    undone.push_back(c.id);
  }
  // The run itself is marked only when this call undid something and had to skip nothing.
  if (skipped.empty() && !undone.empty() && !run->undone_at)
    TRY(q_.get<db::MatchChangeQueries>().set_match_run_undone(ctx, stamp(), run_id));
  std::sort(undone.begin(), undone.end());
  std::sort(skipped.begin(), skipped.end());
  // Both lists are read back from the database, so the views show the state after the undo and not
  // that of rows.
  if (!undone.empty())
    out.changes = TRY(
        build(ctx, TRY(q_.get<db::MatchChangeQueries>().list_match_changes_by_ids(ctx, undone))));
  if (!skipped.empty())
    out.skipped = TRY(
        build(ctx, TRY(q_.get<db::MatchChangeQueries>().list_match_changes_by_ids(ctx, skipped))));
  if (!undone.empty() && o_.run_changed) o_.run_changed(run->library_id, run_id);
  return out;
}

}  // namespace vc::matching
