/*
 * Keeps a live table of plays in step with what players report, and carries each finished play
 * through to a stop event and a closed row. A begin inserts a record, reports and byte counts
 * update it, and a stop, a termination, a timeout or a replacing begin takes it out as an Ending
 * that end_play settles. Deleting an account is the exception: its plays leave without an Ending.
 * Stopped ids are remembered apart from the live table, so late reports still learn of the stop.
 * Methods copy what they need under mu_, release it, and only then reach the database, bus and
 * session manager.
 */
#include "activity/tracker.h"

#include "activity/play.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "db/queries.h"
#include "events/events.h"
#include "netguard/guard.h"

namespace vc::activity {

namespace {

// Accrual per report is capped so that a player that went quiet (a laptop
// lid closed, a lost network) is not credited with the whole silence.
constexpr Duration kPlayingCap = std::chrono::seconds(20);
// Caps paused and buffering time. A 45 s gap between reports adds 45 s to a paused play but only
// 20 s to a playing one.
constexpr Duration kOtherCap = std::chrono::seconds(60);
// Applies while nothing changes; a state change is written at once.
constexpr Duration kRowEvery = std::chrono::seconds(30);
constexpr Duration kPublishEvery = std::chrono::seconds(5);
// The test is strictly greater, so a play silent for exactly 120 s survives that pass.
constexpr Duration kSilentAfter = std::chrono::seconds(120);
constexpr Duration kStopsKept = std::chrono::hours(1);
constexpr Duration kLinksKept = std::chrono::hours(6);
// Each mark starts this span afresh; no call clears it, the mark simply lapses.
constexpr Duration kPacedFor = std::chrono::seconds(35);
constexpr Duration kReapEvery = std::chrono::seconds(15);
constexpr Duration kTrimEvery = std::chrono::hours(6);
// With a length of 3,600,000 ms, a stop at 3,598,000 ms or later is stored as "ended" instead of
// "stopped" or "closed".
constexpr int64_t kEndSlackMs = 2000;
// The ring must cover at least kBandwidthWindow seconds, or live() would sum fewer seconds than it
// divides by.
constexpr int64_t kRateSlots = kRateSlotCount;
constexpr int64_t kBandwidthWindow = 30;

// Truncates toward zero; the dropped fraction of a millisecond is not carried to the next report.
int64_t whole_ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// "stopped" and "closed" are deliberately not in this set: apply then leaves the play's last live
// state in place, and heartbeat handles the end itself.
bool is_live_state(std::string_view s) {
  return s == "playing" || s == "paused" || s == "buffering";
}

}  // namespace

// The message travels twice: inside the readable text, and bare in the detail that as_terminated
// hands back, so a caller need not parse the text. The text is built first because the message is
// moved into the detail.
Error terminated_error(std::string message) {
  std::string text = "this play was stopped by the server's admin";
  if (!message.empty()) text += ": " + message;
  auto detail = std::make_shared<TerminatedError>();
  detail->message = std::move(message);
  return Error(ErrorKind::PermissionDenied, std::move(text)).with_detail(std::move(detail));
}

const TerminatedError* as_terminated(const Error& err) {
  return err.as<TerminatedError>();
}

// Everything the end of a play needs, copied under mu_ as the play leaves
// the live table.
struct Tracker::Ending {
  std::string id;
  int64_t user_id = 0;
  RowValues values;
  int64_t pos = 0;
  std::string reason;
  std::string message;
  // The end time to store: the last report for a timeout, the moment of removal otherwise.
  Time at;
  // Copied from cfg_ because end_play runs without mu_ and still has to choose the audience.
  bool household = false;
  // False when a new play took over the id: the upload booking under the
  // id is the new play's now, released when that one ends.
  bool release_booking = true;
};

// The bus, the session manager and the clock are held by pointer or reference, not owned, so they
// must outlive the tracker.
Tracker::Tracker(TrackerOptions o)
    : queries_(o.queries),
      bus_(o.bus),
      log_(o.log ? *o.log : log::default_logger()),
      sessions_(o.sessions),
      clock_(o.clock ? *o.clock : system_clock()),
      on_end_(std::move(o.on_end)),
      cfg_(o.config),
      upgrade_ready_(std::move(o.upgrade_ready)) {}

// Defined here, where Play is a complete type: the header only declares it, and destroying the
// unique_ptr values of plays_ needs the full definition.
Tracker::~Tracker() = default;

Time Tracker::now() const {
  return clock_.now();
}

Config Tracker::config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

void Tracker::set_config(Config cfg) {
  {
    std::lock_guard lk(mu_);
    cfg_ = cfg;
  }
  // Raised after the new settings are in place, so a reader that sees the new number also reads
  // the new settings.
  ++version_;
}

namespace {

// A full copy, so that the row can be written after mu_ is released while further reports change
// the play.
Tracker::RowValues values_of(const Tracker::Play& p) {
  Tracker::RowValues v;
  v.row = p.row;
  v.state = p.state;
  v.last_seen = p.last_seen;
  v.played_ms = p.played_ms;
  v.paused_ms = p.paused_ms;
  v.buffering_ms = p.buffering_ms;
  v.start_pos = p.start_pos;
  v.pos = p.pos;
  v.max_pos = p.max_pos;
  v.duration_ms = p.duration_ms;
  v.completed = p.completed;
  v.stream = p.stream;
  v.bytes = p.bytes;
  v.auto_json = auto_json_of(p.quality);
  return v;
}

// Leaves reason and message unset; only the stop event in end_play fills them.
PlayEvent event_of(const Tracker::Play& p) {
  return PlayEvent{.play_id = p.id, .user_id = p.user_id, .state = p.state, .position_ms = p.pos};
}

// Applies one report; true when the state changed.
bool apply(Tracker::Play& p, const Beat& b, Time now) {
  // The time since the last report belongs to the state the play was in until now, so it is
  // credited before the state changes. A play that was "playing" and reports "paused" 10 s later
  // gains 10,000 ms of played time and none of paused time.
  Duration gap = now.since(p.state_at);
  // A clock set back between two reports would otherwise subtract time from the totals.
  if (gap < Duration::zero()) gap = Duration::zero();
  gap = std::min(gap, p.state == "playing" ? kPlayingCap : kOtherCap);
  const int64_t ms = whole_ms(gap);
  if (p.state == "playing")
    p.played_ms += ms;
  else if (p.state == "paused")
    p.paused_ms += ms;
  else
    p.buffering_ms += ms;
  // Moves on each report, not just on a state change, or the next report would credit the same
  // span again. live() also extrapolates the position from here.
  p.state_at = now;
  p.last_seen = now;
  // A negative position means the report carries none; the last known one stays.
  if (b.position_ms >= 0) {
    // The first reported position replaces the one given at begin, so the stored start is where
    // the player really was.
    if (!p.reported) p.start_pos = b.position_ms;
    p.pos = b.position_ms;
    p.max_pos = std::max(p.max_pos, b.position_ms);
    p.reported = true;
  }
  p.buffered_ms = b.buffered_ms;
  // Once set, completed stays set, even when the viewer seeks back. A watched point of 0 turns the
  // test off.
  if (p.watched_at_ms > 0 && p.pos >= p.watched_at_ms) p.completed = true;
  p.throughput = b.throughput_bps;
  p.stalls = b.stalls;
  p.stall_ms = b.stall_ms;
  // A later report without a startup time must not erase the one already known.
  if (b.startup_ms > 0) p.startup_ms = b.startup_ms;
  if (is_live_state(b.state) && b.state != p.state) {
    p.state = b.state;
    return true;
  }
  return false;
}

}  // namespace

// Reads both the live record and cfg_, so the caller holds mu_, and calls it before erasing the
// play.
Tracker::Ending Tracker::ending_of(const Play& p, std::string_view reason, Time at,
                                   std::string message) const {
  return Ending{.id = p.id,
                .user_id = p.user_id,
                .values = values_of(p),
                .pos = p.pos,
                .reason = std::string(reason),
                .message = std::move(message),
                .at = at,
                .household = cfg_.household};
}

// Household is passed in rather than read from cfg_, since no caller holds mu_ here. When it is
// off, the event is addressed to the play's own user.
void Tracker::publish(std::string_view topic, const PlayEvent& ev, bool household) {
  if (!bus_) return;
  std::optional<events::Audience> to;
  if (!household) to = events::Audience{.user_id = ev.user_id, .anywhere = true};
  bus_->publish(topic, ev, to);
}

// Call it without mu_ and only after the play has left plays_: the removal under the lock is what
// makes sure that one caller alone ends a play.
void Tracker::end_play(const Context& ctx, Ending e) {
  if (on_end_ && e.release_booking) on_end_(e.id);
  if (sessions_) sessions_->release_play(e.id, e.user_id);
  ++version_;
  publish(events::kActivityStopped,
          PlayEvent{.play_id = e.id,
                    .user_id = e.user_id,
                    .state = "stopped",
                    .position_ms = e.pos,
                    .reason = e.reason,
                    .message = e.message},
          e.household);
  // Row 0 marks a play that was never recorded: its stop is announced, but there is nothing to
  // finish.
  if (e.values.row == 0 || !queries_) return;
  // A closed request must not cut the finish short.
  const Context quiet = ctx.detach();
  // A failure is only logged, as the play is already gone from the table and its stop has been
  // published.
  if (auto st = finish_row(quiet, e.values.row, &e.values, e.at, e.reason); !st)
    log_.error("could not finish play", {{"play", e.id}, {"err", st.error()}});
}

Result<std::string> Tracker::begin(const Context& ctx, PlayStart start) {
  // Held until begin returns, so forget_user cannot run between the check that the person exists
  // and the insertion into the table. Shared mode lets several begins run side by side.
  std::shared_lock user_lock(user_mu_);
  if (queries_) TRY(queries_->get<db::ActivityQueries>().user_exists(ctx, start.user_id));
  const Time t = now();
  // A start that names no stream mode takes over the stream of the play it follows; if that gives
  // no mode either, "direct" is used.
  if (start.stream.mode.empty() && !start.previous_id.empty())
    start.stream = last_stream(ctx, start.previous_id, start.user_id);
  if (start.stream.mode.empty()) start.stream.mode = "direct";
  if (start.id.empty()) {
    // Eight random bytes give an id of 16 hex digits.
    auto raw = TRY_WRAP(crypto::random_bytes(8), "make play id");
    start.id = crypto::hex_encode(raw);
  }
  // Done before classify and link_key, so that the network class and the link lookup work from the
  // same form of the address.
  if (start.ip) start.ip = netguard::unmap(*start.ip);

  auto p = std::make_unique<Play>();
  p->id = start.id;
  p->user_id = start.user_id;
  p->user_name = std::move(start.user_name);
  p->device = std::move(start.device);
  p->ip = start.ip;
  p->network = netguard::classify(start.ip);
  p->file_id = start.file_id;
  p->item = std::move(start.item);
  p->stream = std::move(start.stream);
  // Begin counts as the first sign of life: a player that never reports is timed out from here,
  // and the first unchanged reports wait out the full write and publish intervals.
  p->started_at = p->last_seen = p->state_at = p->last_write = p->last_publish = t;
  p->start_pos = p->pos = p->max_pos = start.position_ms;
  p->duration_ms = start.duration_ms;
  p->watched_at_ms = start.watched_at_ms;

  // A play that comes back under a live id ends first, so its row is
  // finished now rather than left open until the next start.
  std::optional<Ending> replaced;
  {
    std::lock_guard lk(mu_);
    // Automatic quality starts from the device's last link at this address;
    // the play is not visible yet.
    const DeviceLink link = link_locked(link_key(p->device.key, p->ip), t);
    start_auto(*p, t, link.estimate, link.proven);
    if (auto it = plays_.find(p->id); it != plays_.end()) {
      // Nobody's begin ends another person's play.
      if (it->second->user_id != p->user_id) return fail(kPlayIdInUse);
      // Copied before the erase, which destroys the record.
      replaced = ending_of(*it->second, kEndStopped, t, "");
      plays_.erase(it);
    }
  }
  // This happens before the insert, so if the insert then fails, the old play stays ended and no
  // play is live under the id.
  if (replaced) {
    replaced->release_booking = false;
    end_play(ctx, std::move(*replaced));
  }

  // The record is not in the table yet, so reading it here needs no lock.
  if (start.record && queries_) {
    auto [row, device_id] = TRY(insert(ctx, *p));
    // Stays 0 for a play that is not recorded, which heartbeat and end_play test before storing
    // anything.
    p->row = row;
    p->device.id = device_id;
  }

  // Taken before the record moves into the table; from then on other threads may change or remove
  // it.
  PlayEvent started = event_of(*p);
  bool household = false;
  std::optional<Ending> raced;
  {
    std::lock_guard lk(mu_);
    household = cfg_.household;
    // Indexing adds an empty slot for a new id, so a filled slot means a record stored while mu_
    // was released for the statements.
    auto& slot = plays_[p->id];
    // Another begin of the same id may have come in meanwhile.
    if (slot) raced = ending_of(*slot, kEndStopped, t, "");
    slot = std::move(p);
  }
  if (raced) {
    raced->release_booking = false;
    end_play(ctx, std::move(*raced));
  }
  // Comes after the stop of any play it replaced. In the other order, a listener that follows ids
  // would see the new play start and then stop.
  publish(events::kActivityStarted, started, household);
  return started.play_id;
}

// Keeps the record with its counters, position and start time, and swaps only the stream, the
// length and the watched point. Person and file must match the running play.
Status Tracker::continue_with_switch(const Context& ctx, const std::string& play_id,
                                     int64_t user_id, int64_t file_id, int64_t duration_ms,
                                     int64_t watched_at_ms, Stream stream, uint64_t generation) {
  RowValues v;
  PlayEvent ev;
  bool household = false;
  {
    std::lock_guard lk(mu_);
    // Looked up before the live table: a terminated play is no longer there, and the caller would
    // get kNoSuchPlay in place of the stop message.
    if (auto it = terminated_.find(play_id); it != terminated_.end())
      return std::unexpected(terminated_error(it->second.message));
    auto it = plays_.find(play_id);
    if (it == plays_.end() || !it->second->same(user_id, file_id))
      return std::unexpected(Error(kNoSuchPlay));
    Play& p = *it->second;
    // A generation must name the pending proposal, and the stream must be
    // the step it proposed.
    if (generation != 0) {
      // Checked before anything is changed, so a refused switch leaves the play as it was. With
      // generation 3 pending, a request naming 2 is stale; generation 0 skips the check.
      const AutoPlay& a = p.quality;
      if (!a.recovery || !a.pending || a.pending->generation != generation ||
          step_of(stream) != a.pending->quality)
        return std::unexpected(Error(kStaleSwitch));
    }
    const Time t = now();
    // Moved out before the overwrite because continue_auto_locked needs the old stream next to the
    // new one now in the play.
    Stream old = std::move(p.stream);
    p.stream = std::move(stream);
    continue_auto_locked(p, t, generation, old);
    p.duration_ms = duration_ms;
    p.watched_at_ms = watched_at_ms;
    // Keeps the reaper away, but state_at is not set along with it: that is the mark from which
    // the next report credits time.
    p.last_seen = t;
    p.last_write = p.last_publish = t;
    v = values_of(p);
    ev = event_of(p);
    household = cfg_.household;
  }
  write(ctx, v);
  publish(events::kActivityUpdated, ev, household);
  return ok();
}

// Applies the report, then either ends the play or lets automatic quality answer it. Whatever has
// to be stored, published or stopped is collected under mu_ and carried out after its release.
Result<std::optional<Directive>> Tracker::heartbeat(const Context& ctx, const std::string& play_id,
                                                    int64_t user_id, int64_t file_id,
                                                    const Beat& beat) {
  // The transcoder's speed is asked outside the lock.
  double speed = 0;
  if (sessions_) {
    std::string session;
    {
      // Held only to copy the session id. The play may be gone once mu_ is taken again, so it is
      // looked up anew below.
      std::lock_guard lk(mu_);
      if (auto it = plays_.find(play_id); it != plays_.end())
        session = it->second->stream.session_id;
    }
    if (!session.empty())
      if (auto tr = sessions_->get(session)) speed = tr->speed;
  }
  std::optional<RowValues> row;
  std::optional<PlayEvent> ev;
  std::optional<Directive> directive;
  std::vector<std::string> stop;
  bool household = false;
  {
    std::unique_lock lk(mu_);
    // A stopped play is answered with a directive rather than an error, so the player can show the
    // message and stop.
    if (auto it = terminated_.find(play_id); it != terminated_.end())
      return std::optional<Directive>(Directive{.action = "stop", .message = it->second.message});
    auto it = plays_.find(play_id);
    if (it == plays_.end() || !it->second->same(user_id, file_id))
      return std::unexpected(Error(kNoSuchPlay));
    Play& p = *it->second;
    const Time t = now();
    // Runs before the stop test, so the last report still adds its time and its position decides
    // whether the play reached its end.
    bool changed = apply(p, beat, t);
    if (beat.state == "stopped" || beat.state == "closed") {
      std::string_view reason = beat.state == "closed" ? kEndClosed : kEndStopped;
      // Overrides "closed" as well as "stopped". An unknown length of 0 never counts as reaching
      // the end.
      if (p.duration_ms > 0 && p.pos >= p.duration_ms - kEndSlackMs) reason = kEndEnded;
      Ending e = ending_of(p, reason, t, "");
      plays_.erase(it);
      // mu_ is not recursive: a callback, bus listener or session manager that called back into
      // the tracker from end_play would deadlock.
      lk.unlock();
      end_play(ctx, std::move(e));
      return std::optional<Directive>();
    }
    // The outcome of an earlier switch is settled before auto_beat_locked picks the next
    // directive. Either call can mark the play as changed, which forces a write and an event
    // below.
    if (switch_report_locked(p, beat, t, stop)) changed = true;
    directive = auto_beat_locked(p, t, speed, beat, changed);
    // With unchanged reports every 10 s, about every third one is written.
    if (changed || t.since(p.last_write) >= kRowEvery) {
      p.last_write = t;
      if (p.row != 0) row = values_of(p);
    }
    if (changed || t.since(p.last_publish) >= kPublishEvery) {
      p.last_publish = t;
      ev = event_of(p);
    }
    household = cfg_.household;
  }
  if (sessions_)
    for (const auto& s : stop) sessions_->stop(s);
  if (row) write(ctx, *row);
  if (ev) publish(events::kActivityUpdated, *ev, household);
  return directive;
}

std::optional<WatchedPoint> Tracker::watched_at(const std::string& play_id, int64_t user_id,
                                                int64_t file_id) const {
  std::lock_guard lk(mu_);
  auto it = plays_.find(play_id);
  if (it == plays_.end() || !it->second->same(user_id, file_id)) return std::nullopt;
  return WatchedPoint{it->second->watched_at_ms, it->second->duration_ms};
}

Status Tracker::known(const std::string& play_id, int64_t user_id, int64_t file_id) const {
  std::lock_guard lk(mu_);
  if (auto it = terminated_.find(play_id); it != terminated_.end())
    return std::unexpected(terminated_error(it->second.message));
  auto it = plays_.find(play_id);
  if (it == plays_.end() || !it->second->same(user_id, file_id))
    return std::unexpected(Error(kNoSuchPlay));
  return ok();
}

Status Tracker::check_stream(const std::string& play_id, int64_t user_id, int64_t file_id) const {
  std::lock_guard lk(mu_);
  if (auto it = terminated_.find(play_id); it != terminated_.end())
    return std::unexpected(terminated_error(it->second.message));
  auto it = plays_.find(play_id);
  if (it != plays_.end() && !it->second->same(user_id, file_id))
    return std::unexpected(Error(kNoSuchPlay));
  return ok();
}

void Tracker::forget_user(int64_t user_id) {
  // Waits for begins already under way, whose plays the sweep below then finds; later begins run
  // only after the sweep.
  std::unique_lock user_lock(user_mu_);
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    const Time t = now();
    for (auto it = plays_.begin(); it != plays_.end();) {
      if (it->second->user_id != user_id) {
        ++it;
        continue;
      }
      ids.push_back(it->first);
      // Entered under the same hold of mu_ as the erase, so no report finds the id missing from
      // both tables.
      terminated_[it->first] = Termination{"Account deleted.", t};
      it = plays_.erase(it);
    }
  }
  // end_play is bypassed: no stop event is published and no row finished, but the booking must
  // still be released and the sessions stopped.
  if (on_end_)
    for (const auto& id : ids) on_end_(id);
  if (sessions_)
    for (const auto& id : ids) sessions_->stop_play(id, user_id);
  ++version_;
}

