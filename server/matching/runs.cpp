// Find matches runs: the files a run covers and their groups, the
// estimate, the run's background task, its views and the two ways of
// saying no, and applying what it proposed.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/text.h"
#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"
#include "library/library.h"
#include "matching/service.h"
#include "metadata/matcher.h"

namespace vc::matching {
namespace {

using namespace std::chrono_literals;

// The most ids handed to one list_media_files_by_ids call; scope_files() and apply_one() both work
// through longer lists slice by slice.
constexpr size_t kIdSlice = 500;
// The most files in one Group, and so in one proposal. group_files() cuts a longer list: 130 files
// under one key become groups of 60, 60 and 10.
constexpr size_t kGroupFiles = 60;
// Time budget given to db::retry_busy for the writes of a run's background task, in work() and
// finish() alike.
constexpr auto kWriteBudget = 60s;
// How long a run whose end could not be written waits before it tries again.
constexpr auto kFinishAgain = 60s;

// The two states of a run that still has a task behind it. The states work() hands to finish(),
// which are "stopped", "failed" and "done", are the ends.
constexpr std::string_view kRunning = "running";
constexpr std::string_view kStopping = "stopping";

// In calendar order, because from_note() indexes it with the month number less one.
constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};

// A stopping run still counts as active: its task may be in the middle of a group, so start_run()
// must not start another and discard() must not clear it yet.
bool active(std::string_view state) {
  return state == kRunning || state == kStopping;
}

std::string slashed(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::optional<Time> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return db::parse_time(*text);
}

// The key a run shows, from its stored JSON; none for a JSON null, an
// unreadable text or a key that names no provider.
std::optional<ai::StatusKey> stored_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto k = json::decode<ai::StatusKey>(*text);
  if (!k || k->provider.empty()) return std::nullopt;
  return *k;
}

// Sort order for run_view(): open proposals first as ready, look, unsure, then applied, then
// dismissed. The state is tested before the verdict, so a ready proposal that was applied ranks 3
// and not 0.
int rank(const Proposal& p) {
  if (p.state == "applied") return 3;
  if (p.state == "dismissed") return 4;
  if (p.verdict == "ready") return 0;
  if (p.verdict == "look") return 1;
  return 2;
}

// The title without a trailing part marker ("cd1", "disc 2", "part3",
// "pt1"), so the parts of a film whose names carry no year share a key.
std::string without_part(std::string_view title) {
  // Works backwards from the end: digits, then separators, then letters. For "Heat disc 2" digits
  // is 10, word is 9 and start is 5, which gives the marker "disc" and the result "Heat".
  std::string t(trim(title));
  size_t end = t.size();
  size_t digits = end;
  while (digits > 0 && t[digits - 1] >= '0' && t[digits - 1] <= '9') --digits;
  // Without a trailing number there is no part marker, so "Heat" comes back as it is, only
  // trimmed.
  if (digits == end) return t;
  size_t word = digits;
  while (word > 0 &&
         (t[word - 1] == ' ' || t[word - 1] == '.' || t[word - 1] == '-' || t[word - 1] == '_'))
    --word;
  size_t start = word;
  while (start > 0 && std::isalpha(static_cast<unsigned char>(t[start - 1]))) --start;
  // The word must follow a separator or an opening bracket. A title that is nothing but a marker,
  // such as "Part 2", has start at 0 and stays whole, since cutting it would leave an empty title.
  if (start == 0 || !(t[start - 1] == ' ' || t[start - 1] == '.' || t[start - 1] == '-' ||
                      t[start - 1] == '_' || t[start - 1] == '('))
    return t;
  // Only the listed words count as markers, in any letter case. "Blade Runner 2049" gives "runner"
  // and keeps its number.
  const std::string marker = to_lower_ascii(t.substr(start, word - start));
  for (std::string_view m : {"cd", "disc", "disk", "part", "pt"})
    if (marker == m) return std::string(trim(t.substr(0, start - 1)));
  // The number belongs to the title, so nothing is cut.
  return t;
}

}  // namespace

// ---- scope and groups ----

