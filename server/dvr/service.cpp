/*
 * Keeps the recording schedule: takes requests from people, stores them as recordings and rules,
 * and decides which of them get a tuner. The operations that change the schedule follow one path:
 * take mu_, check ownership or access, write rows, expand rules where needed, run plan_locked,
 * release mu_, then signal the recorder loop and the bus. Those that return a recording read it
 * again after planning, since the plan may have changed its state. Settings are kept as JSON in
 * the settings store and read afresh on each use. Live TV and viewer sessions reach the service
 * through callbacks set in create and undone in the destructor.
 */
#include "dvr/service.h"

#include "db/queries.h"
#include "dvr/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "bgwork/bgwork.h"
#include "db/errors.h"
#include "library/library.h"

namespace vc::dvr {

namespace {

constexpr int64_t kMaxManualSeconds = 12 * 3600;
constexpr size_t kMaxNameBytes = 200;

// The reason is appended to the standard message while the error keeps its code, so callers can
// still match on kInvalidRecordingRequest.
Error invalid(std::string_view why = {}) {
  Error e(kInvalidRecordingRequest);
  if (why.empty()) return e;
  return std::move(e).with_message(fmt::format("{}: {}", kInvalidRecordingRequest.message, why));
}

// Both ends are allowed: 0 and 60 are valid paddings.
bool in_range(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

std::string trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A recording without a user answers to admins alone.
bool owns(const Owner& o, const std::optional<int64_t>& user_id) {
  return o.admin || (user_id && *user_id == o.user_id);
}

// Two conflict lists the planner counts as the same.
bool same_conflicts(const std::vector<ConflictRef>& a, const std::vector<ConflictRef>& b) {
  // Order counts. Channel number, channel name and user name are not compared, so a change in
  // those alone does not make plan_locked write the row again.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].title != b[i].title || a[i].running != b[i].running ||
        a[i].repeat != b[i].repeat || a[i].start != b[i].start || a[i].end != b[i].end ||
        a[i].pad_before != b[i].pad_before || a[i].pad_after != b[i].pad_after)
      return false;
  return true;
}

// The plan works with padded times, because a tuner is busy for the padding too: a start at 20:00
// with 5 minutes before gives 19:55.
Time padded_start(const Record& r) {
  return r.rec.start.add(std::chrono::minutes(-r.rec.pad_before));
}
Time padded_end(const Record& r) {
  return r.rec.end.add(std::chrono::minutes(r.rec.pad_after));
}

}  // namespace

// Clock and disk-space functions left out of the options fall back to the system's own. sessions_
// and bus_ may be null and are tested before use.
Service::Service(Statements q, const settings::Store& store, livetv::Service& live, Options opts)
    : q_(q),
      store_(store),
      live_(live),
      clock_(opts.clock ? opts.clock : &system_clock()),
      free_bytes_(opts.free_bytes ? std::move(opts.free_bytes) : SpaceFn(bgwork::free_bytes)),
      total_bytes_(opts.total_bytes ? std::move(opts.total_bytes) : SpaceFn(bgwork::total_bytes)),
      log_(std::move(opts.log)),
      bus_(opts.bus),
      zoneinfo_(std::move(opts.zoneinfo)),
      sessions_(opts.sessions),
      scan_(std::move(opts.scan)),
      watch_(opts.watch) {}

Result<std::unique_ptr<Service>> Service::create(Statements q, const settings::Store& store,
                                                 livetv::Service& live, Options opts) {
  std::unique_ptr<Service> s(new Service(q, store, live, std::move(opts)));
  // Runs under live TV's lock: it may not take mu_, so it only asks the
  // recorder loop to plan again.
  s->link_->service = s.get();
  // The listener holds its own share of link_, not the service, so it stays valid if live TV calls
  // it after the service has gone; it then finds a null pointer and returns.
  live.listen([link = s->link_](std::string_view source_id, std::string_view channel_id,
                                std::string_view reason) {
    std::lock_guard lock(link->mu);
    if (link->service == nullptr) return;
    link->service->sources_changed(source_id, channel_id, reason);
  });
  // Viewers of a channel being captured read the capture, and in shared
  // mode every viewer of a channel reads one.
  if (s->sessions_) {
    // These callbacks hold a bare pointer to the service, unlike the listener above, so the
    // destructor has to take them back before the object goes.
    Service* svc = s.get();
    s->sessions_->set_recording_input(
        [svc](std::string_view channel_id) { return svc->sharing(channel_id); },
        [svc](const Context& ctx, std::string_view channel_id) {
          return svc->live_input(ctx, channel_id);
        });
    s->sessions_->set_shared_source_input(
        [svc](const Context& ctx, std::string_view source_id, std::string_view channel_id) {
          return svc->join_live(ctx, source_id, channel_id);
        });
  }
  return s;
}

// The order matters. Clearing the link under its lock waits for a listener call in progress and
// turns later ones away; then the session callbacks are removed; close comes last, when new calls
// through these routes have been cut off.
Service::~Service() {
  {
    std::lock_guard lock(link_->mu);
    link_->service = nullptr;
  }
  if (sessions_) {
    sessions_->set_recording_input(nullptr, nullptr);
    sessions_->set_shared_source_input(nullptr);
  }
  close();
}

void Service::signal() {
  {
    // The flag is set under the lock the condition variable uses, so a loop that has just checked
    // it and is about to wait does not miss the wake-up.
    std::lock_guard lock(wake_mu_);
    wake_.store(true);
    wake_cv_.notify_all();
  }
  if (bus_) bus_->publish(events::kLiveRecordingsChanged, json::object{});
}

int64_t Service::active() {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(running_.size());
}

// ---- Storage ----

Result<Record> Service::get_record(const Context& ctx, std::string_view id) const {
  auto row = q_.get<db::RecordingQueries>().get_dvr_recording(ctx, id);
  // A missing row and a failing database are told apart, so a read error is not reported as a
  // recording that does not exist.
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kRecordingNotFound);
    return fail(row.error());
  }
  return read_record(*row);
}