bool Tracker::add_bytes(std::string_view play_id, int64_t n) {
  const int64_t sec = now().unix();
  std::lock_guard lk(mu_);
  if (terminated_.find(play_id) != terminated_.end()) return false;
  auto it = plays_.find(play_id);
  // An id that is not live may go on sending; its bytes are counted nowhere.
  if (it == plays_.end()) return true;
  Play& p = *it->second;
  p.bytes += n;
  // The second modulo keeps the index in range for a negative second: with N slots, second -1
  // lands in slot N-1, where a plain remainder would turn into a huge unsigned index.
  const size_t slot = static_cast<size_t>(((sec % kRateSlots) + kRateSlots) % kRateSlots);
  // A different stamp means the slot still holds a second from an earlier turn of the ring, so its
  // count is cleared before reuse.
  if (p.rate_sec[slot] != sec) {
    p.rate_sec[slot] = sec;
    p.rate_n[slot] = 0;
  }
  p.rate_n[slot] += n;
  return true;
}

void Tracker::mark_server_paced(std::string_view play_id, uint64_t generation) {
  const Time t = now();
  std::lock_guard lk(mu_);
  auto it = plays_.find(play_id);
  if (it == plays_.end()) return;
  it->second->paced_until = t.add(kPacedFor);
  // Kept beside the deadline and handed out by live() as upload_generation.
  it->second->pace_generation = generation;
}