std::vector<Group> group_files(std::span<const std::string> roots,
                               std::span<const db::MediaFile> files,
                               std::string_view library_type) {
  // In a movie library the films lying loose in one folder are each their
  // own question; the parts of one film (one title and year) stay together.
  struct Key {
    std::string folder;
    // -1 stands for a name that tells no season, which keeps such files apart from season 0.
    int64_t season = -1;
    std::string title;  // movie libraries only, lower case
    // -1 when the name gives no year. Two films with the same title and different years in one
    // folder therefore get separate groups.
    int64_t year = -1;
    auto operator<=>(const Key&) const = default;
  };
  const bool movies = library_type == "movie";
  // The map sorts by key, so this list keeps the order in which keys first turned up. The groups
  // then follow the order of the files passed in.
  std::vector<Key> order;
  std::map<Key, std::vector<const db::MediaFile*>> by_key;
  for (const auto& f : files) {
    const parser::Guess g = metadata::guess_of(f);
    // Title and year stay at their defaults outside movie libraries, so there a group is simply
    // one folder and one season.
    Key k{std::filesystem::path(f.path).parent_path().string(), g.season ? *g.season : -1};
    if (movies) {
      k.title = to_lower_ascii(without_part(g.title));
      k.year = g.year ? *g.year : -1;
    }
    auto [it, fresh] = by_key.try_emplace(k);
    if (fresh) order.push_back(k);
    // Pointers into the caller's span; the files are copied only when a Group is filled below.
    it->second.push_back(&f);
  }
  std::vector<Group> out;
  for (const auto& k : order) {
    const auto& list = by_key[k];
    for (size_t at = 0; at < list.size(); at += kGroupFiles) {
      const size_t end = std::min(list.size(), at + kGroupFiles);
      Group g;
      for (size_t i = at; i < end; ++i) g.files.push_back(*list[i]);
      // Shown relative to the library's roots and with forward slashes, whichever separator the
      // server's paths use.
      const std::string rel = slashed(relative_path(roots, g.files[0].path));
      // A group of one file shows the file's own path. A larger one shows the folder with a
      // trailing slash, or an empty text when the files lie directly in a root.
      if (g.files.size() == 1) {
        g.folder = rel;
      } else {
        const std::string parent = std::filesystem::path(rel).parent_path().string();
        g.folder = parent.empty() || parent == "." ? "" : parent + "/";
      }
      const parser::Guess first = metadata::guess_of(g.files[0]);
      const std::string title = movies ? without_part(first.title) : first.title;
      // The words a run shows as its current group. They come from the first file's title, or from
      // the folder's name when the file name yields no title.
      g.words = title.empty() ? std::filesystem::path(k.folder).filename().string() : title;
      // Season 0 gets its name too; only an unknown season, -1, is left out.
      if (library_type == "tv" && k.season >= 0) g.words += ", " + season_name(k.season);
      out.push_back(std::move(g));
    }
  }
  return out;
}

// Loads the files a scope covers in one library. file_ids can only narrow that set: an id outside
// the scope is dropped silently, and an empty list means no narrowing. estimate_run() and
// start_run() both go through here, so they choose files by the same rules.
Result<std::vector<db::MediaFile>> Service::scope_files(const Context& ctx, const db::Library& lib,
                                                        std::string_view scope,
                                                        std::span<const int64_t> file_ids) {
  std::vector<db::MediaFile> files;
  if (scope == kScopeChecks) {
    const auto failing =
        TRY(q_.get<db::MatchChangeQueries>().list_failing_match_checks(ctx, lib.id));
    std::vector<int64_t> ids;
    for (const auto& r : failing) ids.push_back(r.id);
    for (size_t at = 0; at < ids.size(); at += kIdSlice) {
      auto got = TRY(q_.get<db::FileItemQueries>().list_media_files_by_ids(
          ctx, std::span(ids).subspan(at, std::min(kIdSlice, ids.size() - at))));
      for (auto& f : got) files.push_back(std::move(f));
    }
    // The files arrive slice by slice in id-list order. Sorting by path puts files of one folder
    // next to each other and makes the group order predictable.
    std::sort(files.begin(), files.end(),
              [](const db::MediaFile& a, const db::MediaFile& b) { return a.path < b.path; });
  } else if (scope == kScopeUnmatched) {
    files = TRY(q_.get<db::MatchChangeQueries>().list_find_match_files(ctx, lib.id));
  } else {
    return fail(conflict("Unknown scope " + std::string(scope)));
  }
  if (!file_ids.empty()) {
    // A set, so that looking up each file stays cheap when many ids are given.
    const std::set<int64_t> keep(file_ids.begin(), file_ids.end());
    std::erase_if(files, [&](const db::MediaFile& f) { return !keep.contains(f.id); });
  }
  return files;
}

namespace {

// Turns a missing library into kErrNotFound and passes other database errors on unchanged, so
// callers can tell the two apart.
Result<std::pair<db::Library, std::vector<std::string>>> library_and_roots(
    const Context& ctx, const db::LibraryQueries& q, int64_t library_id) {
  auto lib = q.get_library(ctx, library_id);
  if (!lib) {
    if (lib.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(lib).error());
  }
  auto roots = TRY(library::roots(ctx, q, *lib));
  return std::pair{std::move(*lib), std::move(roots)};
}

}  // namespace

namespace {

// A token is about four characters of the English and JSON a call sends.
constexpr int64_t tokens_of(size_t chars) {
  // Rounds up: 8 characters count as 2 tokens, 9 as 3.
  return static_cast<int64_t>((chars + 3) / 4);
}
// The evidence and reason the model writes, and each file's placement.
constexpr int64_t kAnswerTokens = 250;
constexpr int64_t kPlacedTokens = 10;
// A file as the input describes it: path, what its name says, length, match.
constexpr int64_t kFileTokens = 60;
// A movie on offer (title, year, overview, release, length) and one listed
// episode of a show on offer.
constexpr int64_t kMovieOfferTokens = 150;
constexpr int64_t kEpisodeTokens = 15;
// Titles on offer counted per ask in the high estimate; the low one counts none.
constexpr int64_t kMaxOffered = 5;
// Ceiling on the episodes counted for one show on offer, however many files the group has.
constexpr int64_t kMaxListed = 400;

}  // namespace

