// Find matches: the admin tool that finds and fixes wrong or missing
// matches. Service holds what the tool needs, runs its background work on
// the server's root context, journals every match change as the matcher's
// change log, lists and undoes the changes, runs the server's own checks of
// matched files, and gathers the evidence a match is judged on.
//
//   auto svc = matching::Service::New(root, {.pool = &pool, .queries = &q, .matcher = &m, ...});
//   matcher.set_changes(svc);
//   ...
//   svc->wait();  // at shutdown, after root ended
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ai/gateway.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/file_item_queries.h"
#include "db/library_queries.h"
#include "db/match_change_queries.h"
#include "db/media_file_queries.h"
#include "db/pool.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "events/events.h"
#include "matching/targets.h"
#include "metadata/candidates.h"
#include "metadata/change_log.h"
#include "settings/store.h"
#include "tmdb/records.h"
#include "watchstate/service.h"

namespace vc::metadata {
class Matcher;
}

namespace vc::matching {

// A refusal a person reads; its message is the words exactly.
struct Conflict final : ErrorDetail {
  std::string words;
};
Error conflict(std::string words);
// The words of err's Conflict, or nullptr.
const Conflict* conflict_of(const Error& err);

// The library, run, change, proposal or file named does not exist.
inline const Sentinel kErrNotFound{ErrorKind::NotFound, "not found"};

// Why a call to the AI model failed, as people may see it.
using Failure = ai::Failure;

// A Failure for an AI call that failed now; the error unchanged when it is
// no AI error or the feature cannot be used at all.
std::variant<Failure, Error> failure_of(const Error& err);
Failure failure_from(const ai::Error& e);
std::string failure_words(const Failure& f);

// Who makes a change.
struct By {
  std::string kind;  // "hand", "proposal", "scan", "rule" or "undo"
  int64_t user_id = 0;
  std::string name;
  std::string whose;
  int64_t run_id = 0;
  int64_t undoes = 0;
};

// The context of one decision made by a given author: every file the
// matcher writes under it joins the changes of that batch.
Context with_batch(const Context& ctx, std::string batch, std::optional<By> by = std::nullopt);
// 24 lower-case hexadecimal characters from the secure random source.
std::string new_batch();

// One change as the pages show it.
struct Change {
  int64_t id = 0;
  int64_t library_id = 0;
  Time at;
  By by;
  int64_t run_id = 0;
  std::string subject;
  int64_t files = 0;
  std::vector<int64_t> file_ids;  // the first 100, by path
  Target before;
  Target after;
  int64_t marks_moved = 0;
  std::optional<Time> undone_at;
  std::string undone_by;
  bool can_undo = false;
  std::string undo_blocked;
};

// A Find matches run among the listed changes.
struct RunSummary {
  int64_t id = 0;
  Time applied_at;
  std::string by;
  std::string whose;
  int64_t proposals = 0;
  int64_t files = 0;
  int64_t marks_files = 0;
  std::optional<Time> undone_at;
  bool can_undo = false;
};

struct ChangePage {
  std::vector<Change> changes;
  std::vector<RunSummary> runs;
  int64_t next = 0;  // 0 on the last page
  int64_t total = 0;
};

struct UndoResult {
  std::vector<Change> changes;
  int64_t files = 0;
  int64_t marks = 0;
  std::vector<Change> skipped;
};

// One check a file fails.
struct CheckFailure {
  std::string check;  // "title", "date" or "length"
  std::string words;
};
BOOST_DESCRIBE_STRUCT(CheckFailure, (), (check, words))

struct CheckFile {
  int64_t file_id = 0;
  std::string relative_path;
  Target matched;
  std::vector<CheckFailure> failures;
  int64_t duration_ms = 0;
  std::optional<Time> file_date;
};

struct CheckPage {
  std::vector<CheckFile> files;
  int64_t total = 0;
  std::optional<Time> checked_at;
  bool running = false;
};

// What the server read from a file's name.
struct Parsed {
  std::string title;
  int64_t year = 0;
  std::optional<int64_t> season;
  std::vector<int64_t> episodes;
  std::string episode_title;
  std::string air_date;
};

struct EvidenceFile {
  int64_t id = 0;
  std::string relative_path;
  std::string name;
  std::optional<Time> file_date;
  Time added_at;
  int64_t duration_ms = 0;
  int64_t size = 0;
  Parsed parsed;
  std::string match_status;
  bool locked = false;
  std::optional<Target> matched;
};

struct Neighbour {
  std::string folder;  // below the library folder, "/" between, "/" at the end
  int64_t files = 0;
  Target matched;
};

struct Suggestion {
  std::string source;  // "remembered", "integration", "name", "search" or "lineup"
  std::string words;
  Target target;
};

struct Evidence {
  std::vector<EvidenceFile> files;
  std::vector<Neighbour> neighbours;
  std::vector<Suggestion> suggestions;
  std::vector<metadata::Candidate> candidates;
};

struct ShowEpisode {
  int64_t number = 0;
  std::string title;
  std::string air_date;
  int64_t runtime_min = 0;
};
struct ShowSeason {
  int64_t number = 0;
  std::string name;
  std::string air_date;
  std::vector<ShowEpisode> episodes;
};
struct ShowEpisodes {
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::vector<ShowSeason> seasons;
};

// ---- runs ----

// One model conversation: at most 60 files of one folder and season.
struct Group {
  std::string folder;  // below the library folder, "/" between, "/" at the end
  std::string words;   // "Copperline, Season 3"
  std::vector<db::MediaFile> files;
};

// What a run would send and about what it would cost.
struct Estimate {
  int64_t files = 0;
  int64_t groups = 0;
  int64_t tokens_low = 0;
  int64_t tokens_high = 0;
  std::optional<double> cost_low_usd;
  std::optional<double> cost_high_usd;
  std::optional<ai::StatusKey> key;
  std::string sends;
  std::string not_sent;
  std::optional<Failure> failure;
  int64_t held = 0;
  // Open proposals of earlier runs that starting this one dismisses.
  int64_t discards = 0;
  static constexpr json::FieldOption json_options[] = {
      {"cost_low_usd", json::kOmitEmpty}, {"cost_high_usd", json::kOmitEmpty},
      {"key", json::kOmitEmpty},          {"not_sent", json::kOmitEmpty},
      {"failure", json::kOmitEmpty},      {"held", json::kOmitEmpty},
      {"discards", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Estimate, (),
                      (files, groups, tokens_low, tokens_high, cost_low_usd, cost_high_usd, key,
                       sends, not_sent, failure, held, discards))

// One of the server's own checks of a proposal.
struct ProposalCheck {
  std::string check;   // candidate, free, title, date, length or count
  std::string result;  // pass, fail or none
  int64_t passed = 0;
  int64_t of = 0;
  std::string words;
  static constexpr json::FieldOption json_options[] = {{"passed", json::kOmitEmpty},
                                                       {"of", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ProposalCheck, (), (check, result, passed, of, words))

// Files numbered from from_season x from_episode on are the TMDB show's
// to_season x to_episode on.
struct LineUp {
  int64_t from_season = 0;
  int64_t from_episode = 0;
  int64_t tmdb_id = 0;
  int64_t to_season = 0;
  int64_t to_episode = 0;
  bool operator==(const LineUp&) const = default;
};
BOOST_DESCRIBE_STRUCT(LineUp, (), (from_season, from_episode, tmdb_id, to_season, to_episode))

// Where one file goes: a TMDB season and its episode numbers.
struct Placement {
  int64_t file_id = 0;
  int64_t season = 0;
  std::vector<int64_t> episodes;
};
BOOST_DESCRIBE_STRUCT(Placement, (), (file_id, season, episodes))

// A proposal as the run stores it.
struct ProposalBody {
  std::string kind;  // episodes, season, special, show, movie; none when unsure
  std::string headline;
  std::string folder;
  std::vector<int64_t> file_ids;
  Target from;
  std::string from_note;
  std::optional<Target> to;
  std::string reason;
  std::vector<ProposalCheck> checks;
  std::string leaves;
  bool remember = false;
  std::string verdict;  // ready, look or unsure
  int64_t tmdb_id = 0;
  std::optional<LineUp> rule;
  std::vector<Placement> placed;
  std::map<std::string, std::string> was;  // file id: "status|identity" when made
  std::string remember_words;
  static constexpr json::FieldOption json_options[] = {
      {"from_note", json::kOmitEmpty}, {"to", json::kOmitEmpty},
      {"leaves", json::kOmitEmpty},    {"remember", json::kOmitEmpty},
      {"tmdb_id", json::kOmitEmpty},   {"rule", json::kOmitEmpty},
      {"placed", json::kOmitEmpty},    {"remember_words", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ProposalBody, (),
                      (kind, headline, folder, file_ids, from, from_note, to, reason, checks,
                       leaves, remember, verdict, tmdb_id, rule, placed, was, remember_words))

// One placement of the model's answer.
struct FormFile {
  int64_t file_id = 0;
  int64_t season = 0;
  std::vector<int64_t> episodes;
};
BOOST_DESCRIBE_STRUCT(FormFile, (), (file_id, season, episodes))

// The model's answer, read from its filled form.
struct Form {
  std::string evidence;
  std::string answer;  // propose, unsure or more
  int64_t tmdb_id = 0;
  std::vector<FormFile> files;
  std::string search_for;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(Form, (), (evidence, answer, tmdb_id, files, search_for, reason))

// A TMDB title offered to the model.
struct Offer {
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  std::optional<tmdb::Movie> movie;   // a movie library's
  std::vector<tmdb::Season> seasons;  // a TV library's, by season number
};

struct RunCounts {
  int64_t ready = 0;
  int64_t ready_files = 0;
  int64_t look = 0;
  int64_t look_files = 0;
  int64_t unsure = 0;
  int64_t unsure_files = 0;
  int64_t applied = 0;
  int64_t dismissed = 0;
};
BOOST_DESCRIBE_STRUCT(RunCounts, (),
                      (ready, ready_files, look, look_files, unsure, unsure_files, applied,
                       dismissed))

struct Proposal {
  int64_t id = 0;
  int64_t run_id = 0;
  std::string verdict;
  std::string state;  // open, applied or dismissed
  std::string kind;
  std::string headline;
  std::string folder;
  std::vector<int64_t> file_ids;
  int64_t files = 0;
  Target from;
  std::string from_note;
  std::optional<Target> to;
  std::string reason;
  std::vector<ProposalCheck> checks;
  std::string leaves;
  bool remember = false;
  int64_t change_id = 0;
  static constexpr json::FieldOption json_options[] = {{"from_note", json::kOmitEmpty},
                                                       {"to", json::kOmitEmpty},
                                                       {"leaves", json::kOmitEmpty},
                                                       {"remember", json::kOmitEmpty},
                                                       {"change_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Proposal, (),
                      (id, run_id, verdict, state, kind, headline, folder, file_ids, files, from,
                       from_note, to, reason, checks, leaves, remember, change_id))

struct Run {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string scope;
  std::string state;
  Time started_at;
  std::optional<Time> finished_at;
  std::string by;
  std::optional<ai::StatusKey> key;
  int64_t files = 0;
  int64_t groups = 0;
  int64_t groups_done = 0;
  std::string current;
  int64_t tokens = 0;
  std::optional<double> cost_usd;
  RunCounts counts;
  std::vector<Proposal> proposals;  // ready, look, unsure, applied, dismissed
  std::optional<Failure> failure;
  bool discarded = false;
  static constexpr json::FieldOption json_options[] = {{"finished_at", json::kOmitEmpty},
                                                       {"key", json::kOmitEmpty},
                                                       {"current", json::kOmitEmpty},
                                                       {"cost_usd", json::kOmitEmpty},
                                                       {"failure", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Run, (),
                      (id, library_id, scope, state, started_at, finished_at, by, key, files,
                       groups, groups_done, current, tokens, cost_usd, counts, proposals, failure,
                       discarded))

struct Applied {
  int64_t run_id = 0;
  int64_t proposals = 0;
  int64_t files = 0;
  int64_t marks_people = 0;
  int64_t marks_files = 0;
  std::vector<std::string> remembered;
  int64_t still_unmatched = 0;
  std::vector<std::string> failed;
  Run run;
};
BOOST_DESCRIBE_STRUCT(Applied, (),
                      (run_id, proposals, files, marks_people, marks_files, remembered,
                       still_unmatched, failed, run))

// What one group of a run is asked with and what it gives.
struct GroupJob {
  db::MatchRun run;
  db::Library library;
  Group group;
  ai::Person person;
  ProposalBody proposal;  // written by propose
  // Set by propose when the group's work failed but an answer already paid
  // for held a whole proposal: the proposal stands and is kept.
  bool kept = false;
};

inline constexpr std::string_view kScopeUnmatched = "unmatched";
inline constexpr std::string_view kScopeChecks = "checks";

// The statements the tool reads and writes outside its transactions.
using Statements = db::Statements<db::FileItemQueries, db::LibraryQueries, db::MatchChangeQueries,
                                  db::MediaFileQueries, db::TitleQueries>;
// What a file's present match is read with.
using StateReads = db::Statements<db::MatchChangeQueries, db::TitleQueries>;

struct Options {
  db::Pool* pool = nullptr;                    // the tool's own transactions
  std::optional<Statements> queries;           // every read and single write; required
  metadata::Matcher* matcher = nullptr;        // puts files back; absent: undo fails
  const watchstate::Service* watch = nullptr;  // announces moved marks; may be absent
  const settings::Store* settings = nullptr;   // check bookkeeping; may be absent
  events::Bus* bus = nullptr;                  // library.changed; may be absent
  std::shared_ptr<ai::Gateway> gateway;        // absent: ai::Off
  std::function<void(int64_t library_id, int64_t run_id)> run_changed;  // may be absent
  std::optional<log::Logger> log;  // absent: the process logger
  Clock* clock = nullptr;          // absent: the system clock
};

// Find matches as people reach it: the change log and undo, the server's
// checks, the evidence and the runs; an Off form on a server without it.
class FindMatches {
 public:
  virtual ~FindMatches() = default;
  // ok while Find matches runs; the refusal to answer when it does not.
  virtual Status usable() const = 0;

  virtual Result<ChangePage> changes(const Context& ctx, int64_t library_id, int64_t offset,
                                     int64_t limit) = 0;
  virtual Result<UndoResult> undo_change(const Context& ctx, int64_t change_id,
                                         const auth::User& person) = 0;
  virtual Result<UndoResult> undo_run(const Context& ctx, int64_t run_id,
                                      const auth::User& person) = 0;
  // Asks for a pass over the library and returns at once.
  virtual void run_checks(int64_t library_id) = 0;
  virtual Result<CheckPage> checks(const Context& ctx, int64_t library_id, int64_t offset,
                                   int64_t limit) = 0;
  // The file's library; a Conflict with it when the file isn't matched.
  virtual Result<int64_t> accept(const Context& ctx, int64_t file_id) = 0;
  virtual Result<Evidence> evidence_for(const Context& ctx, int64_t library_id,
                                        std::span<const int64_t> file_ids,
                                        std::string_view folder) = 0;
  // kErrNotFound when TMDB has no such show.
  virtual Result<ShowEpisodes> tmdb_show_episodes(const Context& ctx, int64_t tmdb_id) = 0;
  // Whether TMDB can be asked (the matcher's client has a key).
  virtual bool tmdb_ready() const = 0;
  virtual Result<Estimate> estimate_run(const Context& ctx, int64_t library_id,
                                        std::string_view scope, std::span<const int64_t> file_ids,
                                        const ai::Person& person) = 0;
  // The new run's view; the run works on in the background.
  virtual Result<Run> start_run(const Context& ctx, int64_t library_id, std::string_view scope,
                                std::span<const int64_t> file_ids, const auth::User& by,
                                const ai::Person& person) = 0;
  virtual Result<Run> stop(const Context& ctx, int64_t run_id) = 0;
  // None before the first run and when the newest was discarded.
  virtual Result<std::optional<Run>> latest(const Context& ctx, int64_t library_id) = 0;
  virtual Result<Run> dismiss(const Context& ctx, int64_t proposal_id) = 0;
  virtual Result<Run> discard(const Context& ctx, int64_t run_id) = 0;
  virtual Result<Applied> apply(const Context& ctx, int64_t proposal_id, bool anyway,
                                const auth::User& by) = 0;
  virtual Result<Applied> apply_ready(const Context& ctx, int64_t run_id, const auth::User& by) = 0;
};

class Service final : public metadata::ChangeLog, public FindMatches {
 public:
  // Starts nothing.
  static std::shared_ptr<Service> New(const Context& root, Options o);
  ~Service() override;

  // Waits for every background task; they end once the root context has.
  void wait();
  // The same within a deadline; false when a task still runs then.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

  // ---- the change log the matcher writes through ----
  Context batch(const Context& ctx) override;
  Status record(const Context& ctx, const db::Queries& tx,
                const metadata::FileChange& change) override;
  // The changes of a transaction set-wise: their states described from one
  // read, their rows stored and their checks dropped in one statement each.
  Status record_all(const Context& ctx, const db::Queries& tx,
                    std::span<const metadata::FileChange> changes) override;
  void done(const Context& ctx, int64_t file_id, bool ok) override;
  // Kept by the batch, so an undo of its changes forgets it again.
  Status remembered(const Context& ctx, const metadata::Remembered& what) override;
  // The checks of each library the files are in run once for them all.
  void done_all(const Context& ctx, std::span<const int64_t> file_ids, bool ok) override;

  Status usable() const override { return ok(); }

  // ---- changes and undo ----
  Result<ChangePage> changes(const Context& ctx, int64_t library_id, int64_t offset,
                             int64_t limit) override;
  Result<UndoResult> undo_change(const Context& ctx, int64_t change_id,
                                 const auth::User& person) override;
  Result<UndoResult> undo_run(const Context& ctx, int64_t run_id,
                              const auth::User& person) override;

  // ---- checks ----
  // Asks for a pass over the library and returns at once.
  void run_checks(int64_t library_id) override;
  bool checks_running(int64_t library_id) const;
  Result<CheckPage> checks(const Context& ctx, int64_t library_id, int64_t offset,
                           int64_t limit) override;
  // The file's library; a Conflict with it when the file isn't matched.
  Result<int64_t> accept(const Context& ctx, int64_t file_id) override;
  // One pass: whether the list of failing files changed, beside an error
  // (a failed time write after stored results keeps the flag).
  std::pair<bool, Status> check_library(const Context& ctx, int64_t library_id);

  // ---- evidence ----
  Result<Evidence> evidence_for(const Context& ctx, int64_t library_id,
                                std::span<const int64_t> file_ids,
                                std::string_view folder) override;
  Result<Evidence> evidence(const Context& ctx, std::span<const std::string> roots,
                            std::span<const db::MediaFile> files, const db::Library& lib);
  Result<Target> title_target(const Context& ctx, int64_t tmdb_id, const db::Library& lib);
  // kErrNotFound when TMDB has no such show.
  Result<ShowEpisodes> tmdb_show_episodes(const Context& ctx, int64_t tmdb_id) override;
  // Whether TMDB can be asked (the matcher's client has a key).
  bool tmdb_ready() const override;

  // ---- runs ----
  Result<Estimate> estimate_run(const Context& ctx, int64_t library_id, std::string_view scope,
                                std::span<const int64_t> file_ids,
                                const ai::Person& person) override;
  // The new run's view; the run works on in the background.
  Result<Run> start_run(const Context& ctx, int64_t library_id, std::string_view scope,
                        std::span<const int64_t> file_ids, const auth::User& by,
                        const ai::Person& person) override;
  Result<Run> stop(const Context& ctx, int64_t run_id) override;
  // At start-up: the runs a previous process left running are stopped.
  Status stop_left(const Context& ctx);
  // None before the first run and when the newest was discarded.
  Result<std::optional<Run>> latest(const Context& ctx, int64_t library_id) override;
  Result<Run> run_by_id(const Context& ctx, int64_t run_id);
  Result<Run> dismiss(const Context& ctx, int64_t proposal_id) override;
  Result<Run> discard(const Context& ctx, int64_t run_id) override;
  Result<Applied> apply(const Context& ctx, int64_t proposal_id, bool anyway,
                        const auth::User& by) override;
  Result<Applied> apply_ready(const Context& ctx, int64_t run_id, const auth::User& by) override;

  // The scope's files in path order.
  Result<std::vector<db::MediaFile>> scope_files(const Context& ctx, const db::Library& lib,
                                                 std::string_view scope,
                                                 std::span<const int64_t> file_ids);
  // One group's proposal, written into job.proposal: every reply received,
  // beside an error when the group has none.
  std::pair<std::vector<ai::Reply>, Status> propose(const Context& ctx,
                                                    std::span<const std::string> roots,
                                                    std::string_view scope, GroupJob& job);
  // At most 5 titles: the suggestions' then candidates 1 to 3.
  Result<std::vector<Offer>> offers(const Context& ctx, const db::Library& lib, const Evidence& ev);
  // kErrNotFound when TMDB does not know the id.
  Result<Offer> offer(const Context& ctx, int64_t tmdb_id, const db::Library& lib);
  // Holds the model's answer against the offers and TMDB's lists and
  // finishes job.proposal; never fails.
  void check(const Context& ctx, std::span<const std::string> roots, std::span<const Offer> offers,
             GroupJob& job, const Form& form);

  // The current time as database time text.
  std::string stamp() const;
  const log::Logger& logger() const { return log_; }

 private:
  Service(const Context& root, Options o);

  struct PendingKey {
    std::string batch;
    int64_t file = 0;
    auto operator<=>(const PendingKey&) const = default;
  };
  struct PendingMarks {
    int64_t library = 0;
    std::vector<watchstate::Followed> followed;
  };

  void go_background(std::function<void(const Context&)> fn);
  struct RunTask;
  void work(const Context& ctx, RunTask& task);
  void finish(RunTask& task, std::string_view state, std::optional<Failure> failure);
  void changed(int64_t library_id, int64_t run_id);
  Result<Run> run_view(const Context& ctx, const db::MatchRun& row);
  Result<int64_t> apply_one(const Context& ctx, const db::MatchProposal& row, bool anyway,
                            const auth::User& by, Applied& out, std::vector<std::string>& batches);
  Result<Applied> applied(const Context& ctx, int64_t library_id, int64_t run_id,
                          const std::vector<std::string>& batches, Applied out);
  void check_movie(const Context& ctx, const Offer& offer, GroupJob& job);
  std::set<std::pair<int64_t, int64_t>> taken_by(const Context& ctx, int64_t tmdb_id,
                                                 const GroupJob& job);
  Status tx(const Context& ctx, const std::function<Status(const db::Queries&)>& fn) const;
  void forget(const std::string& batch, int64_t file_id);
  void check_task(int64_t library_id);
  Status store_checks(const Context& ctx, int64_t library_id, bool& changed);

  struct FileRow;
  class Taken;
  Result<std::vector<Change>> build(const Context& ctx, std::span<const db::MatchChange> rows);
  Result<std::map<int64_t, std::vector<FileRow>>> change_files(const Context& ctx,
                                                               std::span<const int64_t> ids);
  Result<std::optional<RunSummary>> run_summary(const Context& ctx, int64_t run_id);
  Result<std::pair<int64_t, std::string>> undo_one(const Context& ctx,
                                                   const db::MatchChange& change,
                                                   const auth::User& person);
  Result<int64_t> batch_marks(const Context& ctx, const std::string& batch);
  Result<std::map<int64_t, std::vector<CheckFailure>>> check_episodes(const Context& ctx,
                                                                      int64_t library_id);
  Result<std::map<int64_t, std::vector<CheckFailure>>> check_movies(const Context& ctx,
                                                                    int64_t library_id);
  Result<std::vector<Neighbour>> neighbours(const Context& ctx, std::span<const std::string> roots,
                                            std::span<const db::MediaFile> files,
                                            const db::Library& lib);
  Result<std::vector<Suggestion>> suggestions(const Context& ctx,
                                              std::span<const db::MediaFile> files,
                                              const db::Library& lib,
                                              const std::vector<metadata::Candidate>& candidates);

  Options o_;
  Statements q_;
  log::Logger log_;
  Clock& clock_;
  Context ctx_;
  TaskSet wg_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_: background tasks not yet ended

  std::mutex mu_;
  std::map<PendingKey, PendingMarks> pending_;  // guarded by mu_

  mutable std::mutex checks_mu_;
  std::set<int64_t> running_;  // guarded by checks_mu_
  std::set<int64_t> again_;    // guarded by checks_mu_

  // Makes the look for a running run, the discards and the insert one step.
  std::mutex runs_mu_;
  // One proposal applied at a time, its row read under the lock: a second
  // apply of a proposal finds it applied.
  std::mutex apply_mu_;
};

// ---- the checks' words and shared functions ----
// The file's own date when it reads and is from 1990 on.
std::optional<Time> file_date(std::string_view text);
// Empty when the test passes.
std::string date_failure(std::string_view file_text, std::string_view date, std::string_view past,
                         std::string_view future, Time now);
std::string days_words(int64_t days);
// Empty when the test passes.
std::string length_failure(int64_t file_ms, int64_t runtime_min);
std::string duration_words(int64_t ms);
// The file's present match as a state, read in q (a transaction or the pool).
Result<FileState> current_state(const Context& ctx, StateReads q, int64_t file_id);
Result<FileState> describe(const Context& ctx, const db::MatchChangeQueries& q,
                           const metadata::FileMatch& m);
// The same for many matches, their titles read once for all.
Result<std::vector<FileState>> describe_all(const Context& ctx, const db::MatchChangeQueries& q,
                                            std::span<const metadata::FileMatch* const> matches);
// The path below the root it lies in, with the stored separators.
std::string relative_path(std::span<const std::string> roots, std::string_view path);

// ---- runs' pure parts ----
// The files cut into groups: by folder and season (in a movie library by
// folder, title and year) in first-seen order, 60 at most.
std::vector<Group> group_files(std::span<const std::string> roots,
                               std::span<const db::MediaFile> files, std::string_view library_type);
// Control characters to spaces, white space runs to one, trimmed; longer
// than n code points: the first n-1, trimmed, and "…".
std::string clip(std::string_view text, size_t n);
// "8 files, E01 to E08, added 14 November".
std::string from_note(std::span<const db::MediaFile> files);
// The model's input for a group as compact JSON.
Result<std::string> proposal_input(std::span<const std::string> roots,
                                   std::span<const Offer> offers, const db::Library& lib,
                                   const Group& group, const Evidence& ev);
// The instructions of an ask; the last ask's carry one sentence more.
std::string proposal_instructions(bool last);
// The JSON Schema of the answer form.
std::string answer_schema();
// Tokens and cost of an estimate for the groups of a library of the type:
// each group's share grows with its files (and, in a TV library, with the
// episode lists its files call for).
void estimate_tokens(Estimate& e, std::span<const Group> groups, std::string_view library_type,
                     const std::optional<ai::Price>& price);

// ---- the record's helpers ----
// The moves of watched marks a state change makes, in an order they can
// be made in: (item type, moves).
std::pair<std::string, std::vector<watchstate::ItemMove>> mark_moves(const FileState& before,
                                                                     const FileState& after);
std::vector<watchstate::ItemMove> chain_order(std::vector<watchstate::ItemMove> moves);
// What changed, in words: a file's name, or the folder its files share.
std::string subject(std::span<const std::string> paths);

}  // namespace vc::matching
