// The playback manager: the one owner of playback sessions. It admits a
// session within the conversion limit and the FFmpeg process slots, gives
// it a folder of its own under <transcode dir>/vellumcast-sessions, starts
// FFmpeg there, reaps sessions nobody uses, stops sessions one by one, by
// play or all together, and removes their folders once FFmpeg has ended.
//
// Its capability side holds the server's current transcoder capabilities
// and GPU adapter list, detects them in the background (a newer detection
// always wins), serves a matching stored record at once, keeps
// transcoder.json current and, with an automatic conversion limit, measures
// the processor's speed. Readers get copies.
//
// Locks: mu_ (the sessions lock) is held for whole admission decisions and
// stop passes, never while waiting for FFmpeg, a slot or a stop. caps_mu_
// and the slots' lock are never taken with mu_ held, nor mu_ with them.
#pragma once

#include <atomic>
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
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "hwdevice/hwcaps.h"
#include "hwdevice/inventory.h"
#include "memo/memo.h"
#include "playback/packaging/packaged_sources.h"
#include "playback/sessions/event_host.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/session.h"
#include "playback/sessions/slots.h"
#include "playback/sessions/start_timing.h"
#include "playback/sessions/temp_storage.h"
#include "playback/vod/rendition_cache.h"
#include "playback/vod/vod.h"

namespace vc::playback {

// How long a stopped session is remembered (how it ended, for its player),
// and how many such ends at most.
inline constexpr Duration kSessionEndMemory = std::chrono::minutes(10);
inline constexpr size_t kSessionEndsKept = 256;

// How many idle VOD plays the manager holds for one person and in all. A
// paused or abandoned play keeps its session (and folder) for hours so that
// it can go on where it was; past either count the reaper stops the plays
// idle longest first. An adaptive ladder counts once; downloads not at all.
inline constexpr int64_t kIdlePlaysPerPerson = 6;
inline constexpr int64_t kIdlePlays = 48;

struct ManagerOptions {
  Duration caps_wait = std::chrono::seconds(30);  // longest a reader waits for a detection
  Duration gate_check = std::chrono::seconds(1);  // how often the speed check looks for plays
  Clock* clock = nullptr;                         // the system clock when absent
  Duration stop_all_wait = std::chrono::seconds(10);
  Duration slot_wait = ProcessSlots::kAcquireWait;
  Duration first_segment_wait = std::chrono::seconds(30);
  Duration segment_wait = std::chrono::seconds(30);  // longest a VOD request waits for a segment
  // A packaged segment's wait for its converted sound, and how far beyond
  // the sound run's end a request replaces the run (tests shorten them).
  Duration sound_wait = std::chrono::seconds(30);
  Duration sound_far = std::chrono::seconds(35);
  // A ladder rung's start-up and segment budgets (tests shorten them).
  Duration ladder_start_budget = kLadderStartBudget;
  Duration ladder_segment_budget = kLadderSegmentBudget;
  Duration removal_retry = std::chrono::seconds(2);
  // The idle VOD plays held per person and in all (below 1 counts as 1).
  int64_t idle_plays_per_person = kIdlePlaysPerPerson;
  int64_t idle_plays = kIdlePlays;
  // The temporary-storage limits, and from them how far event runs work
  // ahead of the viewer (resuming a quarter of that, at most 12 s, before
  // the prepared end) and, when above 0, the VOD look-ahead.
  ResourceLimits resources;
  // How many downloads may run at once (below 1 counts as 1), never above
  // the conversion limit.
  int64_t download_limit = 1;
  // Running as a Windows service, where a detection that falls back to
  // software may mean the service cannot reach the GPU.
  bool windows_service = false;
  // Lists the machine's video adapters for detection; empty: none listed.
  hwdevice::Scanner adapter_scanner;
};

class Manager;

// A live TV session's claim on a process slot, and on a conversion once its
// plan converts the picture: a start that will copy never waits for nor is
// refused a conversion while it tunes and inspects.
class LiveReservation {
 public:
  LiveReservation(const LiveReservation&) = delete;
  LiveReservation& operator=(const LiveReservation&) = delete;
  // Gives the claim back when still held.
  ~LiveReservation() { release(); }
  // The live session converts its picture: it counts against the conversion
  // limit from now (once), or is refused with kErrTooManySessions when the
  // limit is reached; kErrSessionStopped once given back.
  Status converts();
  // Gives the claim back, once.
  void release();