// Fills in the token range and, when a price is known, the cost range. For a show group of 12
// files the low end grows by ask + 840. The high end lists 36 episodes, so 540 tokens for each of
// 5 titles, and grows by 2 * (ask + 840 + 2700).
void estimate_tokens(Estimate& e, std::span<const Group> groups, std::string_view library_type,
                     const std::optional<ai::Price>& price) {
  // Low: one ask with nothing on offer. High: a follow-up ask as well, each
  // with every title on offer; a show's lists hold the files' season and
  // those either side of it, of about as many episodes as the group has files.
  static const int64_t ask =
      tokens_of(proposal_instructions(true).size() + answer_schema().size()) + kAnswerTokens;
  e.tokens_low = 0;
  e.tokens_high = 0;
  for (const Group& g : groups) {
    const auto n = static_cast<int64_t>(g.files.size());
    const int64_t files = n * (kFileTokens + kPlacedTokens);
    const int64_t offer = library_type == "movie"
                              ? kMovieOfferTokens
                              : std::min(kMaxListed, 3 * std::max<int64_t>(n, 10)) * kEpisodeTokens;
    e.tokens_low += ask + files;
    e.tokens_high += 2 * (ask + files + kMaxOffered * offer);
  }
  // Without a price the costs keep the values they came with, so an unknown cost isn't presented
  // as a computed one.
  if (!price || groups.empty()) return;
  auto cost = [&](int64_t t) {
    // Splits the total as nine parts input to one part output: 10000 tokens are priced as 9000
    // read and 1000 written.
    return price->cost(ai::Usage{.input_tokens = t * 9 / 10, .output_tokens = t / 10});
  };
  e.cost_low_usd = cost(e.tokens_low);
  e.cost_high_usd = cost(e.tokens_high);
}

// Works out what start_run() would cover without writing anything or asking the model. A key that
// isn't ready is reported inside the estimate where start_run() refuses, so file and group counts
// can still be shown.
Result<Estimate> Service::estimate_run(const Context& ctx, int64_t library_id,
                                       std::string_view scope, std::span<const int64_t> file_ids,
                                       const ai::Person& person) {
  Estimate e{.sends =
                 "each group's file names, folder names, dates and lengths, what the files beside "
                 "them are matched to, the server's own suggestions, and TMDB's candidates with "
                 "their episode lists",
             .not_sent = "who watched what"};
  auto [lib, roots] = TRY(library_and_roots(ctx, q_, library_id));
  std::optional<ai::Price> price;
  auto key = o_.gateway->ready(ctx, person, ai::kFeatureMatch);
  if (!key) {
    // failure_of() sorts the error into two kinds: a plain Error ends the call, while a Failure is
    // something to show beside the numbers.
    auto f = failure_of(key.error());
    if (auto* err = std::get_if<Error>(&f)) return fail(std::move(*err));
    e.failure = std::get<Failure>(std::move(f));
  } else if (!key->provider.empty()) {
    e.key = ai::status_key(*key);
    price = key->price;
  }
  const auto files = TRY(scope_files(ctx, lib, scope, file_ids));
  const auto groups = group_files(roots, files, lib.type);
  e.files = static_cast<int64_t>(files.size());
  e.groups = static_cast<int64_t>(groups.size());
  // Held files are counted for the unmatched scope only, and narrowed by file_ids by hand because
  // they don't come through scope_files().
  if (scope == kScopeUnmatched) {
    const auto held = TRY(q_.get<db::MatchChangeQueries>().list_find_match_held_ids(ctx, lib.id));
    const std::set<int64_t> keep(file_ids.begin(), file_ids.end());
    for (int64_t id : held)
      if (keep.empty() || keep.contains(id)) ++e.held;
  }
  // Open proposals in this library now; start_run() dismisses those of earlier runs, so this tells
  // what a new run would clear away.
  e.discards = TRY(q_.get<db::MatchChangeQueries>().count_open_library_proposals(ctx, lib.id));
  estimate_tokens(e, groups, lib.type, price);
  return e;
}

// ---- the run's task ----

struct Service::RunTask {
  // The row as inserted. Its state goes stale once the run is under way, which is why work() reads
  // the row again before each group.
  db::MatchRun run;
  db::Library lib;
  std::vector<std::string> roots;
  std::vector<Group> groups;
  ai::Person person;
  ai::Key key;
  int64_t tokens = 0;
  // Empty when the key has no price, so an unknown cost stays distinct from a cost of zero.
  std::optional<double> cost;
  // Groups whose proposal is stored, not groups begun. finish() writes it as the final progress.
  int64_t done = 0;
};

void Service::changed(int64_t library_id, int64_t run_id) {
  if (o_.run_changed) o_.run_changed(library_id, run_id);
}