// Takes the query object as an argument so the same write works alone or inside a transaction.
// Each write is stamped with the current time.
Status Service::put(const Context& ctx, const db::RecordingQueries& q, const Record& r) const {
  return q.put_dvr_recording(ctx, row_of(r, now().unix()));
}

Status Service::put_rule(const Context& ctx, const db::RecordingQueries& q, const Rule& r) const {
  return q.put_dvr_rule(ctx, rule_row_of(r));
}

// Fills what is not stored with the recording: whether this asker may cancel it, and the kind and
// year, which come from the x part. Return recordings to callers through here, or these fields
// stay blank.
Recording Service::view(const Record& r, const Owner& o) const {
  Recording v = r.rec;
  v.can_cancel = owns(o, r.rec.user_id);
  v.programme_kind = r.x.kind;
  v.year = air_year(r.x.air_date);
  return v;
}

Result<Recording> Service::get(const Context& ctx, std::string_view id, const Owner& o) const {
  auto r = TRY(get_record(ctx, id));
  return view(r, o);
}

// ---- Settings ----

Result<Settings> Service::settings(const Context& ctx) const {
  // Nothing stored yet means the defaults in Settings, whereas text that does not parse is an
  // error and does not silently become defaults.
  Settings s;
  const std::string text = TRY(store_.get(ctx, kSettingsKey, ""));
  if (!text.empty()) {
    auto v = json::parse(text);
    if (!v) return fail(v.error().wrap("read recording settings"));
    TRY(json::from_value(*v, s));
  }
  // A pin has no meaning without both a library and a folder, so it is dropped first. The
  // single-library fallback applies only when neither is set; a half-made choice is left for
  // validation to refuse.
  if (s.movie_library_id == 0 || s.movie_path.empty()) s.movie_folder_pinned = false;
  if (s.movie_library_id == 0 && s.movie_path.empty()) TRY(take_only_movie_library(ctx, s));
  return s;
}

Status Service::take_only_movie_library(const Context& ctx, Settings& s) const {
  // A household with one Movies library has nothing to choose: films go to
  // its first folder until someone picks another.
  std::optional<db::Library> only;
  for (auto& lib : TRY(q_.get<db::LibraryQueries>().list_libraries(ctx))) {
    if (lib.type != "movie") continue;
    // A second Movies library means there is a choice to make, so the settings are left untouched,
    // as they are with no such library or one without folders.
    if (only) return ok();
    only = std::move(lib);
  }
  if (!only) return ok();
  const auto roots = TRY(library::roots(ctx, q_, *only));
  if (roots.empty()) return ok();
  s.movie_library_id = only->id;
  s.movie_path = roots.front();
  return ok();
}