 private:
  friend class Manager;
  LiveReservation(Manager& m, ProcessSlots::Release slot) : m_(m), slot_(std::move(slot)) {}
  Manager& m_;
  ProcessSlots::Release slot_;
  std::once_flag once_;
  bool converts_ = false;  // guarded by the manager's mu_
  bool released_ = false;  // guarded by the manager's mu_
};

// A shared rendition's claim on the session producing it: while a lease is
// open, stopping the session takes it out of the map but keeps its context
// (and its FFmpeg runs) going for the other plays; the last lease to end
// lets it stop. Ends once, when released or destroyed.
class ProducerLease {
 public:
  ProducerLease(const ProducerLease&) = delete;
  ProducerLease& operator=(const ProducerLease&) = delete;
  ~ProducerLease() { release(); }
  void release();

 private:
  friend class Manager;
  ProducerLease(Manager& m, std::shared_ptr<Session> s) : m_(m), s_(std::move(s)) {}
  Manager& m_;
  std::shared_ptr<Session> s_;
  std::once_flag once_;
};

// A stopped session, as the manager remembers it for a while after the
// stop (kSessionEndMemory), so that a request of its player that comes
// just then hears how it ended instead of of a session it never knew.
struct SessionEnd {
  enum class Cause {
    Stopped,     // its play stopped or moved on, or it idled out
    Storage,     // the storage check stopped it
    ServerStop,  // the server is stopping
  };
  int64_t user_id = 0;
  int64_t file_id = 0;
  Cause cause = Cause::Stopped;
  // Its FFmpeg runs have not all ended yet.
  bool ending = false;
};

// The transcoder as the play start and the routes reach it: what the
// server's ffmpeg can do, the load, and the playback sessions. The Manager,
// or on a server without one TranscoderOff (manager_off.h), which starts
// nothing, holds no session and can do nothing.
class Transcoder {
 public:
  virtual ~Transcoder() = default;
  // False only for the Off form: a step that does work before its first
  // call here (a decision, a stored row) refuses up front.
  virtual bool available() const = 0;

  // ---- capabilities ----
  // Waits at most caps_wait for the current detection, then hands out a copy.
  virtual hwdevice::Capabilities capabilities_context(const Context& ctx) = 0;
  // A copy, without waiting.
  virtual hwdevice::Capabilities current_caps() const = 0;
  // A copy once the current detection has answered (or a stored record
  // stands in for it); none while its first answer is awaited.
  virtual std::optional<hwdevice::Capabilities> answered_caps() const = 0;
  virtual std::optional<hwdevice::Inventory> hardware_adapters() const = 0;
  // After an administrator's change: never reads the stored record.
  virtual void set_hardware_preference_in_background(std::string preference,
                                                     std::optional<int64_t> device) = 0;

  // ---- load ----
  virtual int64_t limit() const = 0;
  // Conversions claimed now.
  virtual int64_t claimed() const = 0;
  virtual int64_t downloads_running() const = 0;
  // The sessions' temporary storage as last measured; none without sessions.
  virtual std::optional<ResourceReading> storage_reading() = 0;