// Checks the key, then under runs_mu_ checks for an active run, picks the files and inserts the
// row. The work itself goes to a background task, so the caller gets the new run's view without
// waiting for any group.
Result<Run> Service::start_run(const Context& ctx, int64_t library_id, std::string_view scope,
                               std::span<const int64_t> file_ids, const auth::User& by,
                               const ai::Person& person) {
  auto [lib, roots] = TRY(library_and_roots(ctx, q_, library_id));
  auto key = o_.gateway->ready(ctx, person, ai::kFeatureMatch);
  if (!key) {
    auto f = failure_of(key.error());
    if (auto* err = std::get_if<Error>(&f)) return fail(std::move(*err));
    return fail(conflict(failure_words(std::get<Failure>(f))));
  }
  auto task = std::make_shared<RunTask>();
  {
    // Held from the look at the newest run until the new row is in. Otherwise two starts at once
    // could both find no active run and both insert one.
    std::lock_guard lock(runs_mu_);
    auto newest = q_.get<db::MatchChangeQueries>().latest_match_run(ctx, lib.id);
    if (!newest && !newest.error().is(db::kNoRows)) return fail(std::move(newest).error());
    if (newest && active(newest->state))
      return fail(
          conflict("A Find matches run is running for this library: wait for it or stop it"));
    const auto files = TRY(scope_files(ctx, lib, scope, file_ids));
    if (files.empty()) return fail(conflict("There are no files to work through"));
    task->groups = group_files(roots, files, lib.type);
    // A key with no provider is stored as the JSON text "null", which stored_key() reads back as
    // no key.
    const std::string key_json =
        key->provider.empty() ? "null" : json::encode(ai::status_key(*key));
    db::MatchRun inserted;
    // One transaction: if the insert fails, the earlier runs keep their open proposals and aren't
    // discarded for nothing.
    TRY(tx(ctx, [&](const db::Queries& t) -> Status {
      const auto earlier = TRY(t.list_match_runs_for_library(ctx, lib.id));
      for (const auto& r : earlier) {
        TRY(t.dismiss_open_proposals(ctx, r.id));
        if (r.discarded == 0) TRY(t.discard_match_run(ctx, r.id));
      }
      inserted = TRY(t.insert_match_run(
          ctx, {.library_id = lib.id,
                .scope = std::string(scope),
                .started_at = stamp(),
                .user_id = by.id > 0 ? std::optional<int64_t>(by.id) : std::nullopt,
                .user_name = by.name,
                .key_json = key_json,
                .files = static_cast<int64_t>(files.size()),
                .group_count = static_cast<int64_t>(task->groups.size())}));
      return ok();
    }));
    task->run = inserted;
  }
  task->lib = lib;
  task->roots = roots;
  task->person = person;
  task->key = *key;
  // Starting at zero switches cost counting on; work() adds to the cost only when it holds a
  // value.
  if (task->key.price) task->cost = 0.0;
  // Started after the insert has succeeded, since work() looks the run up by id. The lambda holds
  // its own shared_ptr, so the task outlives this call.
  go_background([this, task](const Context& root) { work(root, *task); });
  changed(lib.id, task->run.id);
  return run_view(ctx, task->run);
}

// The background loop: for each group it checks for a stop, writes progress, asks propose() and
// stores the proposal. Each way out goes through finish(), because a row left active would block
// the library's next run.
void Service::work(const Context& ctx, RunTask& task) {
  const int64_t id = task.run.id;
  for (size_t i = 0; i < task.groups.size(); ++i) {
    if (ctx.done()) return finish(task, "stopped", std::nullopt);
    // The row is how stop() reaches this task. It is read once per group, so a stop that comes
    // during propose() lets that group finish and be stored first. A row that can't be read ends
    // the run as stopped.
    auto row = q_.get<db::MatchChangeQueries>().get_match_run(ctx, id);
    if (!row || row->state == kStopping) return finish(task, "stopped", std::nullopt);
    const std::string words = task.groups[i].words;
    // Written before the asking, so viewers see the group being worked on. i counts the groups
    // already behind it: 0 while the first one is in hand.
    auto st = db::retry_busy(
        ctx, kWriteBudget,
        [&] {
          return q_.get<db::MatchChangeQueries>().set_match_run_progress(
              ctx, static_cast<int64_t>(i), words, task.tokens, task.cost, id);
        },
        clock_);
    if (!st) return finish(task, "stopped", std::nullopt);
    changed(task.lib.id, id);

    GroupJob job{.run = *row, .library = task.lib, .group = task.groups[i], .person = task.person};
    auto [replies, err] = propose(ctx, task.roots, task.run.scope, job);
    // Tokens count in any case, but money only when the run has a cost and the key that answered
    // has a price.
    auto count = [&](const ai::Usage& u, const ai::Key& key) {
      task.tokens += u.tokens();
      if (task.cost && key.price) *task.cost += key.price->cost(u);
    };
    for (const auto& r : replies) count(r.usage, r.key);
    // Stores the proposal under the group's index. task.done moves only after the insert succeeds,
    // so the final count never includes a group whose proposal was lost.
    const auto keep = [&]() -> Status {
      const std::string body = json::encode(job.proposal);
      TRY(db::retry_busy(
          ctx, kWriteBudget,
          [&]() -> Status {
            TRY(q_.get<db::MatchChangeQueries>().insert_match_proposal(
                ctx, id, static_cast<int64_t>(i), job.proposal.verdict, body));
            return ok();
          },
          clock_));
      task.done = static_cast<int64_t>(i) + 1;
      return ok();
    };
    if (!err) {
      // A call that failed after the model was asked was paid for all the same.
      if (const ai::Error* e = ai::error_of(err.error()); e && e->usage)
        count(*e->usage, e->key.value_or(ai::Key{}));
      // Checked after the usage is counted, so finish() still records those tokens. A call cut
      // short by shutdown ends the run as stopped, not failed.
      if (ctx.done()) return finish(task, "stopped", std::nullopt);
      if (const ai::Error* e = ai::error_of(err.error())) {
        // propose() can fail and still leave a proposal worth keeping. It is stored before the run
        // ends as failed, and a failure to store it is only logged so that the first error is the
        // one reported.
        if (job.kept)
          if (auto kept = keep(); !kept)
            log_.warn("could not keep a Find matches proposal",
                      {{"run", id}, {"err", kept.error()}});
        return finish(task, "failed", failure_from(*e));
      }
      // Errors that didn't come from the model land here and get a general reason with their own
      // message as detail.
      log_.warn("Find matches run failed", {{"run", id}, {"err", err.error()}});
      return finish(task, "failed",
                    Failure{.reason = std::string(ai::kReasonProvider),
                            .detail = ai::sentence("The server couldn't work through the files: " +
                                                   err.error().message())});
    }
    if (!keep())
      return finish(task, "failed",
                    Failure{.reason = std::string(ai::kReasonProvider),
                            .detail = "The server couldn't keep a proposal."});
  }
  finish(task, "done", std::nullopt);
}

