// The registry of live sessions: one viewer's play of one channel each.
// It admits a start (access, quality, the request key, the per-sign-in and
// tuner limits, temporary storage, upload pacing), runs one worker task per
// session, answers status, waiting and heartbeats, stops sessions for their
// owner, an admin, the storage check, the tuner service and the viewer
// limits, sweeps each second for lapsed leases, long pauses, unattended
// viewing and revoked access, and keeps an ended session two minutes so a
// repeated start finds it.
//
// Lock order: the tuner service's lock, then the registry's. A start holds
// both to its end. Nothing waits for a session's end while holding the
// registry's lock, and nothing a session's end does may take the tuner
// service's lock (the service's change hook holds it while it waits).
#pragma once

#include <boost/describe.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/live_tv_queries.h"
#include "livetv/live_capture.h"
#include "livetv/live_plan.h"
#include "livetv/live_source.h"
#include "livetv/service.h"
#include "playback/container/fragments.h"
#include "playback/decision/auto_quality.h"
#include "playback/decision/effects.h"

namespace vc::livetv {

// Who owns a session: a person and one of their sign-ins.
struct Owner {
  int64_t user_id = 0;
  std::string sign_in_id;
  std::string name;
  bool admin = false;
  playback::AudioEffects effects;
  access::Viewer viewer;  // the person's limits, for the access rule
};

// A prepared output of an automatic session offered to its player, which
// acknowledges it by generation after its first frame.
struct LiveDirective {
  // The offered output's renditions when it is a ladder.
  std::optional<playback::AdaptiveStream> adaptive;
  uint64_t generation = 0;
  std::string from;
  std::string to;
  std::string reason;
  std::string url;
  std::string mode;
  std::string mode_reason;
  static constexpr json::FieldOption json_options[] = {{"adaptive", json::kOmitEmpty},
                                                       {"mode_reason", 0, "modeReason"}};
};
BOOST_DESCRIBE_STRUCT(LiveDirective, (),
                      (adaptive, generation, from, to, reason, url, mode, mode_reason))

// The public state of a session: the body of every live session answer.
struct SessionView {
  // The renditions of the ladder the session plays, one per rung, each
  // announced at twice its video rate and the sound's; absent without one.
  std::optional<playback::AdaptiveStream> adaptive;
  // A recording that will take this session's tuner: when, its title and
  // id, and whether this viewer may cancel it.
  std::optional<Time> takeover_at;  // absent: none pending
  std::string takeover_title;
  std::string takeover_recording_id;
  bool takeover_can_cancel = false;
  std::string id;
  Channel channel;
  std::string state;   // "starting", "playing", "stopping", "stopped" or "failed"
  std::string reason;  // why it stopped or failed
  std::string quality;
  std::string mode;
  std::string mode_reason;
  std::string url;
  int64_t user_id = 0;
  std::string user_name;
  std::string client_name;
  Time started_at;
  std::optional<Time> ready_at;  // absent until it first plays
  Time last_seen_at;
  bool paused = false;
  int64_t pause_remaining_seconds = 0;
  int64_t buffer_seconds = 60;
  int64_t buffer_bytes = 0;
  // The session this one replaces while that one still plays (a channel
  // change); empty otherwise.
  std::string replacing;
  // Automatic quality: the step playing, the generation the player last
  // acknowledged, an offered output and why a switch waits or failed.
  bool automatic = false;
  std::string actual_quality;
  uint64_t output_generation = 0;
  std::optional<LiveDirective> directive;
  std::string switch_status;
  int64_t rendition_height = 0;
  int64_t rendition_bitrate = 0;
  static constexpr json::FieldOption json_options[] = {
      {"adaptive", json::kOmitEmpty},
      {"takeover_at", json::kOmitEmpty},
      {"takeover_title", json::kOmitEmpty},
      {"takeover_recording_id", json::kOmitEmpty},
      {"takeover_can_cancel", json::kOmitEmpty},
      {"reason", json::kOmitEmpty},
      {"mode", json::kOmitEmpty},
      {"mode_reason", json::kOmitEmpty, "modeReason"},
      {"ready_at", json::kOmitEmpty, "readyAt"},
      {"replacing", json::kOmitEmpty},
      {"automatic", json::kOmitEmpty},
      {"actual_quality", json::kOmitEmpty, "actualQuality"},
      {"output_generation", json::kOmitEmpty, "outputGeneration"},
      {"directive", json::kOmitEmpty},
      {"switch_status", json::kOmitEmpty, "switchStatus"},
      {"rendition_height", json::kOmitEmpty, "renditionHeight"},
      {"rendition_bitrate", json::kOmitEmpty, "renditionBitrate"}};
};
BOOST_DESCRIBE_STRUCT(SessionView, (),
                      (adaptive, takeover_at, takeover_title, takeover_recording_id,
                       takeover_can_cancel, id, channel, state, reason, quality, mode, mode_reason,
                       url, user_id, user_name, client_name, started_at, ready_at, last_seen_at,
                       paused, pause_remaining_seconds, buffer_seconds, buffer_bytes, replacing,
                       automatic, actual_quality, output_generation, directive, switch_status,
                       rendition_height, rendition_bitrate))

// One upcoming takeover of a tuner by a recording, as the recorder sees it.
struct RecordingWarning {
  std::string source_id;
  std::string channel_id;
  std::string id;  // the recording's
  std::string title;
  Time at;                         // when the recording takes its tuner
  std::optional<int64_t> user_id;  // whose recording; none for the household's
};

// The states and the reasons the registry sets.
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kPlaying = "playing";
inline constexpr std::string_view kStopping = "stopping";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed";

struct SharedLiveOutput;

// The automatic-quality state of a logical session, which runs no encoder
// of its own but a sequence of outputs (its children), one playing and at
// most one prepared. Guarded by the registry's lock.
struct LiveAuto {
  bool adaptive = false;  // started adaptive: its outputs may be ladders
  bool ladder_disabled = false;
  // Whether the playing and the prepared outputs are ladders.
  bool current_ladder = false;
  bool pending_ladder = false;
  int64_t initial_bps = 0;
  bool remote = false;
  std::optional<playback::StepChange> proposal;  // one slot for the worker
  playback::AutoState policy;
  SourceInfo source;
  std::string current_id;
  std::string pending_id;
  std::chrono::steady_clock::time_point pending_at;  // monotonic: wall steps move nothing
  std::string pending_to;
  bool preparing = false;
  uint64_t next_gen = 0;
  std::string blocked_to;
  Time blocked_at;
};

// What an automatic heartbeat carries besides the plain one's flags.
struct AutomaticHeartbeat {
  bool adaptive_failed = false;
  int64_t rendition_height = 0;
  int64_t rendition_bitrate = 0;
  std::string state;  // "playing", "paused" or "buffering"
  int64_t buffered_ms = 0;
  int64_t throughput_bps = 0;
  std::optional<int64_t> throughput_age_ms;
  std::optional<int64_t> stalls;
  uint64_t switch_generation = 0;
  uint64_t switch_failed_generation = 0;
  bool server_paced = false;
  bool remote = false;
};

// One session. The worker gets a shared pointer to it; the fields below
// "guarded" change only under the registry's lock (use its methods).
struct LiveSession {
  // Set at the start, never changed.
  std::string id;
  uint64_t start_order = 0;
  Owner owner;
  std::string request_id;
  std::string source_id, address, device_id;
  std::string path;  // the channel's stream path on the tuner
  std::optional<LiveProfile> profile;
  std::string parent_id;  // the logical session this is one output of; empty at the top
  bool shared = false;    // reads a stream it does not own: holds no tuner of its own
  bool producer = false;  // runs the encoder of a shared output for its viewers
  // "" for a single rendition, "ladder" for a viewer of a shared ladder. A
  // viewer's single rendition in shared mode is a shared output too; an
  // automatic session's is an output of its own.
  std::string output_kind;
  // The stream handed in at the start (the recorder's capture in shared
  // mode); set before the session's task starts, kept until the record
  // goes so its end can still be waited for.
  std::unique_ptr<io::Reader> input;
  CancelSource cancel;  // the session's context; cancelled to end it
  CancelSource done;    // cancelled once the worker has finished and the record is final
  CancelSource ready;   // cancelled when the session first plays