std::optional<std::string> Tracker::stopped(std::string_view play_id) const {
  std::lock_guard lk(mu_);
  auto it = terminated_.find(play_id);
  if (it == terminated_.end()) return std::nullopt;
  return it->second.message;
}

Status Tracker::terminate(const Context& ctx, const std::string& play_id, std::string message) {
  Ending e;
  {
    std::lock_guard lk(mu_);
    auto it = plays_.find(play_id);
    if (it == plays_.end()) return std::unexpected(Error(kNoSuchPlay));
    const Time t = now();
    // The message is copied here because the stopped-plays entry below takes the original.
    e = ending_of(*it->second, kEndTerminated, t, message);
    plays_.erase(it);
    // Erase and entry share one hold of mu_, so a concurrent report sees the play either live or
    // stopped, never unknown.
    terminated_[play_id] = Termination{std::move(message), t};
  }
  // Needed besides end_play, which only releases the claim on the sessions and does not stop them.
  if (sessions_) sessions_->stop_play(e.id, e.user_id);
  end_play(ctx, std::move(e));
  return ok();
}

// Collects the silent plays under mu_ and ends them after release, so slow row writes do not hold
// up reports.
void Tracker::reap_once() {
  std::vector<Ending> ends;
  {
    std::lock_guard lk(mu_);
    const Time t = now();
    for (auto it = plays_.begin(); it != plays_.end();) {
      if (t.since(it->second->last_seen) > kSilentAfter) {
        // A silent play ends at its last report, not at the reaper's pass.
        ends.push_back(ending_of(*it->second, kEndTimeout, it->second->last_seen, ""));
        it = plays_.erase(it);
      } else {
        ++it;
      }
    }
    // Once forgotten, a late report for the id gets kNoSuchPlay instead of the stop directive.
    std::erase_if(terminated_, [&](const auto& kv) { return t.since(kv.second.at) > kStopsKept; });
    std::erase_if(links_, [&](const auto& kv) { return t.since(kv.second.at) >= kLinksKept; });
  }
  for (auto& e : ends) end_play(Context::background(), std::move(e));
}