void Service::finish(RunTask& task, std::string_view state, std::optional<Failure> failure) {
  // The end is written during shutdown too.
  const Context ctx = ctx_.detach();
  const int64_t id = task.run.id;
  std::optional<std::string> failure_json;
  if (failure) failure_json = json::encode(*failure);
  // Taken once, outside the retries, so a write that succeeds minutes later still records when the
  // run really ended.
  const std::string finished = stamp();
  // Both updates are repeated together. They set fixed values, so running the first one again does
  // no harm. The empty group name takes the place of the last group's words.
  auto write = [&] {
    return db::retry_busy(
        ctx, kWriteBudget,
        [&]() -> Status {
          TRY(q_.get<db::MatchChangeQueries>().set_match_run_progress(ctx, task.done, std::nullopt,
                                                                      task.tokens, task.cost, id));
          return q_.get<db::MatchChangeQueries>().finish_match_run(ctx, state, finished,
                                                                   failure_json, id);
        },
        clock_);
  };
  auto st = write();
  // A run left "running" would keep its library from starting another
  // until a restart: try again once a minute until the write goes in or
  // the server shuts down.
  while (!st) {
    log_.warn("finishing a Find matches run", {{"run", id}, {"err", st.error()}});
    // Sleeps on ctx_, not on the detached context: shutdown must be able to break the wait.
    if (!clock_.sleep(ctx_, kFinishAgain)) break;
    st = write();
  }
  changed(task.lib.id, id);
}

// Only changes the run's row; the task notices at its next group. The view returned here can
// therefore still show the run as stopping.
Result<Run> Service::stop(const Context& ctx, int64_t run_id) {
  auto row = q_.get<db::MatchChangeQueries>().get_match_run(ctx, run_id);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(row).error());
  }
  const int64_t n = TRY(q_.get<db::MatchChangeQueries>().stop_match_run(ctx, run_id));
  // The update touched no row, so the run had already ended or was not in a state that can be
  // stopped.
  if (n == 0) return fail(conflict("The run isn't running"));
  changed(row->library_id, run_id);
  return run_by_id(ctx, run_id);
}

Status Service::stop_left(const Context& ctx) {
  // A run's task lives only in memory, so a row left active by an earlier process has nothing to
  // end it, and start_run() would keep refusing its library.
  TRY(q_.get<db::MatchChangeQueries>().stop_left_match_runs(ctx, stamp()));
  return ok();
}

// ---- views ----