// Each library appears once: TV 3 and films 3 give {3}, and an unset id of 0 is left out.
// Unreadable settings give an empty list.
std::vector<int64_t> Service::recording_libraries(const Context& ctx) const {
  auto s = settings(ctx);
  if (!s) return {};
  std::vector<int64_t> out;
  if (s->tv_library_id != 0) out.push_back(s->tv_library_id);
  if (s->movie_library_id != 0 && s->movie_library_id != s->tv_library_id)
    out.push_back(s->movie_library_id);
  return out;
}

Status Service::validate_folder(const Context& ctx, int64_t library_id, std::string_view folder,
                                std::string_view kind) const {
  auto lib = q_.get<db::LibraryQueries>().get_library(ctx, library_id);
  if (!lib) {
    if (lib.error().is(db::kNoRows)) return fail(invalid());
    return fail(lib.error());
  }
  if (lib->type != kind) return fail(invalid());
  const auto roots = TRY(library::roots(ctx, q_, *lib));
  const std::string cleaned = path::clean(folder);
  // The folder has to be one of the library's roots itself; a folder further down is refused.
  if (cleaned != library::root_of(roots, cleaned)) return fail(invalid());
  if (cleaned.empty() || cleaned.front() != '/') return fail(invalid());
  std::error_code ec;
  // The error_code form makes an unreachable path count as unavailable instead of throwing. It has
  // its own message because the choice may be right while the disk is away.
  if (!std::filesystem::is_directory(cleaned, ec)) return fail(invalid("folder unavailable"));
  return ok();
}

// Checks everything before storing, so a refused request leaves the old settings in force.
Status Service::set_settings(const Context& ctx, Settings s) {
  if ((s.access != "none" && s.access != "admins" && s.access != "everyone") ||
      !in_range(s.pad_before, 0, 60) || !in_range(s.pad_after, 0, 60) || s.min_free_bytes < 0 ||
      !in_range(s.warning_seconds, 0, 600) || !in_range(s.tuners_reserved, 0, 16))
    return fail(invalid());
  // The films folder a household with one Movies library was given is kept
  // as no choice, so it follows that library and is no folder anyone chose
  // to be checked; unless the admin pins it.
  Settings taken;
  TRY(take_only_movie_library(ctx, taken));
  if (!s.movie_folder_pinned && taken.movie_library_id != 0 &&
      s.movie_library_id == taken.movie_library_id && s.movie_path == taken.movie_path) {
    // Say the only Movies library is 4 with folder /films, and the form sends both back unpinned:
    // 0 and an empty path are stored, and settings() fills in 4 and /films again on reading. If
    // the library's first folder changes later, films follow it.
    s.movie_library_id = 0;
    s.movie_path.clear();
  }
  // Folders are checked only while recording is on, so it can still be turned off when a folder is
  // missing.
  if (s.enabled) {
    TRY(validate_folder(ctx, s.tv_library_id, s.tv_path, "tv"));
    if (!s.movie_path.empty()) TRY(validate_folder(ctx, s.movie_library_id, s.movie_path, "movie"));
  }
  // Whatever the caller sent, this is stored as false.
  s.wake_supported = false;
  if (s.movie_library_id == 0 || s.movie_path.empty()) s.movie_folder_pinned = false;
  const std::string text = json::encode(s);
  {
    std::lock_guard lock(mu_);
    TRY(store_.set(ctx, kSettingsKey, text));
    // Turning recording off stops the captures under way at once; their
    // loops and the recorder's next pass finish the recordings.
    if (!s.enabled)
      for (auto& [key, p] : pipes_) p->cancel.cancel();
  }
  signal();
  return ok();
}

// Swaps one library id for another in both roles, so a library used for TV and films moves in one
// write. If neither role uses it, nothing is stored and nobody is woken.
Status Service::library_moved(const Context& ctx, int64_t from, int64_t to) {
  {
    std::lock_guard lock(mu_);
    Settings s = TRY(settings(ctx));
    if (s.tv_library_id != from && s.movie_library_id != from) return ok();
    if (s.tv_library_id == from) s.tv_library_id = to;
    if (s.movie_library_id == from) s.movie_library_id = to;
    TRY(store_.set(ctx, kSettingsKey, json::encode(s)));
  }
  signal();
  return ok();
}

Status Service::usable() const {
  return ok();
}