  // Guarded by the registry's lock.
  SessionView view;
  Time paused_at;  // zero while playing
  Time interacted_at;
  Time ended_at;                   // zero while running
  bool recording_claimed = false;  // a recording took its tuner; never cleared
  std::shared_ptr<const std::string> playlist;
  // A ladder's published member playlists (by file name) and its master
  // with language and captions ("master.m3u8"); replaced whole, never edited.
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> family_playlists;
  std::shared_ptr<const std::string> apple;
  SourceInfo source;              // what the inspection found; empty without one
  int captions_flag = 0;          // as live_captions_flag gives it
  int64_t rendition_bitrate = 0;  // the player's last report; 0 before one
  // A channel change: the session this one replaces, and the signal raised
  // (with change_read set) when the player first opens one of this one's
  // segments.
  std::shared_ptr<LiveSession> replacing;
  std::shared_ptr<CancelSource> read;
  bool change_read = false;
  // The session started by the change that ended or overlapped this one: a
  // later change that still names this one (its player had not heard of
  // the change yet) replaces that one instead.
  std::string replaced_by;
  std::shared_ptr<SharedLiveOutput> output;  // the shared output a viewer uses
  std::optional<LiveAuto> automatic;         // a logical automatic session only
  // When the output last published a new playlist (monotonic nanoseconds; 0: never).
  std::atomic<int64_t> output_at{0};
  // The encoder's last reported speed (a multiple of real time) and when it
  // came (Unix nanoseconds on the registry's clock; 0: never), written by
  // the task reading its progress.
  std::atomic<double> encoder_speed{0};
  std::atomic<int64_t> encoder_progress_at{0};
  // Stopped by the tuner service's change hook or the registry's close,
  // which hold or wait on the service's lock: nothing may then wait for
  // the capture to give its tuner back.
  bool service_stop = false;