Result<Run> Service::run_view(const Context& ctx, const db::MatchRun& row) {
  Run r{.id = row.id,
        .library_id = row.library_id,
        .scope = row.scope,
        .state = row.state,
        .started_at = db::parse_time(row.started_at),
        .finished_at = time_of(row.finished_at),
        .by = row.user_name,
        .key = stored_key(row.key_json),
        .files = row.files,
        .groups = row.group_count,
        .groups_done = row.groups_done,
        .tokens = row.tokens,
        .cost_usd = row.cost_usd,
        .discarded = row.discarded != 0};
  // The row may still hold a group's words after the run has ended, so they are shown only while
  // it is active.
  if (active(row.state)) r.current = row.current_group.value_or("");
  if (row.failure) {
    // A failure text that can't be decoded is left out and the rest of the run still shows. A
    // proposal body that can't be decoded fails the whole view instead.
    if (auto f = json::decode<Failure>(*row.failure)) {
      // Kept failures of older runs may hold words that are no sentence yet.
      f->detail = ai::sentence(f->detail);
      r.failure = std::move(*f);
    }
  }
  const auto rows = TRY(q_.get<db::MatchChangeQueries>().list_match_proposals(ctx, row.id));
  for (const auto& p : rows) {
    const ProposalBody body = TRY(json::decode<ProposalBody>(p.body));
    Proposal v{.id = p.id,
               .run_id = p.run_id,
               .verdict = p.verdict,
               .state = p.state,
               .kind = body.kind,
               .headline = body.headline,
               .folder = body.folder,
               .file_ids = body.file_ids,
               .files = static_cast<int64_t>(body.file_ids.size()),
               .from = body.from,
               .from_note = body.from_note,
               .to = body.to,
               .reason = body.reason,
               .checks = body.checks,
               .leaves = body.leaves,
               .remember = body.remember,
               .change_id = p.change_id.value_or(0)};
    // State comes before verdict, as in rank(), so each proposal lands in exactly one count. Files
    // are added up only for open proposals, and a verdict other than "ready" or "look" counts as
    // unsure.
    if (v.state == "applied") {
      ++r.counts.applied;
    } else if (v.state == "dismissed") {
      ++r.counts.dismissed;
    } else if (v.verdict == "ready") {
      ++r.counts.ready;
      r.counts.ready_files += v.files;
    } else if (v.verdict == "look") {
      ++r.counts.look;
      r.counts.look_files += v.files;
    } else {
      ++r.counts.unsure;
      r.counts.unsure_files += v.files;
    }
    r.proposals.push_back(std::move(v));
  }
  // Stable, so proposals of equal rank keep the order the query gave them.
  std::stable_sort(r.proposals.begin(), r.proposals.end(),
                   [](const Proposal& a, const Proposal& b) { return rank(a) < rank(b); });
  return r;
}

Result<Run> Service::run_by_id(const Context& ctx, int64_t run_id) {
  auto row = q_.get<db::MatchChangeQueries>().get_match_run(ctx, run_id);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(row).error());
  }
  return run_view(ctx, *row);
}

// An empty result means there is nothing to show: no run yet, or a newest run that was discarded.
// The library is looked up first so that an unknown id gives kErrNotFound instead of that empty
// answer.
Result<std::optional<Run>> Service::latest(const Context& ctx, int64_t library_id) {
  auto lib = q_.get<db::LibraryQueries>().get_library(ctx, library_id);
  if (!lib) {
    if (lib.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(lib).error());
  }
  auto row = q_.get<db::MatchChangeQueries>().latest_match_run(ctx, library_id);
  if (!row) {
    if (row.error().is(db::kNoRows)) return std::optional<Run>{};
    return fail(std::move(row).error());
  }
  if (row->discarded != 0) return std::optional<Run>{};
  return std::optional<Run>(TRY(run_view(ctx, *row)));
}

Result<Run> Service::dismiss(const Context& ctx, int64_t proposal_id) {
  auto p = q_.get<db::MatchChangeQueries>().get_match_proposal(ctx, proposal_id);
  if (!p) {
    if (p.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(p).error());
  }
  if (p->state == "applied")
    return fail(conflict("It was applied: undo it in the list of changes instead"));
  // Dismissing twice is harmless: a proposal that is already dismissed is not written again and
  // the run's view comes back as usual.
  if (p->state == "open")
    TRY(q_.get<db::MatchChangeQueries>().set_match_proposal_state(ctx, "dismissed", std::nullopt,
                                                                  p->id));
  auto view = run_by_id(ctx, p->run_id);
  if (view) changed(view->library_id, view->id);
  return view;
}

Result<Run> Service::discard(const Context& ctx, int64_t run_id) {
  auto row = q_.get<db::MatchChangeQueries>().get_match_run(ctx, run_id);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(row).error());
  }
  if (active(row->state)) return fail(conflict("The run is still running: stop it first"));
  // Both changes go in together, so a discarded run can't be left with open proposals by a failure
  // in between.
  TRY(tx(ctx, [&](const db::Queries& t) -> Status {
    TRY(t.dismiss_open_proposals(ctx, run_id));
    return t.discard_match_run(ctx, run_id);
  }));
  changed(row->library_id, run_id);
  // run_by_id() doesn't look at the discarded mark, so the caller still gets the run back, while
  // latest() no longer returns it.
  return run_by_id(ctx, run_id);
}

// Sums up a group in one line: three files with episodes 1 to 3, the oldest added on 5 March, give
// "3 files, E01 to E03, added 5 March". Parts that aren't known are left out.
std::string from_note(std::span<const db::MediaFile> files) {
  std::string out = files.size() == 1 ? "1 file" : fmt::format("{} files", files.size());
  std::vector<int> eps;
  std::optional<Time> added;
  for (const auto& f : files) {
    const parser::Guess g = metadata::guess_of(f);
    eps.insert(eps.end(), g.episodes.begin(), g.episodes.end());
    const Time t = db::parse_time(f.added_at);
    // Keeps the earliest date; a zero time means no usable date and would otherwise win as the
    // oldest.
    if (!t.is_zero() && (!added || t < *added)) added = t;
  }
  if (!eps.empty()) {
    // Only the lowest and highest numbers are named, so episodes 1, 2 and 5 read "E01 to E05". The
    // check for an empty list is needed because both iterators are dereferenced.
    const auto [lo, hi] = std::minmax_element(eps.begin(), eps.end());
    out += *lo == *hi ? fmt::format(", E{:02}", *lo) : fmt::format(", E{:02} to E{:02}", *lo, *hi);
  }
  if (added) {
    // The day is taken in UTC, so the text doesn't depend on the server's time zone.
    const Time u = added->utc();
    out += fmt::format(", added {} {}", u.day(), kMonths[u.month() - 1]);
  }
  return out;
}