// Tells whether recording could work right now: it is on, the TV folder is still a root of a TV
// library, and at least one source is enabled. A lookup that fails counts as no.
bool Service::available(const Context& ctx) const {
  auto s = settings(ctx);
  if (!s || !s->enabled || s->tv_library_id == 0) return false;
  auto lib = q_.get<db::LibraryQueries>().get_library(ctx, s->tv_library_id);
  if (!lib || lib->type != "tv") return false;
  auto roots = library::roots(ctx, q_, *lib);
  if (!roots) return false;
  const std::string cleaned = path::clean(s->tv_path);
  if (std::find(roots->begin(), roots->end(), cleaned) == roots->end()) return false;
  auto sources = live_.sources(ctx);
  if (!sources) return false;
  return std::any_of(sources->begin(), sources->end(), [](const auto& x) { return x.enabled; });
}

Status Service::permit(const Context& ctx, const Owner& o) const {
  if (!allowed(ctx, o)) return fail(vc::Error(kRecordingPermission));
  return {};
}

// Live TV access comes first, then the recording setting. With "none", or a value not known here,
// even an admin is refused.
bool Service::allowed(const Context& ctx, const Owner& o) const {
  auto s = settings(ctx);
  if (!s || !s->enabled) return false;
  auto live = live_.allows(ctx, o.admin, o.viewer);
  if (!live || !*live) return false;
  if (s->access == "everyone") return true;
  if (s->access == "admins") return o.admin;
  return false;
}

// ---- Building recordings ----

Record Service::from_programme(int64_t pad_before, int64_t pad_after, const db::LiveTvProgramme& p,
                               const db::LiveTvChannel& ch, const Owner& o) const {
  Record r;
  auto& v = r.rec;
  v.state = std::string(kScheduled);
  // If no id can be made it is left empty; callers have to check for that or put their own id in,
  // as expand_rule does.
  v.id = new_id().value_or("");
  // User 0 means no account and is stored as absent, not as a user numbered 0.
  v.user_id = o.user_id != 0 ? std::optional<int64_t>(o.user_id) : std::nullopt;
  v.user_name = o.name;
  v.source_id = ch.source_id;
  v.channel_id = ch.id;
  v.number = ch.number;
  v.channel_name = ch.name;
  v.programme_id = p.id;
  v.title = p.title;
  v.episode_title = p.episode_title;
  v.season = p.season;
  v.episode = p.episode;
  v.start = Time::from_unix(p.start_at);
  v.end = Time::from_unix(p.end_at);
  v.pad_before = pad_before;
  v.pad_after = pad_after;
  if (!p.picture.empty())
    v.picture_url = p.picture_source == "tmdb" ? p.picture : "/api/live-tv/art/" + p.picture;
  r.x.series_key = p.series_key;
  r.x.kind = p.kind;
  r.x.air_date = p.air_date;
  r.x.tmdb_kind = p.tmdb_kind;
  // The TMDB id is kept for films, and for episodes that have a still and both numbers.
  // expand_rule looks an episode up in the library only when this id is above 0, so a loosely
  // matched listing does not cause a skip.
  if (p.tmdb_id && (p.tmdb_kind == "movie" || (!p.still.empty() && p.season && p.episode)))
    r.x.tmdb_id = *p.tmdb_id;
  v.is_new = p.is_new != 0;
  v.repeat = p.is_repeat != 0;
  v.categories = listing_categories(p.categories);
  const Time t = now();
  // Nanoseconds since the epoch, and the lower value goes first, so of two requests the earlier
  // one gets the tuner.
  r.x.priority = t.unix_nano();
  r.x.created_at = t.unix();
  return r;
}

// A missing, disabled or copy-protected channel and a failed lookup all give the same answer, that
// recording is unavailable.
Result<db::LiveTvChannel> Service::usable_channel(const Context& ctx, std::string_view id) const {
  auto ch = q_.get<db::LiveTvQueries>().get_live_channel(ctx, id);
  if (!ch || ch->enabled == 0 || ch->copy_protected != 0) return fail(kRecordingUnavailable);
  return ch;
}

// ---- Scheduling ----