  LiveSession(const Context& parent)
      : cancel(parent), done(Context::background()), ready(Context::background()) {}
  const Context& ctx() const { return cancel.context(); }
  bool ended() const { return !ended_at.is_zero(); }
};

class Sessions;

// One encoder run that viewers with identical outputs share: its producing
// session (never in the session list, with no owner or request) and how
// many viewers use it. Guarded by the registry's lock.
struct SharedLiveOutput {
  std::shared_ptr<LiveSession> producer;
  int64_t refs = 0;
};

// Runs one session until it ends (the live session worker): it reports
// through the registry (set_playing, fail_session) and returns once the
// session's context has ended or its output failed. The registry then
// finishes the record.
using SessionRunner = std::function<void(Sessions&, const std::shared_ptr<LiveSession>&)>;

struct SessionOptions {
  // Checks the sign-in behind a session again; kErrSignInEnded once it is gone.
  std::function<Result<Owner>(const Context&, std::string_view sign_in_id)> validate;
  // Upload pacing of a start; an error refuses it.
  std::function<Status(const Context&, std::string_view id, std::string_view quality)> on_admit;
  // Frees what on_admit reserved.
  std::function<void(std::string_view id)> on_end;
  // The temporary storage check; an error refuses the start.
  std::function<Status()> admit_storage;
  // Recording reservations holding a tuner of the source.
  std::function<int64_t(std::string_view source_id)> recordings_on;
  // The live cache folder (one sub-folder per session id), where the media
  // files are read from, and how a session's folder is removed once its
  // last reader closes after its end (absent: removed as it is).
  std::string dir;
  std::function<void(const std::string& folder)> remove_dir;
  // Whether another live output could start now (storage, conversions,
  // process slots); absent: always.
  std::function<bool()> live_slot_free;
  // Every start reads the recorder's one capture of the channel (through
  // set_shared_source_input) instead of opening a tuner of its own.
  bool share_sources = false;
  // Upload pacing of an automatic session's output at the rate it needs.
  std::function<Status(const Context&, std::string_view id, int64_t bps, bool remote)>
      on_admit_demand;
  std::string ffprobe = "ffprobe";  // inspects an automatic session's capture
  // How long an automatic session may take to play, and to have each output
  // it starts ready (a ladder that is not falls back to one rendition): a
  // viewer's 20 s unless set (a test of what it plays gives a busy machine
  // longer).
  Duration automatic_start_deadline = std::chrono::seconds(20);
};

// What a start in shared mode carries besides the channel, the quality and
// the request id.
struct SharedStart {
  Owner owner;
  std::string client_name;
  std::optional<LiveProfile> profile;
  std::string parent_id;    // the logical session this is one output of
  std::string output_kind;  // "", "ladder" or "adaptive" (an adaptive automatic session)
  // An automatic session ("auto" quality): the link the client measured
  // before (0: unknown) and whether it is away from home.
  bool automatic = false;
  int64_t initial_bps = 0;
  bool remote = false;
  bool adaptive = false;  // an automatic session whose outputs may be ladders
};

// A file a live player fetches: a published playlist held in memory (never
// changed, so shared without a copy), or an open file of the session's
// folder. Closing a file after the session ended removes the folder; the
// close runs once, at the latest when the value goes.
class LiveMedia {
 public:
  explicit LiveMedia(std::shared_ptr<const std::string> playlist)
      : playlist_(std::move(playlist)) {}
  LiveMedia(playback::SegmentFile file, std::function<void()> closed)
      : file_(std::move(file)), closed_(std::move(closed)) {}
  LiveMedia(LiveMedia&& o) noexcept
      : playlist_(std::move(o.playlist_)),
        file_(std::move(o.file_)),
        closed_(std::move(o.closed_)) {
    o.closed_ = nullptr;
  }
  LiveMedia& operator=(LiveMedia&& o) noexcept {
    if (this != &o) {
      close();
      playlist_ = std::move(o.playlist_);
      file_ = std::move(o.file_);
      closed_ = std::exchange(o.closed_, nullptr);
    }
    return *this;
  }
  ~LiveMedia() { close(); }

