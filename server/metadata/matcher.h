// The matcher: turns a library's scanned video files into movies, shows,
// seasons and episodes from TMDB. One run at a time per library (requests
// during a run fold into one more), a few workers per run, progress and
// change events on the bus, and one busy-retried transaction per result.
//
//   auto m = std::make_unique<metadata::Matcher>(q, tmdb, bus, log, metadata::MatcherOptions{});
//   Worker w = Worker::start(root, [&](const Context& c) { m->run(c); });
//   m->request(lib_id, Rematch::No);
#pragma once

#include <atomic>
#include <boost/describe.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/library_queries.h"
#include "db/match_queries.h"
#include "db/media_file_queries.h"
#include "db/season_map_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "events/events.h"
#include "memo/memo.h"
#include "metadata/candidates.h"
#include "metadata/change_log.h"
#include "metadata/hand_match.h"
#include "metadata/ranking.h"
#include "parser/guess.h"
#include "tmdb/client.h"
#include "watchstate/service.h"

namespace vc::metadata {

inline constexpr std::string_view kMatchStarted = "match.started";
inline constexpr std::string_view kMatchProgress = "match.progress";
inline constexpr std::string_view kMatchFinished = "match.finished";

struct MatchStarted {
  int64_t library_id = 0;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(MatchStarted, (), (library_id, total))

struct MatchProgress {
  int64_t library_id = 0;
  int64_t done = 0;
  int64_t total = 0;
  std::string current;  // the stored path of the file finished last