Result<Recording> Service::create_recording(const Context& ctx, const Owner& o,
                                            const CreateRequest& req) {
  std::unique_lock lock(mu_);
  if (!allowed(ctx, o)) return fail(kRecordingPermission);
  auto p = q_.get<db::LiveTvGuideQueries>().get_programme(ctx, req.programme_id);
  if (!p) return fail(kRecordingNotFound);
  // A programme already on air can still be asked for; one that has ended cannot.
  if (p->end_at <= now().unix()) return fail(invalid());
  const db::LiveTvChannel ch = TRY(usable_channel(ctx, p->channel_id));
  const Settings s = TRY(settings(ctx));
  const int64_t pad_before = req.pad_before.value_or(s.pad_before);
  const int64_t pad_after = req.pad_after.value_or(s.pad_after);
  if (!in_range(pad_before, 0, 60) || !in_range(pad_after, 0, 60) || !in_range(req.keep, 0, 10))
    return fail(invalid());
  const bool series = req.scope == "series";
  // One recording per listing: whoever asks second gets the first one's.
  // A series asked for again answers its rule's recording only while that
  // rule lasts: once it is deleted (its recordings keep no rule id), the
  // request makes a rule afresh, whatever the listing's old recording.
  const auto ids = db::recording_id_list({req.programme_id});
  for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_programme_marks(ctx, ids))) {
    const Record stored = TRY(read_record(row));
    const auto& st = stored.rec.state;
    // For a single request, a listing that was skipped, cancelled, deleted or failed does not
    // count as taken, so it can be asked for again.
    const bool live_state =
        st == kScheduled || st == kConflict || st == kRecording || st == kDone || st == kPartial;
    if (!series && live_state) return view(stored, o);
    if (series && stored.rec.series && !stored.rec.rule_id.empty() &&
        (live_state || st == kSkipped))
      return view(stored, o);
  }
  if (p->kind == "movie" && (s.movie_library_id == 0 || s.movie_path.empty()))
    return fail(Error(kRecordingUnavailable)
                    .with_message(fmt::format("{}: choose a folder for films in Settings, "
                                              "Recording, before recording films",
                                              kRecordingUnavailable.message)));
  Record r = from_programme(pad_before, pad_after, *p, ch, o);
  if (r.rec.id.empty()) return fail(Error::internal("make a recording id"));
  // A film goes where films went when it was asked for: a Movies library
  // added or a choice changed before it starts does not move or stop it.
  if (p->kind == "movie") {
    r.x.library_id = s.movie_library_id;
    r.x.folder = s.movie_path;
  }
  if (series) {
    // Refused before the rule is stored: an empty key would leave the rule with no series to
    // follow.
    if (p->series_key.empty()) return fail(invalid());
    Rule rule;
    rule.r.id = TRY(new_id());
    rule.r.kind = "series";
    rule.r.title = p->title;
    rule.r.user_id = r.rec.user_id;
    rule.r.user_name = o.name;
    rule.r.channel_id = ch.id;
    rule.r.number = ch.number;
    rule.r.series_key = p->series_key;
    // Left unsaid, a series request covers new episodes only.
    rule.r.new_only = req.new_only.value_or(true);
    rule.r.any_channel = req.any_channel;
    rule.r.keep = req.keep;
    rule.r.pad_before = pad_before;
    rule.r.pad_after = pad_after;
    rule.x.created_at = now().unix_nano();
    // The rule is stored before its expansion, because a recording whose rule does not exist reads
    // back with an empty rule id.
    TRY(put_rule(ctx, q_, rule));
    r.rec.rule_id = rule.r.id;
    r.rec.series = true;
    TRY(expand_rule(ctx, rule));
    // The expansion has usually made a recording for this listing already. Taking that row over
    // keeps its id and its verdict, such as already_recorded, and avoids a second row for one
    // airing.
    for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_programme_marks(ctx, ids)))
      if (row.rule_id && *row.rule_id == rule.r.id) {
        r = TRY(read_record(row));
        break;
      }
    // With new_only the expansion passes over a repeat, so the listing the person clicked has no
    // row of its own. It is stored as skipped with "not_new", which gives them an answer that
    // explains itself.
    if (rule.r.new_only && p->is_new == 0) {
      r.rec.state = std::string(kSkipped);
      r.rec.reason = "not_new";
    }
    if (r.rec.rule_id == rule.r.id && !r.rec.id.empty()) TRY(put(ctx, q_, r));
  } else if (req.scope == "once") {
    TRY(put(ctx, q_, r));
  } else {
    return fail(invalid());
  }
  TRY(plan_locked(ctx));
  lock.unlock();
  signal();
  auto back = get_record(ctx, r.rec.id);
  if (!back) return fail(back.error());
  return view(*back, o);
}

