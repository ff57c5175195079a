/*
 * Keeps the table of live TV sessions and carries each one from its start through playing and
 * stopping to its purge. A start checks access, limits and free tuners, lists the record and
 * spawns a worker, which reports back through the publish, set and fail methods until finish makes
 * the record final. Status, heartbeat and media calls look a record up by its owner and check
 * access again; the sweep does the same for sessions nobody asks about. A stop only marks the
 * record and cancels its context, and callers that need the end wait for its done signal. The
 * mutex mu_ guards the maps and the changing fields of the records, and must not be held while
 * waiting for a session to end, because finish takes it.
 */
#include "livetv/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/log.h"
#include "db/errors.h"
#include "livetv/errors.h"
#include "livetv/live_output.h"
#include "playback/sessions/session.h"
#include "tuner/errors.h"

namespace vc::livetv {
namespace {

// Counts every record in the table, including ended ones that await their purge.
constexpr size_t kMaxRecords = 2048;
// Also includes ended records, so quick restarts use up this allowance until the sweep purges
// them.
constexpr int64_t kMaxPerSignIn = 64;
constexpr int64_t kMaxRequestId = 64;
constexpr int64_t kMaxClientName = 128;
// How long a session may go without a heartbeat or a successful media request before the sweep
// stops it.
constexpr int64_t kLeaseSeconds = 60;
constexpr int64_t kPauseSeconds = 300;
// Four hours and one minute since the viewer last interacted; heartbeats without that mark do not
// extend it.
constexpr int64_t kInactiveSeconds = 14'460;
// An ended record stays this long, so its owner can still read the final state and a repeated
// start request still finds it.
constexpr int64_t kPurgeSeconds = 120;
constexpr Duration kMaxWait = std::chrono::seconds(10);

// Whole nanoseconds from a to b.
int64_t nanos_between(Time a, Time b) {
  return b.unix_nano() - a.unix_nano();
}
// Strictly more than the limit: with 60 seconds, a gap of exactly 60 is not over, and one
// nanosecond more is.
bool over(Time since, Time now, int64_t seconds) {
  return nanos_between(since, now) > seconds * 1'000'000'000;
}

// Marks a check that could not be carried out, as opposed to one that said no. The result is
// recognised as kErrAccessCheck, while the cause stays in the message and the detail.
Error access_check_error(const Error& cause) {
  Error err(kErrAccessCheck);
  auto causes = std::make_shared<Causes>();
  causes->causes.push_back(cause);
  return std::move(err)
      .with_message(fmt::format("{}: {}", kErrAccessCheck.message, cause.message()))
      .with_detail(std::move(causes));
}

// Accepts the head, exactly nine digits and one of the suffixes, with nothing between or after.
// "segment-000000012.ts" passes for ".ts", while "segment-12.ts" leaves only five characters after
// the head and fails.
bool segment_name(std::string_view name, std::string_view suffix_a, std::string_view suffix_b) {
  constexpr std::string_view kHead = "segment-";
  if (!name.starts_with(kHead)) return false;
  name.remove_prefix(kHead.size());
  if (name.size() < 9) return false;
  for (char c : name.substr(0, 9))
    if (c < '0' || c > '9') return false;
  name.remove_prefix(9);
  // An empty second suffix means there is none; without that test a bare "segment-000000012" would
  // match it.
  return name == suffix_a || (!suffix_b.empty() && name == suffix_b);
}

// A name of one rendition of an adaptive ladder.
bool ladder_name(std::string_view name) {
  // No head is the start of another, so the first match decides. "low-init.mp4" passes, and
  // "low-segment-000000001.ts" does not, as ladder segments are .m4s only.
  for (std::string_view head : {"low-", "high-", "audio-"}) {
    if (!name.starts_with(head)) continue;
    std::string_view rest = name.substr(head.size());
    return rest == "live.m3u8" || rest == "init.mp4" || segment_name(rest, ".m4s", "");
  }
  return false;
}

}  // namespace

// The full list of file names that media will serve. No accepted name contains a slash, which
// keeps the path built from it inside the session's folder; a new form has to keep that true.
bool live_media_name(std::string_view name) {
  return name == "live.m3u8" || name == "master.m3u8" || name == "init.mp4" ||
         segment_name(name, ".ts", ".m4s") || ladder_name(name);
}

void LiveMedia::close() {
  // The file is closed before the callback runs, because the callback may delete the folder that
  // holds it.
  if (file_.reader) file_.reader.reset();
  // Taking the callback out first means a second close cannot run it again.
  if (auto closed = std::exchange(closed_, nullptr)) closed();
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count as one: C3 masks to C0 and is counted, A9 masks to 80 and is skipped.
int64_t text_length(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Sessions::Sessions(Service& service, const db::LiveTvQueries& q, SessionOptions opts,
                   SessionRunner runner, Clock& clock)
    : service_(service),
      q_(q),
      opts_(std::move(opts)),
      runner_(std::move(runner)),
      clock_(clock),
      cancel_(Context::background()) {
  // From here on a change announced by the service stops the sessions it names. The hook returns
  // only when those have ended.
  service_.set_change_hook(
      [this](std::string_view source, std::string_view channel, std::string_view reason) {
        stop_matching(source, channel, reason);
      });
}

Sessions::~Sessions() {
  // Workers use this object's members, so they are stopped and joined before any member is
  // destroyed.
  close();
}

// ---- Starting -------------------------------------------------------------------

Result<SessionView> Sessions::start(const Context& ctx, std::string_view channel_id,
                                    std::string_view quality_in, std::string_view request_id,
                                    const Owner& owner, std::string_view client_name,
                                    const std::optional<LiveProfile>& profile) {
  TRY(validate_live_profile(profile));
  // With sharing on, everything below is bypassed and the quality is passed on as received,
  // without the default.
  if (opts_.share_sources)
    return start_shared(
        ctx, channel_id, quality_in, request_id,
        SharedStart{.owner = owner, .client_name = std::string(client_name), .profile = profile});
  std::string quality(quality_in.empty() ? "1080" : quality_in);
  if (quality != "1080" && quality != "720" && quality != "480" && quality != "360")
    return fail(kErrQuality);
  // Counted in characters, as the API counts them: a request id of 40 CJK
  // characters is valid there and must be here too.
  int64_t request_len = text_length(request_id);
  // A request ID needs 1 to 64 characters. The client name may be empty but not longer than 128.
  if (owner.sign_in_id.empty() || request_len < 1 || request_len > kMaxRequestId ||
      text_length(client_name) > kMaxClientName)
    return fail(kErrSessionNotFound);

  // The service's hold comes before mu_, and code that needs both must keep that order. Both last
  // to the end of the start, so counting tuners and listing the record are one step: two starts
  // cannot both take the last tuner.
  auto service_lock = service_.hold();
  std::lock_guard lock(mu_);
  auto allowed = service_.allows(ctx, owner.admin, owner.viewer);
  // A failed check refuses just like a plain no. Running sessions are treated more gently: there a
  // failed check lets them go on.
  if (!allowed || !*allowed) return fail(kErrAccessOff);
  if (closed_) return fail(playback::kErrSessionStopped);

  // The same sign-in repeating a request ID gets its existing session back, so a retried start
  // does not take a second tuner. If the channel, quality or profile differs, the ID counts as
  // reused and is refused.
  std::string key = owner.sign_in_id + "/" + std::string(request_id);
  if (auto r = requests_.find(key); r != requests_.end()) {
    auto it = items_.find(r->second);
    if (it != items_.end()) {
      const auto& s = *it->second;
      if (s.view.channel.id == channel_id && s.view.quality == quality && s.profile == profile &&
          s.output_kind.empty())
        return view_locked(s, clock_.now());
      return fail(kErrRequestReused);
    }
  }
  // Tested after the lookup above, so a retry still gets its answer when the table is full.
  if (items_.size() >= kMaxRecords) return fail(playback::kErrTooManySessions);

  auto channel = TRY(q_.get_live_channel(ctx, channel_id));
  if (!channel.enabled || !channel.available || channel.copy_protected) return fail(kErrAccessOff);
  auto source = TRY(q_.get_live_source(ctx, channel.source_id));
  if (!source.enabled) return fail(kErrAccessOff);

  // The two counts follow different rules. The first takes in ended records but leaves out
  // sessions that have a parent; the second takes only running sessions that do not share a
  // recording's stream.
  int64_t mine = 0, on_source = 0;
  for (const auto& [id, s] : items_) {
    if (s->owner.sign_in_id == owner.sign_in_id && s->parent_id.empty()) ++mine;
    if (s->source_id == source.id && !s->ended() && !s->shared) ++on_source;
  }
  if (mine >= kMaxPerSignIn) return fail(playback::kErrTooManySessions);
  on_source += recorders_on(source.id);
  if (opts_.recordings_on) on_source += opts_.recordings_on(source.id);
  // A channel being recorded lends the recording's stream: the viewer
  // reads that capture and needs no tuner of its own.
  const bool shared = sharing_ && sharing_(channel.id);
  // With two tuners, one running session and one recording make the count 2, and a third user of
  // the source is refused unless it can share.
  if (!shared && on_source >= source.tuner_count) return fail(tuner::kStreamTunersBusy);

  // These admissions come after the refusals above. Nothing after on_admit can return an error, so
  // an admitted session always gets a worker; keep new checks above it.
  if (opts_.admit_storage) TRY(opts_.admit_storage());
  auto id = TRY(new_id());
  if (opts_.on_admit) TRY(opts_.on_admit(ctx, id, quality));

  Time now = clock_.now();
  // The session's context descends from cancel_, so cancelling that one ends every session.
  auto s = std::make_shared<LiveSession>(cancel_.context());
  s->id = id;
  s->start_order = ++start_order_;
  s->shared = shared;
  s->owner = owner;
  s->request_id = std::string(request_id);
  s->source_id = source.id;
  // Address and device are kept as they were at the start; check_access later compares them with
  // the database to notice a source that has moved.
  s->address = source.address;
  s->device_id = source.device_id;
  s->path = channel.stream_path;
  s->profile = profile;
  // Starting counts as an interaction, so the inactivity limit runs from here.
  s->interacted_at = now;
  auto& v = s->view;
  v.id = id;
  v.state = std::string(kStarting);
  v.channel.id = channel.id;
  v.channel.source_id = channel.source_id;
  v.channel.number = channel.number;
  v.channel.name = channel.name;
  v.channel.enabled = v.channel.available = true;  // as checked above
  v.quality = quality;
  v.user_id = owner.user_id;
  v.user_name = owner.name;
  v.client_name = std::string(client_name);
  v.started_at = now;
  v.last_seen_at = now;
  v.url = fmt::format("/api/live-tv/sessions/{}/hls/live.m3u8", id);

  // The record is in both maps before the worker is spawned, and mu_ is still held, so the
  // worker's first report has to wait until the start is complete.
  items_.emplace(id, s);
  requests_[key] = id;
  // A viewer starting on a crowded source sees a pending takeover at once.
  warn_locked(now, false);
  spawn_locked(s);
  return view_locked(*s, now);
}

// The worker has returned: the record becomes final. A producer's end
// fails every viewer of its output still running, with its reason.
void Sessions::finish(const std::shared_ptr<LiveSession>& s) {
  // The cast gives null when there is no input or it is of another kind, and then nothing is
  // closed here.
  if (auto* c = dynamic_cast<LiveCapture*>(s->input.get())) c->close();
  // The counterpart of on_admit, called with the same ID; producers are left out.
  if (!s->producer && opts_.on_end) opts_.on_end(s->id);
  std::vector<std::shared_ptr<LiveSession>> orphans;
  {
    std::lock_guard lock(mu_);
    auto& v = s->view;
    // A failure keeps its state and reason; every other end becomes stopped, even when the session
    // never played.
    if (v.state != kFailed) v.state = std::string(kStopped);
    // The producer's figures are copied into the record now, since view_locked no longer consults
    // the producer once the session has ended.
    if (s->output && s->output->producer) {
      const auto& pv = s->output->producer->view;
      v.mode = pv.mode;
      v.mode_reason = pv.mode_reason;
      v.buffer_bytes = pv.buffer_bytes;
      v.adaptive = pv.adaptive;
    }
    s->ended_at = clock_.now();
    s->playlist.reset();
    if (s->producer)
      for (const auto& [id, viewer] : items_) {
        // Viewers that have ended or are already cancelled keep the reason they have.
        if (!viewer->output || viewer->output->producer != s || viewer->ended() ||
            viewer->ctx().done())
          continue;
        viewer->view.state = std::string(kFailed);
        viewer->view.reason = v.reason;
        orphans.push_back(viewer);
      }
  }
  for (auto& o : orphans) o->cancel.cancel();
  s->cancel.cancel();
  // Signalled last, so whoever waits for it finds the final state and the end time in place.
  s->done.cancel();
  rewarn();
}

// ---- Views and lookups ------------------------------------------------------------

SessionView Sessions::view_locked(const LiveSession& s, Time now) const {
  SessionView v = s.view;
  if (s.replacing && playing_locked(*s.replacing)) v.replacing = s.replacing->id;
  // A viewer of a shared output shows what its producer makes.
  if (s.output && s.output->producer && !s.ended()) {
    const auto& pv = s.output->producer->view;
    v.mode = pv.mode;
    v.mode_reason = pv.mode_reason;
    v.buffer_bytes = pv.buffer_bytes;
    v.adaptive = pv.adaptive;
  }
  if (!v.paused || s.paused_at.is_zero()) {
    v.pause_remaining_seconds = kPauseSeconds;
  } else {
    // Whole seconds are dropped from the elapsed time: 42.9 seconds into a pause leaves 300 - 42 =
    // 258. The clamp gives 0 between expiry and the sweep's stop, and at most 300 if the clock
    // steps back.
    int64_t left = kPauseSeconds - nanos_between(s.paused_at, now) / 1'000'000'000;
    v.pause_remaining_seconds = std::clamp<int64_t>(left, 0, kPauseSeconds);
  }
  return v;
}

// Sign-in and user must both match, and someone else's ID gives the same error as an unknown one.
// The shared pointer keeps the record alive after the lock is released, even if the sweep purges
// it.
Result<std::shared_ptr<LiveSession>> Sessions::find(std::string_view id, const Owner& owner) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || it->second->owner.sign_in_id != owner.sign_in_id ||
      it->second->owner.user_id != owner.user_id)
    return fail(kErrSessionNotFound);
  return it->second;
}

// Has no owner check, so it suits only callers that act with authority over every session.
std::shared_ptr<LiveSession> Sessions::by_id(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

// True or false is a definite answer, while an error means that none could be had. Callers depend
// on the difference: a no ends the session, an error does not. Without a validator the answer is
// no.
Result<bool> Sessions::check_access(const Context& ctx, const LiveSession& s) {
  if (!opts_.validate) return false;
  auto who = opts_.validate(ctx, s.owner.sign_in_id);
  if (!who) {
    if (failed_with(who.error(), kErrSignInEnded)) return false;
    return fail(who.error());
  }
  if (who->user_id != s.owner.user_id) return false;
  if (!TRY(service_.allows(ctx, who->admin, who->viewer))) return false;
  auto source = q_.get_live_source(ctx, s.source_id);
  if (!source) {
    // A missing row means the source was removed, which is a no; any other database error leaves
    // the question open.
    if (source.error().is(db::kNoRows)) return false;
    return fail(source.error());
  }
  if (!source->enabled || source->device_id != s.device_id || source->address != s.address)
    return false;
  auto channel = q_.get_live_channel(ctx, s.view.channel.id);
  if (!channel) {
    if (channel.error().is(db::kNoRows)) return false;
    return fail(channel.error());
  }
  // Availability is left out on purpose of this test's callers: a start requires it, but a channel
  // that drops out of the lineup does not cut a session already running.
  return channel->enabled && !channel->copy_protected;
}

Result<bool> Sessions::authorized(const Context& ctx, const LiveSession& s) {
  auto ok = check_access(ctx, s);
  // When the caller's context has ended, a no may only reflect the interrupted lookup. Turning it
  // into an error keeps a client that hangs up from having its session stopped as revoked.
  if (ok && !*ok && ctx.done()) ok = fail(ctx.err().value_or(Error(kCanceled)));
  if (!ok) return fail(access_check_error(ok.error()));
  return *ok;
}

// Tells whether a session may proceed. A failed check is logged and lets it, a definite no fails
// the session, and an ended context returns false while leaving the recorded reason alone.
bool Sessions::start_allowed(LiveSession& s) {
  auto ok = authorized(s.ctx(), s);
  if (!ok) {
    if (s.ctx().done()) return false;
    log::warn("live access check failed; the session goes on",
              {{"session", s.id}, {"err", ok.error()}});
    return true;
  }
  if (!*ok) {
    fail_session(s, "access_revoked");
    return false;
  }
  return true;
}

// ---- Status and heartbeats -----------------------------------------------------------

Result<SessionView> Sessions::status(const Context& ctx, std::string_view id, const Owner& owner) {
  // A definite no also stops the session, so merely asking for its status ends one whose access
  // was withdrawn.
  auto s = TRY(find(id, owner));
  if (!TRY(authorized(ctx, *s))) {
    stop_session(*s, "access_revoked");
    return fail(kErrAccessOff);
  }
  std::lock_guard lock(mu_);
  return view_locked(*s, clock_.now());
}

Result<SessionView> Sessions::status_wait(const Context& ctx, std::string_view id, Duration wait,
                                          const Owner& owner) {
  auto first = TRY(status(ctx, id, owner));
  if (wait <= Duration::zero() || first.state != kStarting) return first;
  auto s = TRY(find(id, owner));
  // Ends at whichever comes first: the caller's context, the wait, readiness or the session's end.
  // A wait of 30 seconds is cut to 10.
  CancelSource waiter(ctx, std::min(wait, kMaxWait));
  // Both registrations refer to waiter and are declared after it, so they are destroyed before it.
  auto on_ready = s->ready.context().on_done([&waiter] { waiter.cancel(); });
  auto on_end = s->ctx().on_done([&waiter] { waiter.cancel(); });
  waiter.context().wait();
  if (ctx.done()) return first;
  // A full status call, so access is checked again after the wait and the view is current.
  return status(ctx, id, owner);
}

Result<SessionView> Sessions::heartbeat(const Context& ctx, std::string_view id, bool paused,
                                        bool interacted, const Owner& owner,
                                        int64_t rendition_bitrate) {
  // Called for its access check; the view it returns is dropped. The record is looked up again
  // below because the sweep may have purged it while the lock was free.
  TRY(status(ctx, id, owner));
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return fail(kErrSessionNotFound);
  auto& s = *it->second;
  Time now = clock_.now();
  // A session that is ending is not revived, but its view is still returned so that the player
  // learns the reason.
  if (!s.ended() && s.view.state != kStopping) {
    s.view.last_seen_at = now;
    s.view.paused = paused;
    // Only the first paused beat sets the time, so repeating it does not prolong the pause.
    // Playing again clears it, and a zero time means no pause is being timed.
    if (!paused)
      s.paused_at = Time();
    else if (s.paused_at.is_zero())
      s.paused_at = now;
    if (interacted) s.interacted_at = now;
    // Zero or less means nothing was reported, and the earlier value stays.
    if (rendition_bitrate > 0) s.rendition_bitrate = rendition_bitrate;
  }
  return view_locked(s, now);
}

// ---- Media -------------------------------------------------------------------------

Result<LiveMedia> Sessions::media(const Context& ctx, std::string_view id, std::string_view name,
                                  const Owner& owner) {
  if (!live_media_name(name)) return fail(kErrSessionNotFound);
  auto s = TRY(find(id, owner));
  if (!TRY(authorized(ctx, *s))) {
    stop_session(*s, "access_revoked");
    return fail(kErrAccessOff);
  }
  std::lock_guard lock(mu_);
  // Nothing is served before the first publish or once a stop has begun.
  if (s->view.state != kPlaying || s->ctx().done()) return fail(kErrSessionNotFound);
  // A viewer of a shared output is served its producer's files.
  const std::shared_ptr<LiveSession> files =
      s->output && s->output->producer ? s->output->producer : s;
  // A ladder's names belong to ladder outputs only, and a ladder has no
  // single-rendition files of its own.
  const bool ladder = files->output_kind == "ladder";
  // A ladder refuses "init.mp4" and a plain output refuses "low-init.mp4". The two common playlist
  // names pass for either and are sorted out below.
  if (ladder_name(name) != ladder && name != "live.m3u8" && name != "master.m3u8")
    return fail(kErrSessionNotFound);
  Time now = clock_.now();
  if (name == "live.m3u8") {
    if (!files->playlist) return fail(kErrSessionNotFound);
    // The fetch renews the lease of the viewer's own record, not that of the producer whose files
    // are served.
    s->view.last_seen_at = now;
    return LiveMedia(files->playlist);
  }
  if (ladder && (name == "master.m3u8" || name.ends_with("-live.m3u8"))) {
    // Only what the worker verified and published is handed out.
    std::shared_ptr<const std::string> text;
    if (name == "master.m3u8") {
      text = files->apple;
    } else if (files->family_playlists) {
      if (auto it = files->family_playlists->find(name); it != files->family_playlists->end())
        text = std::shared_ptr<const std::string>(files->family_playlists, &it->second);
    }
    if (!text) return fail(kErrSessionNotFound);
    s->view.last_seen_at = now;
    return LiveMedia(std::move(text));
  }
  if (name == "master.m3u8") {
    s->view.last_seen_at = now;
    // Built for each request, because the bitrate belongs to this viewer while captions and source
    // come from the record that makes the files.
    return LiveMedia(std::make_shared<const std::string>(
        live_master(files->captions_flag, s->rendition_bitrate, files->source)));
  }
  // The path comes from the record's id and a name checked above, never
  // from the request's id.
  const std::string folder = (std::filesystem::path(opts_.dir) / files->id).string();
  auto file = TRY(playback::open_segment(folder + "/" + std::string(name)));
  s->view.last_seen_at = now;
  // The player has the new channel's picture: a session it replaces may go.
  // An automatic session's player reads its outputs, and it is the logical
  // session that replaced the old one: without this the old channel's tuner
  // and encoder ran on to the change's deadline beside the new start.
  LiveSession* changed = s.get();
  if (!s->parent_id.empty())
    if (auto parent = items_.find(s->parent_id); parent != items_.end())
      changed = parent->second.get();
  // Only a media segment counts; playlists and init files do not. The flag makes the signal go out
  // once.
  if ((name.starts_with("segment-") || (ladder && name.ends_with(".m4s"))) && changed->read &&
      !changed->change_read) {
    changed->change_read = true;
    changed->read->cancel();
  }
  // A weak reference, so an open file does not keep a purged record alive. The folder is captured
  // by value for the same reason.
  std::weak_ptr<LiveSession> weak = files;
  return LiveMedia(std::move(file), [this, weak, folder] {
    auto held = weak.lock();
    bool ended = true;  // a record already purged has ended too
    if (held) {
      std::lock_guard lock(mu_);
      ended = held->ended();
    }
    // While the session runs, its folder stays when a file is closed. After the end, closing a
    // file removes the whole folder.
    if (!ended) return;
    if (opts_.remove_dir) {
      opts_.remove_dir(folder);
    } else {
      // The error is dropped, as a folder that is already gone is no failure here.
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  });
}

// ---- Stopping -------------------------------------------------------------------------

void Sessions::stop_locked(LiveSession& s, std::string_view reason) {
  // The caller holds mu_. The first reason wins: a session that is stopping, failed or ended is
  // left unchanged. Cancelling only asks the worker to return, and finish does the rest.
  if (s.ended() || s.view.state == kStopping || s.view.state == kFailed) return;
  s.view.state = std::string(kStopping);
  s.view.reason = std::string(reason);
  s.cancel.cancel();
}

void Sessions::stop_session(LiveSession& s, std::string_view reason) {
  std::lock_guard lock(mu_);
  stop_locked(s, reason);
}

// A stop or failure already recorded keeps its reason, but the context is cancelled in every case.
void Sessions::fail_session(LiveSession& s, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (s.view.state != kStopping && s.view.state != kFailed) {
      s.view.state = std::string(kFailed);
      s.view.reason = std::string(reason);
    }
  }
  s.cancel.cancel();
}

void Sessions::publish(LiveSession& s, std::shared_ptr<const std::string> playlist, bool ready) {
  {
    std::lock_guard lock(mu_);
    // The output time moves only when the text is new, so publishing the same playlist again does
    // not pass for progress. It uses the steady clock, which changes to the wall time do not
    // disturb.
    if (!s.playlist || !playlist || *s.playlist != *playlist)
      s.output_at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        clock_.steady_now().time_since_epoch())
                        .count() +
                    1;  // never 0, which means nothing published
    s.playlist = std::move(playlist);
    // Later calls just replace the playlist; the change to playing and its time happen once.
    if (!ready || s.view.state != kStarting) return;
    s.view.state = std::string(kPlaying);
    s.view.ready_at = clock_.now();
  }
  // Cancelling is used here as a one-time signal that wakes status_wait. It comes after mu_ is
  // released, since the woken caller needs that lock.
  s.ready.cancel();
}

void Sessions::publish_family(LiveSession& s, std::shared_ptr<const std::string> master,
                              std::map<std::string, std::string, std::less<>> playlists,
                              std::shared_ptr<const std::string> apple) {
  auto members =
      std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(playlists));
  {
    std::lock_guard lock(mu_);
    // The playlists are swapped under one lock, so no request sees a mix of two publishes. Unlike
    // publish, the output time moves on every call, and the first call is enough to make a
    // starting session play.
    s.family_playlists = std::move(members);
    s.apple = std::move(apple);
    s.output_at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.steady_now().time_since_epoch())
            .count() +
        1;
    s.playlist = std::move(master);
    if (s.view.state != kStarting) return;
    s.view.state = std::string(kPlaying);
    s.view.ready_at = clock_.now();
  }
  s.ready.cancel();
}