void Tracker::trim_logged(const Context& ctx) {
  auto n = trim(ctx);
  if (!n)
    log_.error("could not trim old plays", {{"err", n.error()}});
  else if (*n > 0)
    log_.info("trimmed old plays", {{"plays", *n}});
}

void Tracker::run(const Context& ctx) {
  // Runs once, ahead of the loop: rows left open by an earlier run have no live play for the
  // reaper to end. A failure is logged and the loop starts anyway.
  if (auto st = recover(ctx); !st)
    log_.error("could not close plays left open", {{"err", st.error()}});
  trim_logged(ctx);
  Duration since_trim{0};
  while (clock_.sleep(ctx, kReapEvery)) {
    reap_once();
    // Counts sleeps, not clock time: 6 hours are 1,440 passes of 15 s, and time spent in the
    // passes themselves comes on top.
    since_trim += kReapEvery;
    if (since_trim >= kTrimEvery) {
      since_trim = Duration::zero();
      trim_logged(ctx);
    }
  }
}

// Counts paused and buffering plays too, as everything in the live table is included.
int Tracker::playing() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(plays_.size());
}

// Copies the visible plays under mu_, then adds conversion details, order and totals to the copy.
LiveView Tracker::live(int64_t user_id, bool all) const {
  LiveView view;
  {
    std::lock_guard lk(mu_);
    const Time t = now();
    const int64_t now_sec = t.unix();
    const bool everyone = all || cfg_.household;
    for (const auto& [id, pp] : plays_) {
      const Play& p = *pp;
      if (!everyone && p.user_id != user_id) continue;
      LivePlay lp;
      lp.id = p.id;
      lp.user = {p.user_id, p.user_name};
      lp.device = p.device;
      if (p.ip && (all || p.user_id == user_id)) lp.ip = p.ip->to_string();
      lp.network = p.network;
      lp.state = p.state;
      lp.started_at = p.started_at;
      lp.last_seen_at = p.last_seen;
      int64_t pos = p.pos;
      // Moves the position on by the time since the last report, up to the accrual cap. A play
      // reported at 100,000 ms shows 107,000 after 7 s, and 120,000 after 20 s or more.
      if (p.state == "playing") {
        Duration d = std::clamp(t.since(p.state_at), Duration::zero(), kPlayingCap);
        pos += whole_ms(d);
      }
      if (p.duration_ms > 0) pos = std::min(pos, p.duration_ms);
      lp.position_ms = pos;
      lp.buffered_ms = p.buffered_ms;
      lp.duration_ms = p.duration_ms;
      lp.played_ms = p.played_ms;
      lp.paused_ms = p.paused_ms;
      lp.file_id = p.file_id;
      lp.item = p.item;
      lp.stream = p.stream;
      lp.bytes_sent = p.bytes;
      // A young play is averaged over its own age, so one that started 4 s ago is divided by 4,
      // not 30. The lower bound of 1 avoids a division by zero.
      const int64_t window = std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(t.since(p.started_at)).count(), 1,
          kBandwidthWindow);
      int64_t bytes = 0;
      for (size_t i = 0; i < p.rate_sec.size(); ++i) {
        // Slots are not cleared as time passes, so stale ones are skipped by their stamp; a
        // negative age is a second ahead of this clock reading.
        const int64_t age = now_sec - p.rate_sec[i];
        if (age >= 0 && age < window) bytes += p.rate_n[i];
      }
      // Bits per second: 37,500,000 bytes within a 30 s window give 10,000,000.
      lp.bandwidth = bytes * 8 / window;
      lp.server_paced = t < p.paced_until;
      lp.upload_generation = p.pace_generation;
      lp.throughput = p.throughput;
      lp.stalls = p.stalls;
      lp.stall_ms = p.stall_ms;
      lp.startup_ms = p.startup_ms;
      lp.auto_quality = {.on = p.quality.on,
                         .step = p.quality.state.step,
                         .floor = p.quality.state.floor,
                         .switches = p.quality.switches,
                         .estimate = p.quality.state.estimate};
      view.plays.push_back(std::move(lp));
    }
  }
  // The manager is asked outside the lock, from the copied view, so a slow
  // manager never stalls reports.
  if (sessions_)
    for (auto& lp : view.plays)
      if (!lp.stream.session_id.empty()) lp.transcode = sessions_->get(lp.stream.session_id);
  // The plays arrive in id order from the map; a stable sort keeps that order for equal start
  // times, so rows do not swap places between calls.
  std::stable_sort(view.plays.begin(), view.plays.end(), [](const LivePlay& a, const LivePlay& b) {
    return a.started_at < b.started_at;
  });
  // Totals cover just the plays in this view, so a person who sees only their own plays gets only
  // their own bandwidth.
  view.summary = summarize(view.plays);
  return view;
}