  // The playlist's bytes; nullptr for a file.
  const std::string* playlist() const { return playlist_.get(); }
  // The open file; nullptr for a playlist or once closed.
  playback::SegmentFile* file() { return file_.reader ? &file_ : nullptr; }
  void close();

 private:
  std::shared_ptr<const std::string> playlist_;
  playback::SegmentFile file_;
  std::function<void()> closed_;
};

// Whether a name is one a live session serves: "live.m3u8", "master.m3u8",
// "init.mp4", "segment-" with nine digits and ".ts" or ".m4s", or a ladder
// name ("low-", "high-" or "audio-" before "live.m3u8", "init.mp4" or a
// segment name ending ".m4s"). Nothing else reaches a lookup or a path.
bool live_media_name(std::string_view name);

// What the live session routes ask of the registry: starting, reading,
// keeping and stopping a person's sessions, their files, and the viewers
// an admin sees. Sessions is it on a server with live playback; the API
// answers every call of a server without as unavailable.
class Viewing {
 public:
  virtual ~Viewing() = default;
  // Nothing while live playback can be offered; else the refusal every
  // session route answers.
  virtual Status available() const = 0;
  virtual Result<SessionView> start(const Context& ctx, std::string_view channel_id,
                                    std::string_view quality, std::string_view request_id,
                                    const Owner& owner, std::string_view client_name,
                                    const std::optional<LiveProfile>& profile) = 0;
  virtual bool supports_automatic() = 0;
  virtual Result<SessionView> start_automatic(const Context& ctx, std::string_view channel_id,
                                              std::string_view request_id, const Owner& owner,
                                              std::string_view client_name,
                                              const std::optional<LiveProfile>& profile,
                                              int64_t initial_bps, bool remote) = 0;
  virtual Result<SessionView> start_adaptive(const Context& ctx, std::string_view channel_id,
                                             std::string_view request_id, const Owner& owner,
                                             std::string_view client_name,
                                             const std::optional<LiveProfile>& profile,
                                             int64_t initial_bps, bool remote) = 0;
  virtual Result<SessionView> heartbeat_automatic(const Context& ctx, std::string_view id,
                                                  const Owner& owner, bool paused, bool interacted,
                                                  const AutomaticHeartbeat& hb) = 0;
  virtual Result<SessionView> status_wait(const Context& ctx, std::string_view id, Duration wait,
                                          const Owner& owner) = 0;
  virtual Result<LiveMedia> media(const Context& ctx, std::string_view id, std::string_view name,
                                  const Owner& owner) = 0;
  using StartStep = std::function<Result<SessionView>()>;
  virtual Result<SessionView> start_replacing(const Context& ctx, std::string_view replaced_id,
                                              std::string_view request_id, const StartStep& start,
                                              const Owner& owner) = 0;
  virtual Status stop(std::string_view id, const Owner& owner) = 0;
  virtual Status admin_stop(std::string_view id) = 0;
  virtual std::vector<SessionView> activity(bool all, const Owner& owner) = 0;
};

class Sessions final : public Viewing {
 public:
  Status available() const override;
  // Installs stop_matching as the tuner service's change hook.
  Sessions(Service& service, const db::LiveTvQueries& q, SessionOptions opts, SessionRunner runner,
           Clock& clock = system_clock());
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions();