void Sessions::fail_if_starting(LiveSession& s, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    // Once the session has left the starting state this does nothing, not even cancel, whereas
    // fail_session cancels regardless.
    if (s.view.state != kStarting) return;
    s.view.state = std::string(kFailed);
    s.view.reason = std::string(reason);
  }
  s.cancel.cancel();
}

void Sessions::set_output(LiveSession& s, std::string_view mode, std::string_view reason) {
  // For a shared output these values live on the producer's record, and view_locked shows them to
  // its viewers.
  std::lock_guard lock(mu_);
  s.view.mode = std::string(mode);
  s.view.mode_reason = std::string(reason);
}

void Sessions::set_buffer_bytes(LiveSession& s, int64_t bytes) {
  std::lock_guard lock(mu_);
  s.view.buffer_bytes = bytes;
}

void Sessions::set_renditions(LiveSession& s, playback::AdaptiveStream renditions) {
  std::lock_guard lock(mu_);
  s.view.adaptive = std::move(renditions);
}

void Sessions::set_source(LiveSession& s, const SourceInfo& source, int captions_flag) {
  std::lock_guard lock(mu_);
  // Both values feed the master playlist that media builds on request.
  s.source = source;
  s.captions_flag = captions_flag;
}

Status Sessions::stop(std::string_view id, const Owner& owner) {
  auto s = TRY(find(id, owner));
  stop_session(*s, "stopped");
  // Blocks until the worker has finished. For a session that has already ended the signal is set,
  // so stopping twice does no harm.
  s->done.context().wait();
  wait_released(*s);
  return {};
}