Result<Recording> Service::manual(const Context& ctx, const Owner& o, const ManualRequest& req) {
  std::unique_lock lock(mu_);
  if (!allowed(ctx, o)) return fail(kRecordingPermission);
  const std::string name = trim(req.name);
  const Time t = now();
  // The name limit counts bytes, not characters. A slot of exactly 12 hours is allowed, one
  // already under way is too, and a start may lie up to a year ahead.
  if (name.empty() || name.size() > kMaxNameBytes || !(req.end > req.start) ||
      req.end.since(req.start) > std::chrono::seconds(kMaxManualSeconds) || !(req.end > t) ||
      req.start > t.add_date(1, 0, 0))
    return fail(invalid());
  auto zone = Zone::load(req.zone, zoneinfo_);
  if (!zone) return fail(invalid("unknown time zone"));
  const db::LiveTvChannel ch = TRY(usable_channel(ctx, req.channel_id));
  const Settings s = TRY(settings(ctx));
  const std::optional<int64_t> user =
      o.user_id != 0 ? std::optional<int64_t>(o.user_id) : std::nullopt;
  const bool once = req.repeat == "once";
  // Asking twice for the same thing returns the first recording. A one-off matches only a
  // recording without a rule; a repeating request also has to agree with the rule's repeat and
  // zone, so "daily" and "weekly" at the same hour stay separate.
  for (const auto& row : TRY(q_.get<db::RecordingQueries>().list_dvr_manual_candidates(
           ctx, user, ch.id, req.start.unix(), req.end.unix()))) {
    const Record found = TRY(read_record(row));
    if (found.rec.title != name) continue;
    if (once) {
      if (found.rec.rule_id.empty()) return view(found, o);
      continue;
    }
    if (found.rec.rule_id.empty()) continue;
    auto rule_row = TRY(q_.get<db::RecordingQueries>().get_dvr_rule(ctx, found.rec.rule_id));
    const Rule rule = TRY(read_rule(rule_row));
    if (rule.r.kind == "manual" && rule.r.repeat == req.repeat && rule.r.zone == req.zone)
      return view(found, o);
  }
  db::LiveTvProgramme slot;
  slot.title = name;
  slot.start_at = req.start.unix();
  slot.end_at = req.end.unix();
  Record r = from_programme(s.pad_before, s.pad_after, slot, ch, o);
  if (r.rec.id.empty()) return fail(Error::internal("make a recording id"));
  r.rec.programme_id.clear();
  std::string answer_id = r.rec.id;
  if (once) {
    TRY(put(ctx, q_, r));
  } else {
    // One bit per day, with Sunday as bit 0. 127 sets all seven, 62 is binary 0111110 and so
    // Monday to Friday, and a weekly slot on a Wednesday gives 1 << 3 = 8.
    int64_t days = 0;
    // The weekday and minute are taken in the requested zone, since the same instant can fall on
    // another day elsewhere.
    const Time local = zone->in(req.start);
    if (req.repeat == "daily")
      days = 127;
    else if (req.repeat == "weekdays")
      days = 62;
    else if (req.repeat == "weekly")
      days = int64_t{1} << local.weekday();
    else
      return fail(invalid());
    Rule rule;
    rule.r.id = TRY(new_id());
    rule.r.kind = "manual";
    rule.r.title = name;
    rule.r.user_id = user;
    rule.r.user_name = o.name;
    rule.r.channel_id = ch.id;
    rule.r.number = ch.number;
    rule.r.pad_before = s.pad_before;
    rule.r.pad_after = s.pad_after;
    rule.r.repeat = req.repeat;
    rule.r.days = days;
    rule.r.zone = req.zone;
    rule.r.start = req.start;
    rule.r.end = req.end;
    rule.x.created_at = t.unix_nano();
    // The rule keeps the wall-clock minute, so 20:30 is 1230 and the slot stays at 20:30 when the
    // clocks change.
    rule.x.local_minute = local.hour() * 60 + local.minute();
    rule.x.duration_seconds = req.end.unix() - req.start.unix();
    rule.x.first_date = fmt::format("{:04}-{:02}-{:02}", local.year(), local.month(), local.day());
    // A trial run of the calculation expand_rule makes, done before the rule is stored, so that a
    // rule without a slot to record is refused and not left behind.
    const auto [from, until] = rule_window(rule, t);
    if (manual_times(from, static_cast<int>(rule.x.local_minute), static_cast<int>(days),
                     rule.r.zone, until)
            .empty())
      return fail(invalid("no slot in the coming days"));
    TRY(put_rule(ctx, q_, rule));
    TRY(expand_rule(ctx, rule));
    auto made = q_.get<db::RecordingQueries>().list_dvr_by_rule(ctx, rule.r.id);
    if (!made || made->empty()) return fail(invalid());
    // The recording from from_programme served as a template and is not stored here; the answer is
    // one the rule's expansion made.
    answer_id = made->front().id;
  }
  TRY(plan_locked(ctx));
  lock.unlock();
  signal();
  auto back = get_record(ctx, answer_id);
  if (!back) return fail(back.error());
  return view(*back, o);
}

