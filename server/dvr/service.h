// The recorder's service: the one object through which the server
// schedules live television recordings. It keeps the recordings and rules
// (records.h), the household's settings, shares the tuners out (planner.h),
// follows the guide when listings change, and announces every change.
//
// Lock rules. mu_ serialises every change of recordings, rules and
// settings and every re-plan. It is taken before live TV's lock, never
// after: live TV calls its listeners under its own lock, so the listener
// here only raises replan_ and signals, and never takes mu_.
#pragma once

#include <atomic>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <condition_variable>
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "base/zone.h"
#include "db/file_item_queries.h"
#include "db/library_queries.h"
#include "db/live_tv_guide_queries.h"
#include "db/live_tv_queries.h"
#include "db/media_file_queries.h"
#include "db/recording_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/watch_state_queries.h"
#include "dvr/planner.h"
#include "dvr/recording_files.h"
#include "dvr/records.h"
#include "events/events.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "settings/store.h"
#include "watchstate/service.h"

namespace vc::dvr {

using Owner = livetv::Owner;
using SpaceFn = std::function<Result<uint64_t>(const std::string& folder)>;
// Asks the scanner to look at paths of a library.
using ScanFn = std::function<void(int64_t library_id, std::vector<std::string> paths)>;

struct Options {
  Clock* clock = nullptr;  // absent: the system clock
  SpaceFn free_bytes;      // absent: bgwork::free_bytes
  SpaceFn total_bytes;     // absent: bgwork::total_bytes
  log::Logger log{nullptr};
  events::Bus* bus = nullptr;  // absent: changes are not announced
  std::string zoneinfo = std::string(kZoneinfoRoot);
  // Absent: recordings share no stream with viewers and take tuners
  // without asking anyone.
  livetv::Sessions* sessions = nullptr;
  ScanFn scan;  // absent: finished files wait for the scheduled scans
  // Absent: viewers' places stay with the recordings and are never carried
  // into the titles' watch state.
  const watchstate::Service* watch = nullptr;
};

// What playback reads of a recording: the file, the recording, and a
// signal closed once the file stops growing (already closed when finished).
struct RecordingSource {
  std::string path;
  Recording recording;
  DoneSignal done;
  Context finished;  // ends with done
};

struct CreateRequest {
  std::string programme_id;
  std::string scope;             // "once" or "series"
  std::optional<bool> new_only;  // absent: true
  bool any_channel = false;
  int64_t keep = 0;
  std::optional<int64_t> pad_before;  // absent: the settings'
  std::optional<int64_t> pad_after;
};

struct ManualRequest {
  std::string channel_id;
  Time start;
  Time end;
  std::string repeat;  // "once", "daily", "weekdays" or "weekly"
  int64_t days = 0;    // not consulted: the day set follows repeat
  std::string zone;    // empty: UTC
  std::string name;
};

struct UpdateRequest {
  std::optional<int64_t> pad_before;
  std::optional<int64_t> pad_after;
  bool prefer = false;
  std::string over;  // with prefer: the clashing recording that gives way
};

struct UpdateRuleRequest {
  std::optional<bool> new_only;
  std::optional<bool> any_channel;
  std::optional<int64_t> keep;
  std::optional<int64_t> pad_before;
  std::optional<int64_t> pad_after;
  std::optional<std::string> name;
};

struct SectionCount {
  int64_t items = 0;
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(SectionCount, (), (items, bytes))

struct SectionCounts {
  SectionCount now, conflicts, upcoming, recorded, series;
};
BOOST_DESCRIBE_STRUCT(SectionCounts, (), (now, conflicts, upcoming, recorded, series))

// One page of a list section.
struct Recordings {
  std::vector<Recording> items;
  std::vector<RecordingRule> rules;
  std::string next_cursor;
  std::optional<int64_t> tuners;
  std::optional<int64_t> free_bytes;
  std::optional<int64_t> reserve_bytes;
  std::optional<int64_t> total_bytes;
  std::optional<SectionCounts> counts;
  static constexpr json::FieldOption json_options[] = {
      {"rules", json::kOmitEmpty},         {"next_cursor", json::kOmitEmpty},
      {"tuners", json::kOmitEmpty},        {"free_bytes", json::kOmitEmpty},
      {"reserve_bytes", json::kOmitEmpty}, {"total_bytes", json::kOmitEmpty},
      {"counts", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Recordings, (),
                      (items, rules, next_cursor, tuners, free_bytes, reserve_bytes, total_bytes,
                       counts))

// The household's recording of one guide listing.
struct RecordingMark {
  std::string id;
  std::string state;
  bool series = false;
  bool can_cancel = false;
  std::string reason;
  std::string rule_id;  // the rule that made it, while that rule lasts
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"rule_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(RecordingMark, (), (id, state, series, can_cancel, reason, rule_id))

// Where a recorded media file came from, as the library's file views show it.
struct Provenance {
  std::string channel;
  std::string number;
  Time started_at;  // when capture began, else the scheduled start
  std::vector<Gap> gaps;
  std::string rule_id;
  std::string ad_breaks;  // "found", "finding" or "none"
  static constexpr json::FieldOption json_options[] = {{"rule_id", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Provenance, (), (channel, number, started_at, gaps, rule_id, ad_breaks))

// Milliseconds captured so far at now: from the capture's start (else the
// scheduled start) to the earlier of now and the padded end; at least 0.
int64_t recorded_ms(const Recording& r, Time now);

// Recordings in a list page.
inline constexpr int64_t kPageSize = 20;

// A capture under way and the pipeline feeding it (capture.h).
struct CaptureOutput;
struct Pipeline;

// What the API asks of the recorder: its settings, whether a person may
// record, the recordings and rules as that person sees them, the
// libraries it records into, what it made of library files, and a
// recording's playback. Service is it on a server with a recorder; the
// API refuses every call of a server without, and its reads answer none.
class Household {
 public:
  virtual ~Household() = default;
  // Nothing on a server with a recorder; else the refusal every recording
  // route answers, asked first by a route that reads before the recorder.
  virtual Status usable() const = 0;
  // Recording can be offered at all.
  virtual bool available(const Context& ctx) const = 0;
  // This person may record.
  virtual bool allowed(const Context& ctx, const Owner& o) const = 0;
  // The TV and movie library ids of the settings, whether or not recording
  // is on; none when they do not read.
  virtual std::vector<int64_t> recording_libraries(const Context& ctx) const = 0;
  // Points the TV or movie library from one id to another.
  virtual Status library_moved(const Context& ctx, int64_t from, int64_t to) = 0;
  // The provenance of each of the media files that a recording made.
  virtual Result<std::map<int64_t, Provenance>> metadata(
      const Context& ctx, std::span<const int64_t> media_file_ids) const = 0;
  // The file playback reads for a recording.
  virtual Result<RecordingSource> source(const Context& ctx, std::string_view id) = 0;
  // Keeps the person's place in a recording.
  virtual Status report_progress(const Context& ctx, int64_t user_id, std::string_view id,
                                 int64_t position_ms, std::optional<int64_t> duration_ms) = 0;
  // The person's place in a recording.
  virtual Result<ViewerProgress> progress(const Context& ctx, int64_t user_id,
                                          std::string_view id) const = 0;
  // The id of the recording that made a library file; kRecordingNotFound
  // when none did.
  virtual Result<std::string> recording_of_file(const Context& ctx,
                                                int64_t media_file_id) const = 0;
  virtual Result<Settings> settings(const Context& ctx) const = 0;
  virtual Status set_settings(const Context& ctx, Settings s) = 0;
  // Nothing when the person may record; else kRecordingPermission.
  virtual Status permit(const Context& ctx, const Owner& o) const = 0;
  virtual Result<Recording> get(const Context& ctx, std::string_view id, const Owner& o) const = 0;
  virtual Result<Recording> create_recording(const Context& ctx, const Owner& o,
                                             const CreateRequest& r) = 0;
  virtual Result<Recording> manual(const Context& ctx, const Owner& o, const ManualRequest& r) = 0;
  virtual Result<Recording> update(const Context& ctx, std::string_view id, const Owner& o,
                                   const UpdateRequest& r) = 0;
  virtual Status cancel(const Context& ctx, std::string_view id, const Owner& o) = 0;
  virtual Result<RecordingRule> rule(const Context& ctx, std::string_view id,
                                     const Owner& o) const = 0;
  virtual Result<RecordingRule> update_rule(const Context& ctx, std::string_view id, const Owner& o,
                                            const UpdateRuleRequest& r) = 0;
  virtual Status delete_rule(const Context& ctx, std::string_view id, const Owner& o) = 0;
  virtual Result<Recordings> list(const Context& ctx, std::string_view section,
                                  std::string_view cursor, const Owner& o) const = 0;
  virtual Result<std::map<std::string, RecordingMark>> marks(
      const Context& ctx, const std::vector<std::string>& programme_ids, const Owner& o) const = 0;
  virtual Status viewer_facts(const Context& ctx, int64_t user_id,
                              std::vector<Recording>& items) const = 0;
  virtual Status delete_recording(const Context& ctx, std::string_view id, bool record_again) = 0;
};

class Service final : public RecordingFiles, public Household {
 public:
  // The recorder's statements; QueryCore for the places' reads written in
  // place (db/dvr_progress_reads.h).
  using Statements = db::Statements<db::FileItemQueries, db::LibraryQueries, db::LiveTvGuideQueries,
                                    db::LiveTvQueries, db::MediaFileQueries, db::QueryCore,
                                    db::RecordingQueries, db::TitleQueries, db::WatchStateQueries>;
  static Result<std::unique_ptr<Service>> create(Statements q, const settings::Store& store,
                                                 livetv::Service& live, Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override;

  // ---- Settings and gates (no lock but where said) ----
  Status usable() const override;
  // The stored settings over the defaults; with no folder for films set,
  // the one Movies library of a household that has only one.
  Result<Settings> settings(const Context& ctx) const override;
  // Checks, then stores under the lock and signals. Nothing is stored on
  // a failure.
  Status set_settings(const Context& ctx, Settings s) override;
  // Points the TV or movie library from one id to another.
  Status library_moved(const Context& ctx, int64_t from, int64_t to) override;
  // Recording can be offered at all.
  bool available(const Context& ctx) const override;
  // This person may record.
  bool allowed(const Context& ctx, const Owner& o) const override;
  Status permit(const Context& ctx, const Owner& o) const override;
  // One recording as the person sees it.
  Result<Recording> get(const Context& ctx, std::string_view id, const Owner& o) const override;
  // The TV and movie library ids of the settings, whether or not recording
  // is on; none when they do not read.
  std::vector<int64_t> recording_libraries(const Context& ctx) const override;

  // ---- Scheduling (under the lock) ----
  Result<Recording> create_recording(const Context& ctx, const Owner& o,
                                     const CreateRequest& r) override;
  Result<Recording> manual(const Context& ctx, const Owner& o, const ManualRequest& r) override;
  Result<Recording> update(const Context& ctx, std::string_view id, const Owner& o,
                           const UpdateRequest& r) override;
  Status cancel(const Context& ctx, std::string_view id, const Owner& o) override;

  // ---- Rules ----
  Result<RecordingRule> rule(const Context& ctx, std::string_view id,
                             const Owner& o) const override;
  Result<RecordingRule> update_rule(const Context& ctx, std::string_view id, const Owner& o,
                                    const UpdateRuleRequest& r) override;
  Status delete_rule(const Context& ctx, std::string_view id, const Owner& o) override;

  // ---- The guide ----
  // Brings pending recordings in line with the guide and the lineup,
  // expands every rule and re-plans.
  Status reconcile(const Context& ctx);

  // ---- Lists (no lock) ----
  Result<Recordings> list(const Context& ctx, std::string_view section, std::string_view cursor,
                          const Owner& o) const override;
  Result<std::map<std::string, RecordingMark>> marks(const Context& ctx,
                                                     const std::vector<std::string>& programme_ids,
                                                     const Owner& o) const override;

  // The person's progress, watched flags and next airings on the items.
  Status viewer_facts(const Context& ctx, int64_t user_id,
                      std::vector<Recording>& items) const override;

  // Recordings being captured now.
  int64_t active();
  // The recordings being captured, as the capture holds them, in no order;
  // can_cancel tells whether the actor may stop each (cancel()).
  std::vector<Recording> activity(const Owner& actor = Owner{.admin = true});

  // ---- The recorder ----
  // The recorder loop until ctx ends; closes the recorder on the way out.
  void run(const Context& ctx);
  // Stops every capture and waits for their loops; safe to call twice.
  // Running recordings stay "recording" for the next start to resume.
  void close();
  // One pass at now; the time the next one is due.
  Time tick(const Context& ctx, Time now);
  // The file playback reads for a recording.
  Result<RecordingSource> source(const Context& ctx, std::string_view id) override;
  // The matcher's hint for a recorded file: (TMDB id, 0) from the row at
  // exactly path when it was recorded into that library; else (0, 0).
  std::pair<int64_t, int64_t> hint(const db::Library& lib, const std::string& path) const;

  // ---- Finished recordings in the library (library_files.cpp) ----
  Result<std::vector<OwnedRecording>> owned_paths(const Context& ctx,
                                                  std::span<const std::string> paths) override;
  DeletedRecordings delete_paths(const Context& ctx, std::span<const std::string> paths,
                                 bool record_again) override;
  // Deletes the recording's file when it is still the one recorded; a
  // recording already deleted is left as it is.
  Status delete_recording(const Context& ctx, std::string_view id, bool record_again) override;
  // The provenance of each of the media files that a recording made.
  Result<std::map<int64_t, Provenance>> metadata(
      const Context& ctx, std::span<const int64_t> media_file_ids) const override;
  // Recorded media files the ad-break finder has still to look at.
  Result<std::vector<db::MediaFile>> ad_candidates(const Context& ctx) const;

  // ---- Viewers' places (progress.cpp) ----
  // Keeps the person's place, never beyond what has been captured; without
  // a duration the captured length stands for it. A recording in the
  // library hands the place on to its titles' watch state at once.
  Status report_progress(const Context& ctx, int64_t user_id, std::string_view id,
                         int64_t position_ms, std::optional<int64_t> duration_ms) override;
  // The person's place: the recording's own, else its title's watch state.
  Result<ViewerProgress> progress(const Context& ctx, int64_t user_id,
                                  std::string_view id) const override;
  Result<std::string> recording_of_file(const Context& ctx, int64_t media_file_id) const override;

  // ---- Live viewers on captured channels ----
  // Whether a capture of the channel is running.
  bool sharing(std::string_view channel_id);
  // A reader of the channel's running capture; kRecordingNotFound when none.
  Result<std::unique_ptr<io::Reader>> live_input(const Context& ctx, std::string_view channel_id);
  // A reader of the channel's capture, started for viewers when none runs.
  Result<std::unique_ptr<io::Reader>> join_live(const Context& ctx, std::string_view source_id,
                                                std::string_view channel_id);
  // Whether a wake is pending for the recorder loop; clears it.
  bool take_wake() { return wake_.exchange(false); }
  // Whether a tuner change asked for a re-plan; clears it.
  bool take_replan() { return replan_.exchange(false); }

 private:
  Status take_only_movie_library(const Context& ctx, Settings& s) const;
  Service(Statements q, const settings::Store& store, livetv::Service& live, Options opts);

  // A non-blocking wake of the recorder, then the change event to everyone.
  void signal();
  Time now() const { return clock_->now(); }
  Result<Record> get_record(const Context& ctx, std::string_view id) const;
  Status put(const Context& ctx, const db::RecordingQueries& q, const Record& r) const;
  Status put_rule(const Context& ctx, const db::RecordingQueries& q, const Rule& r) const;
  Recording view(const Record& r, const Owner& o) const;
  Status validate_folder(const Context& ctx, int64_t library_id, std::string_view folder,
                         std::string_view kind) const;
  Record from_programme(int64_t pad_before, int64_t pad_after, const db::LiveTvProgramme& p,
                        const db::LiveTvChannel& ch, const Owner& o) const;
  Result<db::LiveTvChannel> usable_channel(const Context& ctx, std::string_view id) const;
  // The tuner plan, written back. Called with mu_ held.
  Status plan_locked(const Context& ctx);
  Status expand_rule(const Context& ctx, Rule rule);
  Status expand_series(const Context& ctx, std::string_view series_key, std::string_view leave_out);
  Status section_counts(const Context& ctx, SectionCounts& out) const;

  // The recorder (recorder.cpp); begin and fail_start run with mu_ held.
  Status put_at(const Context& ctx, const Record& r, Time t) const;
  void begin(const Context& ctx, bool resume, Record r);
  void fail_start(const Context& ctx, std::string_view reason, Record r);
  void fail_begin(const Context& ctx, bool resume, std::string_view reason, Record r);
  void finish(const std::shared_ptr<CaptureOutput>& out, std::string_view reason);
  void checkpoint(const Context& ctx, const std::shared_ptr<CaptureOutput>& out);
  void finish_recovered(const Context& ctx, Record r);
  Status publish_sealed(const Context& ctx, Record& r);
  Status measure_closed(const Context& ctx, Record& r);
  bool link(const Context& ctx);
  void back_off(const std::string& id, Time now);
  void publish_changed();
  void scan(int64_t library_id, const std::string& path);
  // The capture loops (capture.cpp).
  void copy(const std::shared_ptr<Pipeline>& p);
  void clean_up(const std::shared_ptr<Pipeline>& p);
  void mark_gap(Pipeline& p, std::string_view reason);
  bool wait_retry(Pipeline& p);
  void start_pipeline_locked(const std::shared_ptr<Pipeline>& p);
  void take_back(const std::shared_ptr<Pipeline>& p);
  void sources_changed(std::string_view source_id, std::string_view channel_id,
                       std::string_view reason);
  std::shared_ptr<Pipeline> shared_pipeline(std::string_view channel_id);
  Status next_airings(const Context& ctx, std::vector<Recording>& items) const;
  // Deletes a finished recording's own file; mu_ held by the caller.
  Status delete_owned(const Context& ctx, bool record_again, Record r);
  // Keeps the rule within its Keep; mu_ held, errors swallowed.
  void retention(const Context& ctx, std::string_view rule_id);
  // Carries the recording's places into watch state; mu_ held.
  Status transfer_progress(const Context& ctx, const Record& r);
  // The linking pass's carry-over for recordings linked earlier that still
  // hold places; mu_ held.
  void carry_left_over_progress(const Context& ctx);
  static constexpr int64_t kLeftOverCarries = 100;

  Statements q_;
  const settings::Store& store_;
  livetv::Service& live_;
  Clock* clock_;
  SpaceFn free_bytes_, total_bytes_;
  log::Logger log_;
  events::Bus* bus_;
  std::string zoneinfo_;

  std::mutex mu_;                                                               // see the top
  std::map<std::string, std::shared_ptr<CaptureOutput>, std::less<>> running_;  // guarded by mu_
  livetv::Sessions* sessions_;
  ScanFn scan_;
  const watchstate::Service* watch_;
  CancelSource dvr_ctx_{Context::background()};  // cancelled by close()
  bool closed_ = false;                          // guarded by mu_
  // The current pipeline of each (source, channel).
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Pipeline>>
      pipes_;  // guarded by mu_
  struct Retry {
    Time at;
    Duration delay{};
  };
  std::map<std::string, Retry, std::less<>> retry_at_;  // guarded by mu_
  std::mutex shared_mu_;                                // a leaf lock: live TV's hooks read shared_
  std::map<std::string, std::shared_ptr<Pipeline>, std::less<>> shared_;  // by channel
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  TaskSet wg_;                       // every capture loop
  std::atomic<bool> wake_{false};    // one pending wake at most
  std::atomic<bool> replan_{false};  // set when tuner sources change
  // What live TV's change hook reaches; live TV keeps its hooks for its own
  // life, which may be longer than this service's, so the destructor cuts
  // the link (under its lock) before the service goes.
  struct Link {
    std::mutex mu;
    Service* service = nullptr;  // guarded by mu
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

// A rule's window of occurrences at now: from now less the slot's length
// (or the rule's start, when later) to 14 days on (or the day after the
// start, when later).
std::pair<Time, Time> rule_window(const Rule& r, Time now);

// Two airings are the same episode.
bool same_episode(const Record& a, const Record& b);
// A recording and a listing are the same episode.
bool same_listing(const Record& r, const db::LiveTvProgramme& p);

}  // namespace vc::dvr