Status Sessions::admin_stop(std::string_view id) {
  // Looks the session up by ID alone, so the right to do this has to be settled by the caller.
  auto s = by_id(id);
  if (!s) return fail(kErrSessionNotFound);
  stop_session(*s, "stopped_by_admin");
  s->done.context().wait();
  wait_released(*s);
  return {};
}

void Sessions::stop_for_storage(std::string_view folder) {
  auto s = by_id(folder);
  // A shared output's folder is its producer's: its end fails its viewers.
  if (!s) {
    std::lock_guard lock(mu_);
    // A producer is reached through its output when the session table does not list it. A folder
    // that matches neither is ignored.
    for (const auto& [key, out] : outputs_)
      if (out->producer->id == folder) s = out->producer;
  }
  if (!s) return;
  stop_session(*s, "storage_limit");
  s->done.context().wait();
  wait_released(*s);
}

void Sessions::stop_all(std::vector<std::shared_ptr<LiveSession>> list, std::string_view reason) {
  // All sessions are told to stop before any is waited for, so the wait is as long as the slowest
  // and not the sum. The caller must not hold mu_, or finish could never complete.
  for (auto& s : list) stop_session(*s, reason);
  for (auto& s : list) s->done.context().wait();
}

void Sessions::stop_matching(std::string_view source_id, std::string_view channel_id,
                             std::string_view reason) {
  std::vector<std::shared_ptr<LiveSession>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : items_)
      if ((source_id.empty() || s->source_id == source_id) &&
          (channel_id.empty() || s->view.channel.id == channel_id)) {
        s->service_stop = true;
        list.push_back(s);
      }
  }
  stop_all(std::move(list), reason);
}