  // ---- sessions ----
  // Starts a session; ctx only bounds the wait for the first segment.
  virtual Result<std::shared_ptr<Session>> start(const Context& ctx, Spec spec) = 0;
  // Starts an adaptive ladder of two VOD sessions and returns its first
  // member; a refusal leaves no session behind.
  virtual Result<std::shared_ptr<Session>> start_vod_ladder(const Context& ctx, Spec low,
                                                            Spec top) = 0;
  // Opens, or finds again by its session id, the VOD session of an offline
  // download.
  virtual Result<std::shared_ptr<Session>> open_download(Spec spec) = 0;
  virtual std::optional<std::shared_ptr<Session>> get(const std::string& id) const = 0;
  // Earliest start first.
  virtual std::vector<std::shared_ptr<Session>> sessions() const = 0;
  // Touches every member of the session's ladder, else the session.
  virtual void touch(Session& s) = 0;
  // The viewer's reported position (file time) for every event session of
  // the play and person; an empty play id does nothing.
  virtual void note_viewer(const std::string& play_id, int64_t user_id, int64_t position_ms) = 0;
  // An unknown id does nothing.
  virtual void stop(const std::string& id) = 0;
  virtual void stop_play(const std::string& play_id, int64_t user_id) = 0;
  // How a session stopped a while ago ended; none for any other id.
  virtual std::optional<SessionEnd> session_end(const std::string& id) const = 0;
  // Keeps a finished start in the log of recent starts.
  virtual void add_start(StartRecord rec) = 0;
};

class Manager final : public StorageSessions, public Transcoder, public EventHost {
 public:
  // A conversion limit of 0 or less is automatic: it follows the measured
  // speeds.
  Manager(std::string ffmpeg, std::string transcode_dir, Duration idle_timeout, int64_t limit,
          log::Logger logger, hwdevice::Capabilities initial, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Ends every detection and waits for it.
  ~Manager() override;

  // Detects for the preference and adapter, reading and writing `file`.
  void detect_on_device_in_background(std::string preference, std::optional<int64_t> device,
                                      std::string file);
  void set_hardware_preference_in_background(std::string preference,
                                             std::optional<int64_t> device) override;

  bool available() const override { return true; }
  hwdevice::Capabilities capabilities_context(const Context& ctx) override;
  hwdevice::Capabilities capabilities();
  hwdevice::Capabilities current_caps() const override;
  std::optional<hwdevice::Capabilities> answered_caps() const override;
  std::optional<hwdevice::Inventory> hardware_adapters() const override;

  int64_t limit() const override { return limit_.load(); }
  // Sessions and live reservations with an FFmpeg run going or starting.
  int64_t running() const;
  int64_t claimed() const override;
  int64_t downloads_running() const override;
  std::optional<ResourceReading> storage_reading() override { return storage().last_resources(); }
  // Whether two more conversions fit for an adaptive ladder: running
  // downloads count as free, since they give way to plays.
  bool ladder_fits() const;
  int64_t slots() const { return slot_count(limit()); }

  // The conversion limit (below 1 counts as 1); the slots follow it.
  void set_limit(int64_t n);
  Duration event_ahead() const;
  Duration event_resume() const;
  TempStorage& storage() { return *storage_.load(); }
  // Clears the sessions root of what an earlier run of the server left.
  Status clean() { return storage_.load()->clean(); }

  // The manager's worker: the storage check every 250 ms, idle reaping every
  // 10 s; when ctx ends it stops every session, waits for the detections
  // and, within the shutdown budget, for the folders' removal.
  void run(const Context& ctx);

  // Starts a session. Its context derives from the manager's, never from
  // ctx, which only bounds the wait for the first segment. A hardware start
  // whose FFmpeg fails is tried once more in software.
  Result<std::shared_ptr<Session>> start(const Context& ctx, Spec spec) override;
  // Starts an adaptive ladder of two VOD sessions, the lower rung first, and
  // returns its first member. Refused unless the pair meets the ladder's
  // contract, two conversions are free and each rung proves, within its
  // start-up budget, that it can be made fast enough; a refusal leaves no
  // session behind and is logged (debug) as "VOD ladder refused".
  Result<std::shared_ptr<Session>> start_vod_ladder(const Context& ctx, Spec low,
                                                    Spec top) override;
  // An offline download's session passes no admission now: each of its
  // runs is admitted.
  Result<std::shared_ptr<Session>> open_download(Spec spec) override;
  std::optional<std::shared_ptr<Session>> get(const std::string& id) const override;
  std::vector<std::shared_ptr<Session>> sessions() const override;
  void touch(Session& s) override;
  void note_viewer(const std::string& play_id, int64_t user_id, int64_t position_ms) override;
  void stop(const std::string& id) override;
  void stop_play(const std::string& play_id, int64_t user_id) override;
  // Clears the conversion claim of the play's sessions; stops nothing.
  void release_play(const std::string& play_id, int64_t user_id);
  // Stops every session and waits (up to stop_all_wait) for them to end.
  void stop_all();
  // One pass of idle reaping at `now`: idle sessions are stopped or
  // suspended, and idle VOD plays beyond the held counts stopped.
  void reap_once(Time now);

  // Admits one more FFmpeg run of the session (marks it starting).
  bool reserve_run(Session& s) override;
  Result<ProcessSlots::Release> acquire(const Context& ctx) override {
    return processes_.acquire(ctx);
  }
  bool live_slot_free();
  // A producer lease on a current session; kErrSessionStopped once it has
  // been stopped.
  Result<std::unique_ptr<ProducerLease>> lease_producer(const std::shared_ptr<Session>& s);
  // Sessions stopped while leases on them are open.
  int64_t retiring() const;
  Result<std::unique_ptr<LiveReservation>> reserve_live(const Context& ctx);

  // Remembered so that its player hears why rather than of a session it
  // never knew.
  std::optional<SessionEnd> session_end(const std::string& id) const override;

  const std::string& sessions_root() const { return root_dir_; }
  // Where the keyframe index leaves the MP4 tables it read for a play's
  // packager.
  const std::shared_ptr<Mp4TableShelf>& mp4_tables() const { return packaged_sources_.shelf(); }
  StartLog& starts() { return starts_; }
  void add_start(StartRecord rec) override { starts_.add(std::move(rec)); }
  // The folders of stopped sessions still waiting for removal.
  int64_t removals_pending() const;

  // ---- shared renditions ----
  // The one rendition cache, made with the manager and closed when run ends.
  RenditionCache& renditions() { return *renditions_; }
  // The manager's own context: shared productions run under it.
  const Context& context() const { return root_.context(); }
  // Holds the session (by id) as a producer of shared output; refused with
  // "playback session stopped" once it is stopped, its context has ended or
  // the manager's has. A session stopped while it holds leases keeps running
  // (retiring) until the returned function, which works once, gives back its
  // last lease.
  Result<std::function<void()>> lease_rendition(const std::string& session_id);

 private:
  friend class LiveReservation;
  friend class ProducerLease;
  // Installs the storage limits and the windows they give (construction).
  void use_resource_limits(ResourceLimits limits);
  void end_lease(const std::shared_ptr<Session>& s);
  friend class VodState;
  friend class RunSource;
  friend class RunLaunch;
  friend class SoundRuns;
  // What the storage check asks of the session owner.
  OnDisk sessions_on_disk() override;
  void catch_up(const std::string& session_id) override;
  bool stop_for_storage(const std::string& session_id, const Error& err) override;

  friend struct ManagerTestPeer;
  using SessionPtr = std::shared_ptr<Session>;

  Result<SessionPtr> start_tried(const Context& ctx, Spec spec);
  Result<SessionPtr> start_once(const Context& ctx, const Spec& spec);
  // A start's failure as the file's when FFmpeg cannot read its first
  // picture (kErrUnreadableVideo, FFmpeg's words only in the log), as the
  // start's when the file reads but its first run made nothing after a
  // start past 0 (kErrStartPastPicture); else err.
  Error unreadable_or(const Context& ctx, const Spec& spec, Error err);
  // Where an input seek to the spec's start lands in its file's video: the
  // first packet's presentation time, µs from the file's start.
  Result<int64_t> seek_landing_us(const Context& ctx, const Spec& spec);
  // What an event play asks of its host (event_host.h).
  const log::Logger& log() const override { return log_; }
  const std::string& ffmpeg() const override { return ffmpeg_; }
  Result<GrowingPicture> growing_first_picture(const Context& ctx, io::Reader& in,
                                               std::string& read, int audio_index,
                                               std::optional<int64_t> at_or_after_us) override;
  Result<int64_t> growing_picture_at_or_before(const Context& ctx, io::Reader& in,
                                               std::string& read, int64_t at_us) override;
  Result<int64_t> growing_origin_us(const Context& ctx, io::Reader& in) override;
  Result<SessionPtr> start_ladder(const Context& ctx, Spec low, Spec top);
  Result<SessionPtr> start_ladder_member(const Context& ctx, const Spec& spec);
  Result<SessionPtr> start_vod(const Context& ctx, const Spec& spec);
  // The VOD state of a session, with the look-ahead, resume margin, byte
  // budget and request wait of this manager.
  Result<std::shared_ptr<VodState>> make_vod(const SessionPtr& s, const Context& sctx,
                                             const Spec& spec);
  // Closes the session's done once its context ended and its runs stopped.
  void watch_vod(const SessionPtr& s);
  Result<SessionPtr> start_event(const Context& ctx, const Spec& spec);
  // The first picture a run of the spec's file from its start is given (µs),
  // and with `sound_from_us` the sound packet holding the file's time 0,
  // with `priming_us` the encoder's priming packet before a sound that
  // begins at 0 (0: none):
  // FFmpeg tells it once per file version and sound track, since every
  // converted play from the start asks it.
  Result<int64_t> first_run_picture_us(const Context& ctx, const Spec& spec,
                                       int64_t* sound_from_us = nullptr,
                                       int64_t* priming_us = nullptr);
  // Whether a start-trimmed file's first run can convert its picture;
  // logs why not.
  bool lead_encoder_present(const Spec& spec) const;
  Result<std::pair<SessionPtr, Context>> new_session_locked(const std::string& encoder,
                                                            const Spec& spec);
  Status wait_for_playlist(const Context& ctx, Session& s);
  std::optional<Spec> software_spec(const Spec& spec) const;

  // Of the idle VOD plays (quiet beyond the idle timeout), the ids of
  // those over the per-person or the overall count, longest idle first.
  std::vector<std::string> idle_plays_over_locked(Time now) const;
  void stop_locked(const std::string& id, SessionEnd::Cause cause = SessionEnd::Cause::Stopped);
  void stop_one_locked(const std::string& id, SessionEnd::Cause cause = SessionEnd::Cause::Stopped);
  void remove_dir(const std::string& dir);
  // Storage admission and the periodic check; the temporary-storage limits
  // plug in here.
  Status admit_storage() override;
  void check_resources();

  bool running_locked(const Session& s) const;
  int64_t active_locked(const Session* skip) const;
  int64_t claimed_locked(const Session* skip) const;
  int64_t downloads_active_locked(const Session* skip) const;
  bool yield_locked();
  Error too_many() const override;
  Error too_many_processes() const;

  // Background tasks of sessions (a run's wait, a folder's removal); joined
  // when the manager goes away.
  void spawn(std::function<void()> fn) override;
  void join_tasks();

  struct Ready {
    bool closed = false;  // guarded by the manager's caps_mu_
  };
  void detect_in_background(std::string preference, std::optional<int64_t> device, std::string file,
                            bool use_file);
  void detect_task(uint64_t gen, Context ctx, std::string preference, std::optional<int64_t> device,
                   bool use_file, std::string file, hwdevice::Scanner scanner);
  bool set_caps(uint64_t gen, const hwdevice::Capabilities& caps);
  bool set_adapters(uint64_t gen, hwdevice::Inventory inventory);
  std::optional<hwdevice::Capabilities> measure_software(const Context& ctx,
                                                         const hwdevice::Capabilities& caps);
  void note_unreachable(hwdevice::Capabilities& detected, const hwdevice::Capabilities& previous);
  void log_caps(std::string_view message, const hwdevice::Capabilities& caps) const;
  void follow_speed(const hwdevice::Capabilities& caps);
  void close_ready_locked();
  void stop_detections();

  const std::string ffmpeg_;
  const std::string transcode_dir_;
  const Duration idle_timeout_;
  const std::string root_dir_;
  const bool auto_limit_;
  std::atomic<int64_t> limit_;
  const log::Logger log_;
  const ManagerOptions options_;
  Clock& clock_;
  CancelSource root_;
  ProcessSlots processes_;
  std::atomic<std::shared_ptr<TempStorage>> storage_;
  StartLog starts_;
  PackagedSources packaged_sources_;  // the packager's readers and inits of recent plays
  struct FirstPicture {
    int64_t picture_us = 0;
    int64_t sound_from_us = 0;
    int64_t priming_us = 0;
  };
  // first_run_picture_us's answers by file version and sound track.
  memo::Map<std::string, FirstPicture> first_pictures_{Duration(0), 256};

  mutable std::mutex caps_mu_;
  std::condition_variable caps_cv_;
  bool stopping_ = false;                        // guarded by caps_mu_
  const bool windows_service_;                   // fixed at construction
  hwdevice::Capabilities caps_;                  // guarded by caps_mu_
  std::shared_ptr<Ready> caps_ready_;            // guarded by caps_mu_
  uint64_t caps_gen_ = 0;                        // guarded by caps_mu_
  std::unique_ptr<CancelSource> caps_cancel_;    // guarded by caps_mu_
  std::string caps_file_;                        // guarded by caps_mu_
  const hwdevice::Scanner adapter_scan_;         // fixed at construction
  std::optional<hwdevice::Inventory> adapters_;  // guarded by caps_mu_
  TaskSet detections_;                           // joined by stop_detections()

  mutable std::mutex windows_mu_;
  Duration event_ahead_ = std::chrono::seconds(32);  // guarded by windows_mu_
  Duration event_resume_ = std::chrono::seconds(8);  // guarded by windows_mu_
  Duration vod_ahead_{};                             // guarded by windows_mu_
  Duration vod_resume_{};                            // guarded by windows_mu_

  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;  // guarded by mu_
  std::map<std::string, SessionPtr> retiring_;  // guarded by mu_; stopped, leases still open
  std::map<std::string, int64_t> removing_;     // guarded by mu_; folder base name → count
  std::condition_variable removed_cv_;          // signalled under mu_ when a removal ends
  int64_t downloads_ = 1;                       // guarded by mu_
  int64_t live_reservations_ = 0;               // guarded by mu_
  int64_t live_conversions_ = 0;                // guarded by mu_; of live_reservations_
  struct Ended {
    std::weak_ptr<Session> session;  // whose runs may still be ending
    SessionEnd end;
    Time at;
  };
  std::map<std::string, Ended> ends_;  // guarded by mu_; bounded

  TaskSet tasks_;

  // Last, so it goes first: its productions may still take a lease.
  std::unique_ptr<RenditionCache> renditions_;
};

}  // namespace vc::playback