  // The fixed-quality start; a repeated start with the same request key
  // answers the session it made.
  Result<SessionView> start(const Context& ctx, std::string_view channel_id,
                            std::string_view quality, std::string_view request_id,
                            const Owner& owner, std::string_view client_name,
                            const std::optional<LiveProfile>& profile) override;
  // A start that reads the recorder's capture of the channel; start hands
  // over to it in shared mode. The capture is joined with no lock held; a
  // start of the same request that registers first wins.
  Result<SessionView> start_shared(const Context& ctx, std::string_view channel_id,
                                   std::string_view quality, std::string_view request_id,
                                   const SharedStart& opts);
  // Automatic quality: only in shared mode with the recorder's join.
  bool supports_automatic() override;
  Result<SessionView> start_automatic(const Context& ctx, std::string_view channel_id,
                                      std::string_view request_id, const Owner& owner,
                                      std::string_view client_name,
                                      const std::optional<LiveProfile>& profile,
                                      int64_t initial_bps, bool remote) override;
  // An automatic session whose outputs are adaptive ladders where the
  // player and the source allow one.
  Result<SessionView> start_adaptive(const Context& ctx, std::string_view channel_id,
                                     std::string_view request_id, const Owner& owner,
                                     std::string_view client_name,
                                     const std::optional<LiveProfile>& profile, int64_t initial_bps,
                                     bool remote) override;
  Result<SessionView> heartbeat_automatic(const Context& ctx, std::string_view id,
                                          const Owner& owner, bool paused, bool interacted,
                                          const AutomaticHeartbeat& hb) override;
  Result<SessionView> status(const Context& ctx, std::string_view id, const Owner& owner);
  // As status, but waits (at most 10 s) while the session is starting.
  Result<SessionView> status_wait(const Context& ctx, std::string_view id, Duration wait,
                                  const Owner& owner) override;
  // rendition_bitrate: the player's report of what it plays (0: none).
  Result<SessionView> heartbeat(const Context& ctx, std::string_view id, bool paused,
                                bool interacted, const Owner& owner, int64_t rendition_bitrate = 0);
  // A file of the owner's playing session for its player; every fetch
  // renews the lease.
  Result<LiveMedia> media(const Context& ctx, std::string_view id, std::string_view name,
                          const Owner& owner) override;
  // A channel change: runs start (the new session's ordinary start) for
  // the owner's sign-in, one change of a sign-in at a time, and decides
  // what happens to the session being left (replaced_id): it plays on
  // until the player reads the new one when a tuner and a conversion are
  // free, else it ends first. An unknown, ended or someone else's
  // replaced_id is ignored.
  Result<SessionView> start_replacing(const Context& ctx, std::string_view replaced_id,
                                      std::string_view request_id, const StartStep& start,
                                      const Owner& owner) override;
  // The stops return once the session has ended.
  Status stop(std::string_view id, const Owner& owner) override;
  Status admin_stop(std::string_view id) override;
  void stop_for_storage(std::string_view folder);
  void stop_matching(std::string_view source_id, std::string_view channel_id,
                     std::string_view reason);
  void stop_user(int64_t user_id, std::string_view reason);
  // The running top-level sessions, oldest first: every one, or the owner's sign-in's.
  std::vector<SessionView> activity(bool all, const Owner& owner) override;