void Sessions::stop_user(int64_t user_id, std::string_view reason) {
  std::vector<std::shared_ptr<LiveSession>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : items_)
      if (s->owner.user_id == user_id) list.push_back(s);
  }
  stop_all(std::move(list), reason);
}

std::vector<SessionView> Sessions::activity(bool all, const Owner& owner) {
  std::vector<SessionView> out;
  std::lock_guard lock(mu_);
  Time now = clock_.now();
  // Sessions with a parent are left out, so an automatic session appears once and not again for
  // its outputs.
  for (const auto& [id, s] : items_)
    if (s->parent_id.empty() && !s->ended() && (all || s->owner.sign_in_id == owner.sign_in_id))
      out.push_back(view_locked(*s, now));
  // Stable, so sessions with equal start times keep the order of the map.
  std::stable_sort(out.begin(), out.end(), [](const SessionView& a, const SessionView& b) {
    return a.started_at < b.started_at;
  });
  return out;
}

// ---- The sweep and the end ------------------------------------------------------------------

void Sessions::sweep(Time now) {
  // The work is in two passes: purging and collecting under the lock, then checking each session
  // without it, because an access check does lookups that would hold up every other caller.
  std::vector<std::shared_ptr<LiveSession>> running;
  {
    std::lock_guard lock(mu_);
    for (auto it = items_.begin(); it != items_.end();) {
      auto& s = *it->second;
      if (s.ended() && over(s.ended_at, now, kPurgeSeconds)) {
        // Erased together with the record, using the key form of start; otherwise the map of
        // requests would keep growing.
        requests_.erase(s.owner.sign_in_id + "/" + s.request_id);
        it = items_.erase(it);
        continue;
      }
      if (!s.ended()) running.push_back(it->second);
      ++it;
    }
  }
  for (auto& s : running) {
    std::string reason;
    {
      std::lock_guard lock(mu_);
      // The lease comes first, so a silent session is reported as expired even if it was also
      // paused. One that still sends paused heartbeats keeps its lease and ends by the pause
      // limit.
      if (over(s->view.last_seen_at, now, kLeaseSeconds))
        reason = "lease_expired";
      else if (s->view.paused && !s->paused_at.is_zero() && over(s->paused_at, now, kPauseSeconds))
        reason = "pause_expired";
      else if (over(s->interacted_at, now, kInactiveSeconds))
        reason = "inactive";
    }
    // The lookup is spared for sessions that are to stop anyway.
    if (reason.empty()) {
      auto ok = authorized(cancel_.context(), *s);
      if (!ok) {
        // During shutdown the cancelled context itself makes checks fail, so that case is not
        // logged.
        if (!cancel_.context().done())
          log::warn("live access check failed; the session plays on",
                    {{"session", s->id}, {"err", ok.error()}});
        continue;
      }
      if (!*ok) reason = "access_revoked";
    }
    if (!reason.empty()) stop_session(*s, reason);
  }
}

// Sweeps about once a second until its context ends, then closes, so returning from here means
// that all sessions have been stopped.
void Sessions::run(const Context& ctx) {
  while (clock_.sleep(ctx, std::chrono::seconds(1))) sweep(clock_.now());
  close();
}

void Sessions::close() {
  {
    std::lock_guard lock(mu_);
    // Set before the sessions are collected: a start that gets the lock later is refused, and an
    // earlier one is already in the table and gets stopped.
    closed_ = true;
  }
  stop_matching("", "", "server_stopped");
  // Ends whatever still depends on the shared context, so that the join below does not wait on it.
  cancel_.cancel();
  tasks_.join();
}

}  // namespace vc::livetv