// ---- applying ----

namespace {

// Says whose key the run used, for the record of the change. A missing, unreadable or empty value
// counts as "server".
std::string whose_of(const std::optional<std::string>& key_json) {
  if (!key_json) return "server";
  auto k = json::decode<ai::StatusKey>(*key_json);
  if (!k || k->whose.empty()) return "server";
  return k->whose;
}

}  // namespace

// Applies one proposal. Callers hold apply_mu_ and pass a row read under it, so its state can't
// change through another apply in between. The checks come first, then the matcher's writes, then
// the marking of proposal and run; out and batches are touched only once all of that has
// succeeded.
Result<int64_t> Service::apply_one(const Context& ctx, const db::MatchProposal& row, bool anyway,
                                   const auth::User& by, Applied& out,
                                   std::vector<std::string>& batches) {
  const ProposalBody body = TRY(json::decode<ProposalBody>(row.body));
  if (row.state == "applied") return fail(conflict("It was applied already"));
  if (row.state == "dismissed") return fail(conflict("It was dismissed"));
  // Refused even with anyway set, since there is no target to match the files to. anyway only gets
  // past the "look" verdict below.
  if (row.verdict == "unsure" || !body.to)
    return fail(conflict("There's nothing to apply: match the files by hand"));
  if (row.verdict == "look" && !anyway)
    return fail(conflict("It needs a look: apply it anyway to go ahead"));
  const db::MatchRun run = TRY(q_.get<db::MatchChangeQueries>().get_match_run(ctx, row.run_id));
  std::vector<db::MediaFile> files;
  for (size_t at = 0; at < body.file_ids.size(); at += kIdSlice) {
    auto got = TRY(q_.get<db::FileItemQueries>().list_media_files_by_ids(
        ctx, std::span(body.file_ids).subspan(at, std::min(kIdSlice, body.file_ids.size() - at))));
    for (auto& f : got) files.push_back(std::move(f));
  }
  // Ids no longer in the database simply don't come back, so a shorter list means files were
  // removed.
  if (files.size() < body.file_ids.size()) return fail(conflict("Some of its files are gone"));
  for (const auto& f : files) {
    if (f.status != "present")
      return fail(conflict(std::filesystem::path(f.path).filename().string() + " is missing now"));
    // was maps each file's id, written as text, to its state when the proposal was made. A file
    // with no entry, or one that now belongs to another library, can't be compared and counts as
    // changed.
    const auto was = body.was.find(std::to_string(f.id));
    if (f.library_id != run.library_id || was == body.was.end())
      return fail(conflict("Its files changed since it was made"));
    const FileState now = TRY(current_state(ctx, q_, f.id));
    // The stored text is the status, a bar and the identity. A match changed since then makes the
    // two differ, and the proposal is refused so that it can't overwrite the newer match.
    if (was->second != now.status + "|" + now.identity())
      return fail(conflict("Its files changed since it was made"));
  }
  const db::Library lib = TRY(q_.get<db::LibraryQueries>().get_library(ctx, run.library_id));
  if (!o_.matcher) return fail(Error::internal("no matcher to apply the proposal with"));
  // One batch id covers all the matcher's writes for this proposal. They go through mctx, which
  // carries the id and who did it, so the changes can be looked up together afterwards.
  const std::string batch = new_batch();
  const Context mctx = with_batch(ctx, batch,
                                  By{.kind = "proposal",
                                     .user_id = by.id,
                                     .name = by.name,
                                     .whose = whose_of(run.key_json),
                                     .run_id = run.id});
  int64_t matched = 0;
  if (body.kind == "movie") {
    // All files of a movie proposal get the same film, which is how the parts of one film end up
    // together.
    for (const auto& f : files) {
      TRY(o_.matcher->put(mctx, lib, f, {.movie_tmdb_id = body.tmdb_id}, "matched", ""));
      ++matched;
    }
  } else if (body.kind == "season") {
    if (!body.rule) return fail(conflict("It has no line-up to apply"));
    const metadata::SeasonApply line{.rule = {.from_season = body.rule->from_season,
                                              .from_episode = body.rule->from_episode,
                                              .tmdb_id = body.rule->tmdb_id,
                                              .to_season = body.rule->to_season,
                                              .to_episode = body.rule->to_episode},
                                     .files = files};
    auto [res, st] = o_.matcher->apply_seasons(mctx, std::span(&line, 1), body.remember, lib);
    TRY(st);
    matched = res.matched;
  } else if (body.kind == "show") {
    auto [res, st] = o_.matcher->apply_group(mctx, files, body.tmdb_id, body.remember, lib);
    TRY(st);
    matched = res.matched;
  } else {
    // Other kinds list a season and episode numbers for each file. One file may hold several
    // episodes: season 1 with 3 and 4 gives it two targets.
    for (const auto& p : body.placed) {
      auto f = std::find_if(files.begin(), files.end(),
                            [&](const db::MediaFile& m) { return m.id == p.file_id; });
      if (f == files.end()) continue;
      metadata::Target t{.show_tmdb_id = body.tmdb_id};
      for (int64_t n : p.episodes) t.episode_numbers.push_back({p.season, n});
      TRY(o_.matcher->put(mctx, lib, *f, t, "matched", ""));
      ++matched;
    }
  }
  const auto changes = TRY(q_.get<db::MatchChangeQueries>().list_batch_match_changes(ctx, batch));
  std::optional<int64_t> change_id;
  // The proposal points to the first change of its batch. It stays empty when the matcher recorded
  // no change, and run_view() then shows 0.
  if (!changes.empty()) change_id = changes.front().id;
  auto st = tx(ctx, [&](const db::Queries& t) -> Status {
    TRY(t.set_match_proposal_state(ctx, "applied", change_id, row.id));
    return t.set_match_run_applied(ctx, stamp(), by.name, run.id);
  });
  if (!st) {
    // The files stay matched and the proposal open; its freshness check
    // refuses a second try, so nothing is applied twice.
    log_.warn("marking a proposal applied", {{"proposal", row.id}, {"err", st.error()}});
    return fail(std::move(st).error());
  }
  ++out.proposals;
  out.files += matched;
  if (body.remember && !body.remember_words.empty()) out.remembered.push_back(body.remember_words);
  batches.push_back(batch);
  return run.library_id;
}