Summary summarize(const std::vector<LivePlay>& plays) {
  Summary s;
  for (const LivePlay& p : plays) {
    // Every play counts as a stream, even one whose mode matches none of the four counters below.
    ++s.streams;
    if (p.stream.mode == "direct") ++s.direct;
    if (p.stream.mode == "remux") ++s.remux;
    if (p.stream.mode == "audio") ++s.audio;
    if (p.stream.mode == "transcode") ++s.transcode;
    // Any network class other than "local" and "tailnet" is added to remote, so the three sums
    // together cover all plays.
    if (p.network == "local")
      s.bandwidth.local += p.bandwidth;
    else if (p.network == "tailnet")
      s.bandwidth.tailnet += p.bandwidth;
    else
      s.bandwidth.remote += p.bandwidth;
  }
  return s;
}

Result<std::string> Off::begin(const Context&, PlayStart) {
  return fail(ErrorKind::Unavailable, "plays are not tracked");
}

// Answers as the tracker does for an id it does not know, since no play is ever live here.
Status Off::continue_with_switch(const Context&, const std::string&, int64_t, int64_t, int64_t,
                                 int64_t, Stream, uint64_t) {
  return fail(kNoSuchPlay);
}

Status Off::known(const std::string&, int64_t, int64_t) const {
  return fail(kNoSuchPlay);
}

Off& off() {
  // Built on the first call, which the language makes thread-safe; the object has no state, so all
  // callers can share it.
  static Off none;
  return none;
}

}  // namespace vc::activity