  // The sweep each second until ctx ends, then close.
  void run(const Context& ctx);
  void sweep(Time now);
  // Ends every session ("server_stopped") and waits for every worker.
  void close();

  // ---- Tuners shared with recordings ----
  // Gives back a reservation: callable once.
  using Release = std::function<void()>;
  // One tuner of the source for the recorder's live source group; never
  // displaces anyone (tuner::kStreamTunersBusy when none is free).
  Result<Release> reserve_viewer_source(const Context& ctx, std::string_view key,
                                        std::string_view source_id);
  // One tuner for a recording, taken from a viewer when all are in use:
  // the viewer warned for this recording first, else the newest. Recordings
  // never displace recordings. Returns once the viewer has let go; when ctx
  // ends first the reservation is withdrawn and ctx's error returned.
  Result<Release> reserve_recording(const Context& ctx, std::string_view key,
                                    std::string_view source_id,
                                    const std::optional<RecordingWarning>& warning);
  // The stream of the reservation carries the channel for live viewers
  // only; takeover gives it back to a recording.
  void borrowed_recording(std::string_view key, std::string_view channel_id,
                          std::function<void()> takeover);
  // Withdraws that offer as a recording now uses the stream; false when a
  // recording has already claimed it.
  bool protect_recording(std::string_view key);
  // Stops every running shared session of the channel and waits for them.
  void stop_shared_channel(std::string_view channel_id, std::string_view reason);
  // Replaces the pending warnings and marks the viewers they will displace.
  void recording_warnings(std::vector<RecordingWarning> warnings);
  // Marks again from the pending warnings (after a session ended).
  void rewarn();
  // The recorder's hooks: whether it captures a channel already, and a
  // subscription to that capture.
  using Sharing = std::function<bool(std::string_view channel_id)>;
  using OpenRecording = std::function<Result<std::unique_ptr<io::Reader>>(
      const Context& ctx, std::string_view channel_id)>;
  void set_recording_input(Sharing sharing, OpenRecording open);
  // The recorder's shared stream of a source's channel, for shared sources.
  using JoinSource = std::function<Result<std::unique_ptr<io::Reader>>(
      const Context& ctx, std::string_view source_id, std::string_view channel_id)>;
  void set_shared_source_input(JoinSource join);