Result<Recording> Service::update(const Context& ctx, std::string_view id, const Owner& o,
                                  const UpdateRequest& req) {
  std::unique_lock lock(mu_);
  Record r = TRY(get_record(ctx, id));
  if (!owns(o, r.rec.user_id)) return fail(kRecordingPermission);
  const auto& st = r.rec.state;
  // Once capture has begun or the recording is settled, padding and priority can no longer be
  // changed here.
  if (st != kScheduled && st != kConflict && st != kGone) return fail(invalid());
  if (req.pad_before) r.rec.pad_before = *req.pad_before;
  if (req.pad_after) r.rec.pad_after = *req.pad_after;
  if (!in_range(r.rec.pad_before, 0, 60) || !in_range(r.rec.pad_after, 0, 60))
    return fail(invalid());
  std::optional<Record> other;
  if (req.prefer && !req.over.empty()) {
    auto got = get_record(ctx, req.over);
    if (!got) return fail(kRecordingNotFound);
    // Preferring one recording over another makes sense only if this one lost and the other holds
    // a place on the same source; tuners of another source would not help.
    if (r.rec.state != kConflict || got->rec.id == r.rec.id || got->rec.state != kScheduled ||
        got->rec.source_id != r.rec.source_id)
      return fail(invalid());
    // The lower value goes first. With the other at 100 and this at 200 they swap, so this one
    // leads and the pair keeps its standing among the rest. If this one is not behind, for example
    // both at 100, it takes 99.
    if (got->x.priority < r.x.priority)
      std::swap(got->x.priority, r.x.priority);
    else
      r.x.priority = got->x.priority - 1;
    other = std::move(*got);
  } else if (req.prefer) {
    // Negative, so it goes ahead of ordinary priorities, which are positive times. A later request
    // is more negative still, so the newest preference leads.
    r.x.priority = -now().unix_nano();
  }
  // Both rows change together; half a swap would leave the two with the same priority.
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    if (other) TRY(put(ctx, tx, *other));
    return put(ctx, tx, r);
  }));
  TRY(plan_locked(ctx));
  lock.unlock();
  signal();
  auto back = get_record(ctx, r.rec.id);
  if (!back) return fail(back.error());
  return view(*back, o);
}

Status Service::cancel(const Context& ctx, std::string_view id, const Owner& o) {
  std::unique_lock lock(mu_);
  Record r = TRY(get_record(ctx, id));
  if (!owns(o, r.rec.user_id)) return fail(kRecordingPermission);
  const std::string st = r.rec.state;
  if (st == kRecording) {
    // The recorder ends the capture and keeps what it has; a second ask
    // finds the reason already set and does the same.
    r.rec.reason = "stop_requested";
    TRY(put(ctx, q_, r));
    // The capture's own lock is taken while mu_ is held, so code holding that lock must not wait
    // for mu_. The reason is also set on the capture's copy of the record, to keep it in line with
    // the row just written.
    if (auto it = running_.find(r.rec.id); it != running_.end()) {
      std::lock_guard ol(it->second->mu);
      it->second->stop = true;
      it->second->reason = "stopped";
      it->second->r.rec.reason = "stop_requested";
    }
    lock.unlock();
    signal();
    return ok();
  }
  // In any other state, such as done or already cancelled, the call changes no row and still
  // succeeds, so it can be repeated.
  if (st == kScheduled || st == kConflict || st == kGone || st == kSkipped) {
    r.rec.state = std::string(kCancelled);
    r.rec.reason.clear();
    TRY(put(ctx, q_, r));
    // A cancelled recording no longer blocks its episode, so another airing skipped as
    // already_scheduled may come back. The cancelled one itself stays cancelled, as expand_rule
    // does not replan that state.
    TRY(expand_series(ctx, r.x.series_key, ""));
    TRY(plan_locked(ctx));
  }
  lock.unlock();
  signal();
  return ok();
}

// ---- The tuner plan ----