Result<Applied> Service::applied(const Context& ctx, int64_t library_id, int64_t run_id,
                                 const std::vector<std::string>& batches, Applied out) {
  // With nothing applied there are no marks to count and no library change to announce. The
  // unmatched count and the run's view are still refreshed below.
  if (!batches.empty()) {
    boost::json::array list;
    // The ids travel as one JSON array text, so a single query serves any number of batches.
    for (const auto& b : batches) list.emplace_back(b);
    const auto marks =
        TRY(q_.get<db::MatchChangeQueries>().count_marks_in_batches(ctx, json::serialize(list)));
    out.marks_people = marks.people;
    out.marks_files = marks.files;
    if (o_.bus) o_.bus->publish(events::kLibraryChanged, json::object{{"libraryId", library_id}});
  }
  out.still_unmatched =
      TRY(q_.get<db::MatchChangeQueries>().count_library_unmatched(ctx, library_id));
  out.run = TRY(run_by_id(ctx, run_id));
  changed(library_id, run_id);
  return out;
}

Result<Applied> Service::apply(const Context& ctx, int64_t proposal_id, bool anyway,
                               const auth::User& by) {
  Applied out;
  std::vector<std::string> batches;
  int64_t library_id = 0;
  {
    // Held from reading the row to marking it applied, so a second request for the same proposal
    // waits and then finds it applied. The block ends before applied(), which needs no lock for
    // its counts and view.
    std::lock_guard lock(apply_mu_);
    auto row = q_.get<db::MatchChangeQueries>().get_match_proposal(ctx, proposal_id);
    if (!row) {
      if (row.error().is(db::kNoRows)) return fail(kErrNotFound);
      return fail(std::move(row).error());
    }
    out.run_id = row->run_id;
    library_id = TRY(apply_one(ctx, *row, anyway, by, out, batches));
  }
  return applied(ctx, library_id, out.run_id, batches, std::move(out));
}

// Applies a run's open ready proposals one by one. One that fails is listed in out.failed by its
// headline and the reason, and the rest go on.
Result<Applied> Service::apply_ready(const Context& ctx, int64_t run_id, const auth::User& by) {
  auto run = q_.get<db::MatchChangeQueries>().get_match_run(ctx, run_id);
  if (!run) {
    if (run.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(run).error());
  }
  Applied out{.run_id = run_id};
  std::vector<std::string> batches;
  const auto rows = TRY(q_.get<db::MatchChangeQueries>().list_match_proposals(ctx, run_id));
  for (const auto& listed : rows) {
    if (listed.state != "open" || listed.verdict != "ready") continue;
    // Taken anew for each proposal, so a single apply or another request can get its turn in
    // between.
    std::lock_guard lock(apply_mu_);
    // Read again under the lock: one applied meanwhile is not applied twice.
    const db::MatchProposal p =
        TRY(q_.get<db::MatchChangeQueries>().get_match_proposal(ctx, listed.id));
    if (p.state != "open") continue;
    auto got = apply_one(ctx, p, false, by, out, batches);
    if (got) continue;
    // Once the request is cancelled the remaining proposals would fail as well, so it stops here
    // and doesn't list each of them as failed.
    if (ctx.done()) return fail(std::move(got).error());
    auto body = json::decode<ProposalBody>(p.body);
    std::string line = body ? body->headline : "";
    // A conflict carries words meant for the reader, such as "Some of its files are gone". Other
    // errors go to the log and the reader gets a general line.
    if (const Conflict* c = conflict_of(got.error())) {
      line += ": " + c->words;
    } else {
      log_.warn("applying a proposal", {{"proposal", p.id}, {"err", got.error()}});
      line += ": it couldn't be applied";
    }
    out.failed.push_back(std::move(line));
  }
  return applied(ctx, run->library_id, run_id, batches, std::move(out));
}

}  // namespace vc::matching