  // For the worker.
  // A shared session's stream: a reader of the recording's capture of its
  // channel, kept as the session's input (so its end can be waited for).
  Result<io::Reader*> open_recording(LiveSession& s);
  // Publishes a new playlist; ready turns a starting session "playing".
  void publish(LiveSession& s, std::shared_ptr<const std::string> playlist, bool ready);
  void set_playing(LiveSession& s, std::shared_ptr<const std::string> playlist) {
    publish(s, std::move(playlist), true);
  }
  // Publishes a ladder's verified state at once: its master (the session's
  // playlist), its member playlists and its master with language and
  // captions; a starting session turns "playing".
  void publish_family(LiveSession& s, std::shared_ptr<const std::string> master,
                      std::map<std::string, std::string, std::less<>> playlists,
                      std::shared_ptr<const std::string> apple);
  void fail_session(LiveSession& s, std::string_view reason);
  void stop_session(LiveSession& s, std::string_view reason);
  // The start deadline: a session still starting fails with the reason.
  void fail_if_starting(LiveSession& s, std::string_view reason);
  void set_output(LiveSession& s, std::string_view mode, std::string_view reason);
  void set_buffer_bytes(LiveSession& s, int64_t bytes);
  // The renditions of the session's ladder, shown by its viewers.
  void set_renditions(LiveSession& s, playback::AdaptiveStream renditions);
  // The registry's clock, which stamps what the sessions report.
  Clock& clock() { return clock_; }
  // What the inspection found and the captions flag the master announces.
  void set_source(LiveSession& s, const SourceInfo& source, int captions_flag);
  // Whether the owner may still watch; no access ends the session
  // ("access_revoked") and answers false. A check error lets it go on.
  bool start_allowed(LiveSession& s);
  Result<std::shared_ptr<LiveSession>> find(std::string_view id, const Owner& owner);
  Result<bool> authorized(const Context& ctx, const LiveSession& s);

 private:
  Result<bool> check_access(const Context& ctx, const LiveSession& s);
  SessionView view_locked(const LiveSession& s, Time now) const;
  void stop_locked(LiveSession& s, std::string_view reason);
  void finish(const std::shared_ptr<LiveSession>& s);
  std::shared_ptr<LiveSession> by_id(std::string_view id);
  void stop_all(std::vector<std::shared_ptr<LiveSession>> list, std::string_view reason);
  // Reservations and warnings; the callers hold the service's lock (and,
  // for warn_locked, the registry's).
  int64_t recorders_on(std::string_view source_id) const;
  std::string group_key_locked(const LiveSession& s) const;
  void forget_key(std::string_view key);
  void warn_locked(Time now, bool force);
  void mark_locked(LiveSession& s, const RecordingWarning& w, bool claim);
  // Channel change.
  struct Change {
    std::shared_ptr<LiveSession> overlap;  // the watched session, still playing
    std::vector<std::shared_ptr<LiveSession>> end;
    // Every session the change ends or overlaps; the new one takes their place.
    std::vector<std::shared_ptr<LiveSession>> left;
  };
  Change changing(std::string_view replaced_id, const Owner& owner);
  bool overlap_free(const std::shared_ptr<LiveSession>& s);
  SessionView overlap(const std::shared_ptr<LiveSession>& old, SessionView view);
  void took_place(const std::vector<std::shared_ptr<LiveSession>>& left, const std::string& id);
  void await_change(std::shared_ptr<LiveSession> next, std::shared_ptr<LiveSession> old,
                    Time deadline);
  Result<std::function<void()>> change_turn(const Context& ctx, const std::string& sign_in_id);
  bool playing_locked(const LiveSession& s) const;
  // Shared outputs.
  Result<std::shared_ptr<SharedLiveOutput>> acquire_output(LiveSession& viewer);
  void release_output(const std::shared_ptr<SharedLiveOutput>& out);
  void run_shared_viewer(const std::shared_ptr<LiveSession>& s);
  void spawn_locked(const std::shared_ptr<LiveSession>& s);
  // A session not registered after all: its input closed, its context
  // cancelled and its upload allowance freed.
  void drop_unregistered(LiveSession& s);
  // After a session's done: waits for its capture to give the tuner back
  // unless the tuner service's own stop ended it.
  void wait_released(LiveSession& s);
  // A request key already known: the session's view when the start asks
  // for the same, else kErrRequestReused; nothing when the key is new.
  std::optional<Result<SessionView>> reused_locked(std::string_view key,
                                                   std::string_view channel_id,
                                                   std::string_view quality,
                                                   const std::optional<LiveProfile>& profile,
                                                   std::string_view kind);
  // Automatic quality.
  void run_automatic(const std::shared_ptr<LiveSession>& s);
  Result<SessionView> start_auto_output(const std::shared_ptr<LiveSession>& s,
                                        std::string_view step);
  Result<SessionView> start_auto_output_kind(const std::shared_ptr<LiveSession>& s,
                                             std::string_view step, std::string_view kind);
  void prepare_auto_output(const std::shared_ptr<LiveSession>& s, const playback::StepChange& c);
  void reject_auto_output(LiveSession& s, std::string_view step, std::string_view status);
  void tick_automatic(const std::shared_ptr<LiveSession>& s,
                      std::chrono::steady_clock::time_point now);
  void take_output_view_locked(LiveSession& s, const LiveSession& out);
  void stop_output(const std::string& id, const Owner& owner);
  // Channel change's end of the sessions left: stops them all, then waits
  // for each and for its tuner.
  void end_replaced(std::vector<std::shared_ptr<LiveSession>> list);