Status Service::plan_locked(const Context& ctx) {
  const auto rows = TRY(q_.get<db::RecordingQueries>().list_dvr_pending(ctx));
  const Settings s = TRY(settings(ctx));
  const auto sources = TRY(live_.sources(ctx));
  Capacity capacity;
  for (const auto& src : sources)
    if (src.enabled) capacity[src.id] = std::max<int64_t>(0, src.device.tuners - s.tuners_reserved);
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(TRY(read_record(row)));
  std::vector<Interval> intervals;
  // Points into records, which is complete by now and must not grow afterwards, or the pointers
  // would dangle.
  std::vector<const Record*> planned;
  for (const auto& r : records) {
    // A recording whose listing is gone asks for no tuner and keeps its state.
    if (r.rec.state == kGone) continue;
    intervals.push_back({.id = r.rec.id,
                         .source = r.rec.source_id,
                         .channel = r.rec.channel_id,
                         .start = padded_start(r),
                         .end = padded_end(r),
                         .priority = r.x.priority,
                         .running = r.rec.state == kRecording});
    planned.push_back(&r);
  }
  const auto verdicts = plan(intervals, capacity);
  // Running captures lead, then the lower priority value; the id settles ties, so the order is the
  // same on each pass.
  auto goes_first = [](const Record& p, const Record& x) {
    if (p.rec.state == kRecording) return true;
    if (p.x.priority != x.x.priority) return p.x.priority < x.x.priority;
    return p.rec.id < x.rec.id;
  };
  auto blockers = [&](const Record& x) {
    std::vector<ConflictRef> out;
    for (const Record* p : planned) {
      if (p->rec.id == x.rec.id || !verdicts.at(p->rec.id) || !goes_first(*p, x)) continue;
      // Other sources have tuners of their own, and a recording on the same channel does not
      // compete for another tuner, so neither is named as a blocker.
      if (p->rec.source_id != x.rec.source_id || p->rec.channel_id == x.rec.channel_id) continue;
      // Padded times are compared strictly. A recording until 21:00 with 5 minutes after overlaps
      // one starting at 21:00; without padding they only touch and do not clash.
      if (!(padded_start(*p) < padded_end(x) && padded_end(*p) > padded_start(x))) continue;
      out.push_back({.id = p->rec.id,
                     .title = p->rec.title,
                     .number = p->rec.number,
                     .channel_name = p->rec.channel_name,
                     .start = p->rec.start,
                     .end = p->rec.end,
                     .pad_before = p->rec.pad_before,
                     .pad_after = p->rec.pad_after,
                     .user_name = p->rec.user_name,
                     .running = p->rec.state == kRecording,
                     .repeat = p->rec.repeat});
    }
    return out;
  };
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    for (const Record* r : planned) {
      // The plan does not touch the row of a capture under way; it counts only as something the
      // others must work around.
      if (r->rec.state == kRecording) continue;
      Record want = *r;
      if (verdicts.at(r->rec.id)) {
        want.rec.state = std::string(kScheduled);
        want.rec.reason.clear();
        want.rec.conflicts_with.clear();
      } else {
        want.rec.state = std::string(kConflict);
        const auto cap = capacity.find(r->rec.source_id);
        // "tuners_busy" means the source has tuners to give but others took them. "no_tuners"
        // covers a source that is disabled or unknown, or whose tuners are all reserved.
        want.rec.reason = cap != capacity.end() && cap->second > 0 ? "tuners_busy" : "no_tuners";
        want.rec.conflicts_with = blockers(*r);
      }
      // Unchanged verdicts are not written, so frequent planning does not give every pending row a
      // new write time.
      if (want.rec.state == r->rec.state && want.rec.reason == r->rec.reason &&
          same_conflicts(want.rec.conflicts_with, r->rec.conflicts_with))
        continue;
      TRY(put(ctx, tx, want));
    }
    return ok();
  });
}

// The span in which a rule's slots are sought. It starts one slot length before now, so a slot
// under way is included: at 20:30 with an hour's slot it begins at 19:30 and takes in the 20:00
// start. It ends 14 days ahead.
std::pair<Time, Time> rule_window(const Rule& r, Time now) {
  Time from = now.add(std::chrono::seconds(-r.x.duration_seconds));
  Time until = now.add_date(0, 0, 14);
  if (r.r.start && *r.r.start > from) from = *r.r.start;
  // A first slot beyond the 14 days would leave the window empty. For a start 30 days away it runs
  // from that start to one day later, enough to find the first slot.
  if (r.r.start && *r.r.start > until) until = r.r.start->add_date(0, 0, 1);
  return {from, until};
}

}  // namespace vc::dvr