  static constexpr json::FieldOption json_options[] = {{"current", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(MatchProgress, (), (library_id, done, total, current))

struct MatchFinished {
  int64_t library_id = 0;
  int64_t matched = 0;
  int64_t unmatched = 0;
  int64_t failed = 0;
  int64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(MatchFinished, (), (library_id, matched, unmatched, failed, duration_ms))

// Which files a run takes: pending ones only, or unmatched and failed too.
enum class Rematch { No, Yes };

struct MatcherOptions {
  int workers = 0;            // files matched at once per run; 0 or less: 4
  Duration startup_delay{0};  // from run() to the first pass; 0 or less: 2 s
  Duration daily{0};          // period of the pass that retries; 0 or less: 24 h
  Duration busy_wait{0};      // how long a write is retried while busy; 0 or less: 60 s
  Clock* clock = nullptr;     // absent: the system clock
  // Moves watch state off retired file-named episodes; absent: the state
  // goes with the rows.
  const watchstate::Service* watch = nullptr;
};

// The outcome of one file: its status and the error behind it.
struct FileOutcome {
  std::string status;
  std::optional<Error> err;
};

// Matching asked for while TMDB has no key, or on a server without the
// matcher; tested by identity.
inline const Sentinel kErrNoTmdbKey{ErrorKind::Unavailable, "TMDB API key not configured"};

// What the rest of the server asks of the matcher (runs, their progress and
// holds, and what a person matches by hand): the Matcher, or MatcherOff on a
// server that runs none. Each call is the Matcher's own, described there.
class MatchRequests {
 public:
  virtual ~MatchRequests() = default;
  // ok while TMDB has a key (read per call); kErrNoTmdbKey when not.
  virtual Status ready() const = 0;
  // Whether TMDB has a key now.
  virtual bool configured() const = 0;
  // Queues a run over the library, or over every library.
  virtual void request(int64_t library_id, Rematch rematch) = 0;
  virtual void request_all(Rematch rematch) = 0;
  virtual std::pair<MatchProgress, bool> progress(int64_t library_id) const = 0;
  virtual Status hold(const Context& ctx, int64_t library_id) = 0;
  virtual void release(int64_t library_id) = 0;

  virtual Result<std::vector<Candidate>> search(const Context& ctx, std::string_view library_type,
                                                std::string_view query,
                                                std::optional<int> year) = 0;
  virtual Status apply(const Context& ctx, int64_t tmdb_id, std::optional<int> season,
                       std::vector<int> episodes, const db::Library& lib,
                       const db::MediaFile& file) = 0;
  virtual Result<LineUp> line_up(const Context& ctx, std::span<const db::MediaFile> files,
                                 int64_t tmdb_id, const db::Library& lib) = 0;
  virtual std::pair<GroupResult, Status> apply_group(const Context& ctx,
                                                     std::span<const db::MediaFile> files,
                                                     int64_t tmdb_id, bool remember,
                                                     const db::Library& lib) = 0;
  virtual Result<RematchPlan> preview_show_rematch(const Context& ctx, int64_t tmdb_id,
                                                   const db::Show& show) = 0;
  virtual std::pair<RematchResult, Status> rematch_show(const Context& ctx, int64_t tmdb_id,
                                                        bool remember, const db::Library& lib,
                                                        const db::Show& show) = 0;
  virtual Result<RematchPlan> preview_movie_rematch(const Context& ctx, const db::Movie& movie) = 0;
  virtual std::pair<RematchResult, Status> rematch_movie(const Context& ctx, int64_t tmdb_id,
                                                         bool remember, const db::Library& lib,
                                                         const db::Movie& movie) = 0;
  virtual Result<std::vector<SeasonLineUp>> suggest_seasons(const Context& ctx,
                                                            std::span<const db::MediaFile> files,
                                                            int64_t tmdb_id,
                                                            const db::Library& lib) = 0;
  virtual Result<SeasonPreview> preview_season(const Context& ctx,
                                               std::span<const db::MediaFile> files,
                                               const db::Library& lib, const SeasonRule& rule) = 0;
  virtual std::pair<GroupResult, Status> apply_seasons(const Context& ctx,
                                                       std::span<const SeasonApply> line_ups,
                                                       bool remember, const db::Library& lib) = 0;
};

// The matcher of a server that runs none: never ready and never configured,
// it runs nothing, holds nothing back, and every match asked of it by hand
// fails with kErrNoTmdbKey.
class MatcherOff final : public MatchRequests {
 public:
  Status ready() const override { return fail(Error(kErrNoTmdbKey)); }
  bool configured() const override { return false; }
  void request(int64_t, Rematch) override {}
  void request_all(Rematch) override {}
  std::pair<MatchProgress, bool> progress(int64_t) const override { return {}; }
  Status hold(const Context&, int64_t) override { return ok(); }
  void release(int64_t) override {}

  Result<std::vector<Candidate>> search(const Context&, std::string_view, std::string_view,
                                        std::optional<int>) override {
    return refused();
  }
  Status apply(const Context&, int64_t, std::optional<int>, std::vector<int>, const db::Library&,
               const db::MediaFile&) override {
    return refused();
  }
  Result<LineUp> line_up(const Context&, std::span<const db::MediaFile>, int64_t,
                         const db::Library&) override {
    return refused();
  }
  std::pair<GroupResult, Status> apply_group(const Context&, std::span<const db::MediaFile>,
                                             int64_t, bool, const db::Library&) override {
    return {GroupResult{}, refused()};
  }
  Result<RematchPlan> preview_show_rematch(const Context&, int64_t, const db::Show&) override {
    return refused();
  }
  std::pair<RematchResult, Status> rematch_show(const Context&, int64_t, bool, const db::Library&,
                                                const db::Show&) override {
    return {RematchResult{}, refused()};
  }
  Result<RematchPlan> preview_movie_rematch(const Context&, const db::Movie&) override {
    return refused();
  }
  std::pair<RematchResult, Status> rematch_movie(const Context&, int64_t, bool, const db::Library&,
                                                 const db::Movie&) override {
    return {RematchResult{}, refused()};
  }
  Result<std::vector<SeasonLineUp>> suggest_seasons(const Context&, std::span<const db::MediaFile>,
                                                    int64_t, const db::Library&) override {
    return refused();
  }
  Result<SeasonPreview> preview_season(const Context&, std::span<const db::MediaFile>,
                                       const db::Library&, const SeasonRule&) override {
    return refused();
  }
  std::pair<GroupResult, Status> apply_seasons(const Context&, std::span<const SeasonApply>, bool,
                                               const db::Library&) override {
    return {GroupResult{}, refused()};
  }

 private:
  static std::unexpected<Error> refused() { return fail(kErrNoTmdbKey); }
};

class Matcher final : public MatchRequests {
 public:
  using Statements = db::Statements<db::QueryCore, db::LibraryQueries, db::MatchQueries,
                                    db::MediaFileQueries, db::SeasonMapQueries, db::TitleQueries>;
  // tmdb may be null: TMDB is then not configured.
  Matcher(Statements q, const tmdb::Client* tmdb, events::Bus& bus, log::Logger log,
          MatcherOptions opts = {});
  // Stops and joins every run task still going.
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The service loop: start-up pass, daily pass, matches after scans.
  // Returns when ctx ends, after every run task has ended.
  void run(const Context& ctx);

  void request_all(Rematch rematch) override;
  void request(int64_t library_id, Rematch rematch) override {
    request(library_id, rematch, false);
  }
  // announce: the run ends with "library.changed" even when nothing changed.
  void request(int64_t library_id, Rematch rematch, bool announce);
  // The library's last progress, and whether a run of it is under way.
  std::pair<MatchProgress, bool> progress(int64_t library_id) const override;
  // Whether TMDB has a key now.
  bool configured() const override;
  Status ready() const override;
  // Holds a library while its folders change: a running pass over it is
  // stopped and awaited, and none starts until the last hold is released;
  // requests made meanwhile run after that. Fails with ctx's error (and
  // holds nothing) when ctx ends first.
  Status hold(const Context& ctx, int64_t library_id) override;
  void release(int64_t library_id) override;

  void set_hints(Hints hints);
  void set_changes(std::shared_ptr<ChangeLog> changes);

  // One file, with lib's path set to the file's root folder.
  FileOutcome match_file(const Context& ctx, const db::Library& lib, const db::MediaFile& file);
  // One run over one library.
  Result<MatchFinished> match_library(const Context& ctx, Rematch rematch, bool announce,
                                      const db::Library& lib);
  // Looks up the ratings of the library's titles that have none; titles written.
  int64_t fill_content_ratings(const Context& ctx, const db::Library& lib);

  // The show record, cached and shared by concurrent callers.
  Result<std::shared_ptr<const tmdb::TVShow>> get_tv(const Context& ctx, int64_t id);
  // The TMDB id remembered for the file's title folder.
  std::optional<int64_t> folder_override(const Context& ctx, const db::Library& lib,
                                         const db::MediaFile& file);
  // The TMDB show another file of the same title folder is matched to.
  std::optional<int64_t> folder_show(const Context& ctx, const db::Library& lib,
                                     const db::MediaFile& file);

  // Whether an automatic result still goes in when a person locked the
  // file after the run read it.
  enum class Write { Always, UnlessLockedSince };
  // Writes one file's result in one busy-retried transaction; afterwards
  // retires the file-named episodes the file left.
  Status record(const Context& ctx, int64_t file_id, std::string_view status,
                std::optional<int64_t> movie_id, std::optional<std::string> error, bool locked,
                std::vector<int64_t> episode_ids, const std::vector<Candidate>& candidates,
                Write when = Write::Always);

  // Stores a TMDB movie with its people, tags and trailers; the row id.
  Result<int64_t> store_movie(const Context& ctx, int64_t tmdb_id, const db::Library& lib);
  // The episode rows of a show's season numbers, storing what is missing.
  Result<std::vector<int64_t>> link_episodes(const Context& ctx, int64_t show_tmdb_id,
                                             int64_t season, const std::vector<int>& numbers,
                                             const db::Library& lib);

  // ---- hand matching ----
  // Scored candidates for a query of a library type, best first; a query
  // that is an outside reference looks up that title and searches no name.
  Result<std::vector<Candidate>> search(const Context& ctx, std::string_view library_type,
                                        std::string_view query, std::optional<int> year) override;
  // Stores a person's choice for one file, locked: a movie, or a show's
  // episodes by the given numbers or by what the name says. A linking error
  // stores nothing for the file.
  Status apply(const Context& ctx, int64_t tmdb_id, std::optional<int> season,
               std::vector<int> episodes, const db::Library& lib,
               const db::MediaFile& file) override;
  // Sets one file's match to target, locked; an empty target records the
  // status ("matched" and "pending" as "unmatched") with reason.
  Status put(const Context& ctx, const db::Library& lib, const db::MediaFile& file,
             const Target& target, std::string_view status, std::string_view reason);
  // How files of lib would land on a TMDB title; writes nothing.
  Result<LineUp> line_up(const Context& ctx, std::span<const db::MediaFile> files, int64_t tmdb_id,
                         const db::Library& lib) override;
  // Matches files of lib to a TMDB title, the files' writes in one
  // transaction; remember keeps the title for their shared folder. The files
  // before an error are written all the same, and their counts stand beside it.
  std::pair<GroupResult, Status> apply_group(const Context& ctx,
                                             std::span<const db::MediaFile> files, int64_t tmdb_id,
                                             bool remember, const db::Library& lib) override;
  // A show's record with all its seasons (four fetched at once); no answer
  // when a fetch fails other than by TMDB not having the season.
  Result<ShowSeasons> show_episodes(const Context& ctx, int64_t tmdb_id);
  // The TMDB movie, asked anew each time.
  Result<tmdb::Movie> movie(const Context& ctx, int64_t tmdb_id);
  // The installed hints' answer for a file: (TMDB id, TVDB id), (0, 0) when none.
  std::pair<int64_t, int64_t> hint(const db::Library& lib, const std::string& p) const;
  // The remembered season line-up that covers the file.
  std::optional<SeasonRule> folder_line_up(const Context& ctx, const db::Library& lib,
                                           const db::MediaFile& file);

  // ---- repairs ----
  // How a show's files would land on another TMDB show; writes nothing.
  Result<RematchPlan> preview_show_rematch(const Context& ctx, int64_t tmdb_id,
                                           const db::Show& show) override;
  // Moves every file of a show to another TMDB show, then its people's watch
  // state, then removes the old show. A show whose files moved already but
  // whose watch state stayed (an earlier run that failed) finishes the move.
  std::pair<RematchResult, Status> rematch_show(const Context& ctx, int64_t tmdb_id, bool remember,
                                                const db::Library& lib,
                                                const db::Show& show) override;
  // A movie's files and the people with state on it; the new movie plays no part.
  Result<RematchPlan> preview_movie_rematch(const Context& ctx, const db::Movie& movie) override;
  std::pair<RematchResult, Status> rematch_movie(const Context& ctx, int64_t tmdb_id, bool remember,
                                                 const db::Library& lib,
                                                 const db::Movie& movie) override;
  // The seasons of a group tied to a TMDB show that do not line up with it,
  // each with a rule proposed from TMDB's evidence; writes nothing.
  Result<std::vector<SeasonLineUp>> suggest_seasons(const Context& ctx,
                                                    std::span<const db::MediaFile> files,
                                                    int64_t tmdb_id,
                                                    const db::Library& lib) override;
  // Where a rule would put each file; writes nothing.
  Result<SeasonPreview> preview_season(const Context& ctx, std::span<const db::MediaFile> files,
                                       const db::Library& lib, const SeasonRule& rule) override;
  // Links each line-up's covered files by its rule, locked; remember stores
  // each rule for its files' shared folder. The counts stand beside an error.
  std::pair<GroupResult, Status> apply_seasons(const Context& ctx,
                                               std::span<const SeasonApply> line_ups, bool remember,
                                               const db::Library& lib) override;

  // The library's root folders, never none.
  std::vector<std::string> roots(const Context& ctx, const db::Library& lib);
  struct Rooted {
    std::vector<std::string> roots;
    db::Library lib;  // its path the root of the first file
  };
  // The first file alone decides the root of the whole group.
  Rooted rooted(const Context& ctx, std::span<const db::MediaFile> files, const db::Library& lib);

  // The rule of the file's show folder that covers its season and lowest
  // episode (lib's path the file's root); dated, specials and year seasons
  // are never covered.
  std::optional<SeasonRule> season_rule(const Context& ctx, const db::Library& lib,
                                        const db::MediaFile& file, const parser::Guess& guess);
  // The episode rows a rule places the file's numbers on.
  Result<std::vector<int64_t>> link_by_rule(const Context& ctx, const SeasonRule& rule,
                                            const db::Library& lib, const parser::Guess& guess);
  // One TMDB season with its episodes, cached 10 minutes; not found means
  // TMDB has no such season.
  Result<std::shared_ptr<const tmdb::Season>> season_list(const Context& ctx, int64_t tmdb_id,
                                                          int64_t season);
  // At most six of the show's alternative episode orders, each part's
  // episodes by their order; cached 10 minutes, an empty list too.
  Result<std::shared_ptr<const std::vector<tmdb::EpisodeGroup>>> episode_orders(const Context& ctx,
                                                                                int64_t tmdb_id);
  // The episode rows a parsed name names in a known show: by air date, by
  // a year season, or by season and numbers.
  Result<std::vector<int64_t>> link_guess(const Context& ctx, int64_t show_tmdb_id,
                                          const parser::Guess& guess, const db::Library& lib);
  // Episodes named after the file, for a lookup that found TMDB lacking the
  // season or episodes; none when the name does not qualify.
  Result<std::vector<int64_t>> file_named(const Context& ctx, int64_t show_tmdb_id,
                                          const Error& lookup, const db::Library& lib,
                                          const db::MediaFile& file, const parser::Guess& guess);
  // Removes the file-named episodes of before that no file keeps, moving
  // their watch state to the episode at the same place in after.
  Status retire_file_named(const Context& ctx, std::span<const int64_t> before,
                           std::span<const int64_t> after);

 private:
  struct LibraryState : PassHolds {
    bool pending = false;
    bool rematch = false;
    bool announce = false;
    MatchProgress progress;
  };
  void start_locked(int64_t library_id);
  std::condition_variable idle_cv_;
  class ShowLocks;
  struct MovieMatch {
    std::optional<int64_t> movie_id;
    std::vector<Candidate> candidates;
  };
  struct EpisodeMatch {
    std::vector<int64_t> episode_ids;
    std::vector<Candidate> candidates;
    std::optional<Error> err;  // a no-match reason beside file-named episodes
  };

  Context context() const;
  void run_loop(int64_t library_id);
  void set_progress(int64_t library_id, int64_t done, int64_t total, std::string current);
  void publish_changed(int64_t library_id);
  void join_tasks();
  Hints hints() const;
  std::shared_ptr<ChangeLog> changes() const;
  // Tells the change log what the decision of ctx remembered for a folder.
  Status remembered(const Context& ctx, const Remembered& what) const;

  Status write(const Context& ctx, const std::function<Status(const db::Queries&)>& work);
  FileOutcome left_busy(const Context& ctx, const Error& busy, const db::MediaFile& file);
  Status record_arrivals(const Context& ctx, const db::Queries& tx, int64_t file_id,
                         const std::vector<int64_t>& episode_ids);
  // One file's result as its write stores it, with what was read beforehand.
  struct FileWrite {
    int64_t file_id = 0;
    db::MediaFileMatch m;
    std::vector<int64_t> episode_ids;
    std::vector<int64_t> file_named;  // the file's file-named episodes before the write
    FileMatch after() const;
  };
  Result<FileWrite> file_write(const Context& ctx, int64_t file_id, std::string_view status,
                               std::optional<int64_t> movie_id, std::optional<std::string> error,
                               bool locked, std::vector<int64_t> episode_ids,
                               const std::vector<Candidate>& candidates);
  // record's write of one file once its result is read.
  Status record_write(const Context& ctx, const FileWrite& w, Write when);
  // The write's statements for one file, inside tx.
  Status write_file(const Context& ctx, const db::Queries& tx, const FileWrite& w);
  // After the write committed: the file-named episodes the file left go.
  void retire_left(const Context& ctx, const FileWrite& w);
  // The episodes a person's choice for a file of a show lands on: the given
  // numbers, else what the name says.
  Result<std::vector<int64_t>> chosen_episodes(const Context& ctx, int64_t tmdb_id,
                                               std::optional<int> season, std::vector<int> episodes,
                                               const db::Library& lib, const db::MediaFile& file);
  // Writes a group's results in one busy-retried transaction, in order; the
  // change log reads the files' states and records their changes once for
  // the group.
  Status record_group(const Context& ctx, const std::vector<FileWrite>& writes);

  Result<MovieMatch> match_movie(const Context& ctx, std::optional<int64_t> tmdb_id,
                                 const db::Library& lib, const parser::Guess& guess,
                                 std::vector<Candidate>& candidates);
  Result<EpisodeMatch> match_episode(const Context& ctx, std::optional<int64_t> tmdb_id,
                                     const db::Library& lib, const db::MediaFile& file,
                                     const parser::Guess& guess,
                                     const std::optional<SeasonRule>& rule,
                                     std::vector<Candidate>& candidates);
  struct ShowFile {
    int64_t file_id = 0;
    std::map<int64_t, std::vector<int>> seasons;  // season number to episode numbers
  };
  Result<std::vector<ShowFile>> show_files(const Context& ctx, int64_t show_id);
  std::optional<int64_t> episode_by_number(const Context& ctx, int64_t show_id, int64_t season,
                                           int64_t number);
  friend class Suggester;  // the season line-up sources search TMDB's titles
  Result<db::Show> ensure_show(const Context& ctx, int64_t tmdb_id, const db::Library& lib);
  Result<int64_t> season_for_year(const Context& ctx, int64_t tmdb_id, int year,
                                  const db::Library& lib);
  Result<std::vector<int64_t>> link_by_date(const Context& ctx, int64_t tmdb_id,
                                            const db::Library& lib, const parser::Guess& guess);
  Result<std::vector<db::Episode>> episodes_on(const Context& ctx, int64_t tmdb_id,
                                               const std::string& date, bool refetch,
                                               const db::Show& show);
  Result<std::vector<db::Episode>> without_specials(const Context& ctx,
                                                    std::vector<db::Episode> rows,
                                                    const db::Show& show);
  struct Linked {
    std::vector<int64_t> episode_ids;
    std::optional<Error> err;  // a no-match error may come with ids
  };
  Result<Linked> link_or_name(const Context& ctx, int64_t tmdb_id, const db::Library& lib,
                              const db::MediaFile& file, const parser::Guess& guess);
  Result<std::vector<int64_t>> link_file_named(const Context& ctx, int64_t tmdb_id,
                                               const std::map<int64_t, std::vector<int>>& seasons,
                                               std::string_view file_path, const db::Library& lib);
  Result<std::vector<Candidate>> search_one(const Context& ctx, std::string_view kind,
                                            std::string_view title, std::optional<int> year,
                                            std::string_view country);
  Result<db::Show> store_show(const Context& ctx, int64_t tmdb_id, const db::Library& lib);
  Result<db::Season> store_season(const Context& ctx, int64_t number, const db::Show& show);
  Result<db::Season> write_season(const Context& ctx, const db::Queries& tx,
                                  const tmdb::Season& season, const db::Show& show);
  bool refetch_season(int64_t show_tmdb_id, int64_t number);
  int64_t link_trailers(const Context& ctx, const db::Library& lib);
  bool sweep_file_named(const Context& ctx, const db::Library& lib);

  Statements q_;
  const tmdb::Client* tmdb_;
  events::Bus& bus_;
  log::Logger log_;
  MatcherOptions opts_;
  Clock& clock_;

  mutable std::mutex mu_;
  Context ctx_;                               // guarded by mu_
  std::map<int64_t, LibraryState> states_;    // guarded by mu_
  TaskSet tasks_;                             // the libraries' match loops
  CancelSource stop_{Context::background()};  // ends runs started before run()

  std::unique_ptr<ShowLocks> shows_;
  memo::Map<int64_t, std::shared_ptr<const tmdb::TVShow>> tvs_;
  memo::Map<std::string, memo::Nothing> refetched_;
  memo::Map<std::string, std::shared_ptr<const tmdb::Season>> season_lists_;
  memo::Map<int64_t, std::shared_ptr<const std::vector<tmdb::EpisodeGroup>>> orders_;
  memo::Group flight_;  // after the maps its loads fill
  std::unique_ptr<CandidateSearch> search_;

  mutable std::mutex hooks_mu_;
  Hints hints_;                         // guarded by hooks_mu_
  std::shared_ptr<ChangeLog> changes_;  // guarded by hooks_mu_
};

}  // namespace vc::metadata