  Service& service_;
  const db::LiveTvQueries& q_;
  SessionOptions opts_;
  SessionRunner runner_;
  Clock& clock_;
  CancelSource cancel_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LiveSession>, std::less<>> items_;         // guarded by mu_
  std::map<std::string, std::string, std::less<>> requests_;                       // guarded by mu_
  bool closed_ = false;                                                            // guarded by mu_
  uint64_t start_order_ = 0;                                                       // guarded by mu_
  std::vector<RecordingWarning> warnings_;                                         // guarded by mu_
  Sharing sharing_;                                                                // guarded by mu_
  OpenRecording open_recording_;                                                   // guarded by mu_
  JoinSource join_source_;                                                         // guarded by mu_
  std::map<std::string, std::shared_ptr<SharedLiveOutput>, std::less<>> outputs_;  // guarded by mu_
  // The tuner reservations, guarded by the tuner service's lock: each key's
  // source, the offers of streams that serve viewers only (with their
  // channels), and the offers a recording used.
  std::map<std::string, std::string, std::less<>> recorders_;
  std::map<std::string, std::function<void()>, std::less<>> recorder_takeovers_;
  std::map<std::string, std::string, std::less<>> recorder_channels_;
  std::set<std::string, std::less<>> recorder_taken_;
  // One change at a time per sign-in: each sign-in's waiters in arrival
  // order, the first holding the turn. Guarded by mu_.
  std::map<std::string, std::list<uint64_t>, std::less<>> turns_;
  uint64_t next_turn_ = 0;
  std::condition_variable turn_cv_;
  std::condition_variable auto_cv_;  // a proposal for an automatic session's worker
  TaskSet tasks_;
};

// The upload rate an output at the quality asks for: its cap (the
// source's rate when the plan passes it through) with a quarter and half a
// megabit to spare.
int64_t live_demand(std::string_view quality, const std::optional<LiveProfile>& profile,
                    const SourceInfo& source);
// The first step of an automatic session: "360", "480" or "720" when the
// measured link asks for one, else "1080".
std::string initial_live_quality(int64_t initial_bps, const SourceInfo& source);
// Why an automatic session's first output did not start.
std::string auto_start_failure(const Error& err);

// Characters (UTF-8 code points) in text: the bound of request ids and client names.
int64_t text_length(std::string_view text);

// Whether a start failed for want of room (a tuner, a session, temporary
// storage or upload allowance), also when wrapped: a channel change then
// ends the old session and tries once more.
bool crowded(const Error& err);

}  // namespace vc::livetv
