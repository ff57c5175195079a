/*
 * Gives concurrent callers of one name a single production and shared, pinned bytes, and works out
 * the key under which plays may share. A get counts the caller in, then pins a held value, joins a
 * running production or starts one; produce runs the producer unlocked, then stores the value or
 * the error under the one mutex and wakes the waiters. Waiters and pins protect an entry from
 * eviction and sweeping, so both must be counted under that mutex. Contexts are cancelled only
 * after it is released, since their hooks may take it. The contract functions turn a Spec and its
 * files' current facts into JSON and its hash.
 */
#include "playback/vod/rendition_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "crypto/crypto.h"
#include "playback/decision/audio_target.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"

namespace vc::playback {

namespace detail {

// One name's value from first request to removal; its changing fields are touched only under
// RenditionState::mu. It enters the map incomplete and is completed once, with either data or err.
// Failed entries leave the map in the same locked step, so a completed entry found in the map has
// data. Waiters and pins hold it by shared_ptr and may outlast its place in the map.
struct RenditionEntry {
  std::shared_ptr<CancelSource> cancel;  // ends the production
  std::shared_ptr<const std::string> data;
  std::optional<Error> err;
  int64_t waiters = 0;
  int64_t pins = 0;
  // When the value was last handed out, or first requested; expiry and eviction order both go by
  // it. Releasing a pin does not move it.
  Time last;
  bool completed = false;
  // True once the size of data is counted in RenditionState::bytes, so removal subtracts only what
  // was added.
  bool cached = false;
  Duration production{0};
  Time produced_at;

  int64_t size() const { return data ? static_cast<int64_t>(data->size()) : 0; }
};

// Shared with the production tasks and the pins, so a late release never
// reaches a cache that is gone.
struct RenditionState {
  RenditionState(RenditionLimits l, Clock& c) : limits(l), clock(c) {}
  const RenditionLimits limits;
  Clock& clock;
  std::mutex mu;
  std::condition_variable changed;  // an entry completed, or a waiter's context ended
  std::map<std::string, std::shared_ptr<RenditionEntry>> entries;  // guarded by mu
  int64_t bytes = 0;                                               // guarded by mu
  // Counts running tasks, not map entries: a production whose entry was forgotten still takes a
  // place until its producer returns.
  int64_t flights = 0;                                             // guarded by mu
  int64_t followers = 0;                                           // guarded by mu
  int64_t pins = 0;                                                // guarded by mu
  bool closed = false;                                             // guarded by mu

  // Takes the entry out of the map (when it is still the one under its
  // name) and out of the byte count.
  void forget_locked(const std::string& name, const std::shared_ptr<RenditionEntry>& e) {
    // Compares the entry as well as the name. After the last waiter leaves, a new request may put
    // a second entry under the same name, and the first production, ending late, must not remove
    // it.
    auto it = entries.find(name);
    if (it == entries.end() || it->second != e) return;
    if (e->cached) bytes -= e->size();
    entries.erase(it);
  }

  // Drops the least recently handed-out unused values until size more fits.
  void evict_locked(int64_t size, const RenditionEntry* adding) {
    // With a limit of 100, 90 held and 20 to add, dropping an unused value of 15 leaves 75 + 20 =
    // 95, and the loop ends. When nothing more can be dropped it returns without having made room,
    // so the caller has to check the sum again.
    while (bytes + size > limits.max_bytes) {
      auto oldest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto& e = *it->second;
        // Values being read or waited for stay, and an entry without counted bytes would free
        // nothing.
        if (&e == adding || !e.cached || e.pins > 0 || e.waiters > 0) continue;
        if (oldest == entries.end() || e.last < oldest->second->last) oldest = it;
      }
      if (oldest == entries.end()) return;
      bytes -= oldest->second->size();
      entries.erase(oldest);
    }
  }
};

}  // namespace detail

namespace {

using detail::RenditionEntry;
using detail::RenditionState;

// An empty tag: serve_uncached finds it by type, which tells this storage error from others of the
// same kind.
struct TooLargeDetail final : ErrorDetail {};

// The age runs from the last hand-out, so steady use keeps a value alive. With a ttl of five
// minutes it is fresh at 4:59 and stale at 5:00, the same boundary sweep uses; a ttl of zero or
// less means no expiry.
bool fresh(const RenditionEntry& e, Time now, Duration ttl) {
  return ttl <= Duration{0} || Duration(now.unix_nano() - e.last.unix_nano()) < ttl;
}

}  // namespace

Error rendition_too_large() {
  return Error(kErrStorageUnavailable)
      .with_message(std::string(kErrStorageUnavailable.message) +
                    ": rendition exceeds cache entry limit")
      .with_detail(std::make_shared<TooLargeDetail>());
}

bool serve_uncached(const Error& err, const Context& request, const Context& viewer) {
  // Checked first because shared_rendition also reports kErrSessionStopped when its own viewer
  // ends; only with both contexts alive does that error mean another session's production stopped.
  if (request.done() || viewer.done()) return false;
  return err.as<TooLargeDetail>() != nullptr || err.is(kErrSessionStopped);
}

// ---- pins ----

Rendition& Rendition::operator=(Rendition&& o) noexcept {
  if (this != &o) {
    // The pin held so far is given back before the new one is taken over, otherwise its entry
    // would stay pinned for good.
    release();
    data_ = std::move(o.data_);
    state_ = std::move(o.state_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void Rendition::release() {
  // No entry means nothing is pinned: default-made, moved from or already released. data_ is left
  // alone, so bytes() still works afterwards.
  if (!entry_) return;
  {
    std::lock_guard lock(state_->mu);
    --entry_->pins;
    --state_->pins;
  }
  // Reset only after the lock is gone: this may be the last reference to the state, and its mutex
  // must not be destroyed while locked.
  entry_.reset();
  state_.reset();
}

// ---- the cache ----

RenditionCache::RenditionCache(RenditionLimits limits, Clock& clock)
    : state_(std::make_shared<RenditionState>(limits, clock)) {}

RenditionCache::~RenditionCache() {
  // Closing first cancels the productions, so the join does not wait for work nobody will use. The
  // join is needed because each task holds a plain pointer to this cache.
  close();
  tasks_.join();
}

void RenditionCache::spawn(std::function<void()> fn) {
  tasks_.spawn(std::move(fn));
}

Result<Rendition> RenditionCache::get(const Context& ctx, const Context& parent,
                                      const std::string& name, RenditionProducer producer,
                                      RenditionValidator validator) {
  if (ctx.done()) return fail(*ctx.err());
  if (name.empty() || !producer || !validator)
    return fail(Error::internal("rendition cache needs a key, producer and validator"));
  auto& st = *state_;
  // Registered before the lock is taken: a context that has already ended
  // runs the wake-up at once, on this thread. Declared before the lock so it
  // is destroyed after the lock is released.
  auto wake = ctx.on_done([state = state_] {
    // Taking the mutex before notifying closes the gap between a waiter testing its condition and
    // going to sleep; without it the wake-up could fall in that gap and be lost.
    std::lock_guard lock(state->mu);
    state->changed.notify_all();
  });
  Time now = st.clock.now();
  std::unique_lock lock(st.mu);
  if (st.closed) return fail(kErrSessionStopped);
  // Applies to held values too, since each hand-out adds a pin. With a limit of 32, 20 waiters and
  // 12 pins refuse the next caller.
  if (st.limits.max_followers <= 0 || st.followers + st.pins >= st.limits.max_followers)
    return fail(kErrRenditionBusy);

  // Needs mu held. It raises the entry's count and the total together, and Rendition::release
  // lowers both.
  auto pin_locked = [&](const std::shared_ptr<RenditionEntry>& e, Time at) {
    ++e->pins;
    ++st.pins;
    e->last = at;
    Rendition r;
    r.data_ = e->data;
    r.state_ = state_;
    r.entry_ = e;
    return r;
  };

  std::shared_ptr<RenditionEntry> e;
  if (auto it = st.entries.find(name); it != st.entries.end()) {
    e = it->second;
    if (e->completed) {
      // A stale value still in use is handed out again and its age restarts; only an unused one is
      // replaced.
      if (fresh(*e, now, st.limits.ttl) || e->pins > 0 || e->waiters > 0) return pin_locked(e, now);
      st.forget_locked(name, e);  // stale: made anew below
      e.reset();
    }
  }
  if (!e) {
    // Only a new production needs a free flight; pinning a held value or joining a running
    // production does not.
    if (st.limits.max_flights <= 0 || st.flights >= st.limits.max_flights)
      return fail(kErrRenditionBusy);
    e = std::make_shared<RenditionEntry>();
    e->cancel = std::make_shared<CancelSource>(parent);
    e->last = now;
    // The entry is in the map before its task starts, so later callers join it. The task cannot
    // complete it before this caller counts as a waiter: produce needs mu for that, and mu stays
    // held until the wait below.
    st.entries[name] = e;
    ++st.flights;
    spawn([this, e, name, producer = std::move(producer), validator = std::move(validator)] {
      produce(e, name, producer, validator);
    });
  }

  ++e->waiters;
  ++st.followers;
  st.changed.wait(lock, [&] { return e->completed || ctx.done(); });
  --e->waiters;
  // A waiter that succeeds becomes a pin under the same lock, so followers plus pins does not
  // exceed the limit in between.
  --st.followers;
  if (!e->completed) {
    std::shared_ptr<CancelSource> cancel;
    // The last caller to leave ends the production. Forgetting the entry first lets a new request
    // start afresh instead of joining one about to be cancelled.
    if (e->waiters == 0) {
      cancel = e->cancel;
      st.forget_locked(name, e);
    }
    lock.unlock();
    // Cancelled outside the lock: the production's own hooks may need it.
    if (cancel) cancel->cancel();
    return fail(*ctx.err());
  }
  if (ctx.done()) return fail(*ctx.err());
  if (e->err) return fail(*e->err);
  // Reads the clock again, because the wait may have been long and the age should start at the
  // hand-out.
  return pin_locked(e, st.clock.now());
}

void RenditionCache::produce(std::shared_ptr<RenditionEntry> e, std::string name,
                             RenditionProducer producer, RenditionValidator validator) {
  auto& st = *state_;
  // The reference stays valid because this task's own e keeps the cancel source alive.
  const Context& pctx = e->cancel->context();
  auto started = st.clock.steady_now();
  // Runs without the lock, so other names are served meanwhile. The checks that follow go from
  // cheap to costly, and the validator sees only non-empty bytes of an allowed size.
  auto made = producer(pctx);
  std::optional<Error> err;
  if (!made) {
    err = std::move(made).error();
  } else if (made->empty()) {
    err = Error::internal("rendition producer returned no media");
  } else if (st.limits.max_bytes <= 0 || static_cast<int64_t>(made->size()) >
                                             std::min(st.limits.max_bytes, kRenditionEntryLimit)) {
    err = rendition_too_large();
  } else if (auto valid = validator(*made); !valid) {
    err = std::move(valid).error();
  }

  std::shared_ptr<CancelSource> cancel;
  {
    std::lock_guard lock(st.mu);
    // Done on success and failure alike, even for a forgotten entry, or the flight's place would
    // be lost.
    --st.flights;
    if (!err) {
      // The value is kept only if someone can still get it. The map is checked as well as the
      // context because the last waiter forgets the entry shortly before it cancels.
      auto it = st.entries.find(name);
      if (pctx.done())
        err = *pctx.err();
      else if (st.closed || it == st.entries.end() || it->second != e)
        err = Error(kErrSessionStopped);
    }
    if (!err) {
      auto size = static_cast<int64_t>(made->size());
      st.evict_locked(size, e.get());
      // Eviction may have found too little to drop. With the default limits, four pinned values of
      // 33,554,432 bytes fill the cache, and even one more byte ends as busy.
      if (st.bytes + size > st.limits.max_bytes) {
        err = Error(kErrRenditionBusy);
      } else {
        e->data = std::make_shared<const std::string>(std::move(*made));
        e->production = st.clock.steady_now() - started;
        e->produced_at = st.clock.now();
        st.bytes += size;
        e->cached = true;
      }
    }
    // Error, completion and removal happen under one lock: waiters read the error from the entry
    // they hold, while a new request finds no failed entry and may try again.
    e->err = err;
    e->completed = true;
    cancel = e->cancel;
    if (err) st.forget_locked(name, e);
    st.changed.notify_all();
  }
  cancel->cancel();
}

void RenditionCache::sweep(Time now) {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.limits.ttl <= Duration{0}) return;
  for (auto it = st.entries.begin(); it != st.entries.end();) {
    const auto& e = *it->second;
    // Running productions and values in use are passed over, however old they are.
    if (e.completed && e.pins == 0 && e.waiters == 0 &&
        Duration(now.unix_nano() - e.last.unix_nano()) >= st.limits.ttl) {
      if (e.cached) st.bytes -= e.size();
      it = st.entries.erase(it);
    } else {
      ++it;
    }
  }
}

void RenditionCache::close() {
  auto& st = *state_;
  std::vector<std::shared_ptr<CancelSource>> running;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    for (auto& [name, e] : st.entries)
      if (!e->completed) running.push_back(e->cancel);
    // Clearing the map and zeroing bytes belong together: a later forget_locked finds no entry and
    // so subtracts nothing. The flight, follower and pin totals stay, because tasks, waiters and
    // holders still count themselves out.
    st.entries.clear();
    st.bytes = 0;
  }
  for (auto& c : running) c->cancel();
}

RenditionPreparation RenditionCache::preparation(const std::string& name) const {
  auto& st = *state_;
  std::lock_guard lock(st.mu);
  auto it = st.entries.find(name);
  // A running production reports zeros just as an unknown name does.
  if (it == st.entries.end() || !it->second->completed || !it->second->cached) return {};
  return {.production = it->second->production, .produced_at = it->second->produced_at};
}

RenditionCache::Counts RenditionCache::counts() const {
  const auto& st = *state_;
  std::lock_guard lock(state_->mu);
  return {.entries = static_cast<int64_t>(st.entries.size()),
          .bytes = st.bytes,
          .flights = st.flights,
          .followers = st.followers,
          .pins = st.pins};
}

// ---- through a session ----

Result<Rendition> shared_rendition(const Context& ctx, Manager& m, const Session& s,
                                   const Context& viewer, const std::string& name,
                                   RenditionProducer producer, RenditionValidator validator) {
  // Ends with the request or with the viewer, whichever comes first. The hook refers to it and is
  // declared after it, so the hook is destroyed first.
  CancelSource bounded(ctx);
  auto on_viewer = viewer.on_done([&bounded] { bounded.cancel(Error(kErrSessionStopped)); });
  if (viewer.done()) return fail(kErrSessionStopped);
  // The production may outlive this call: it holds the session by id and
  // the manager, which joins the cache's tasks before it goes.
  auto lease_and_make =
      [&m, id = s.id, producer = std::move(producer)](const Context& pctx) -> Result<std::string> {
    // The lease is taken when the production starts, and a refused lease becomes the production's
    // error for every waiter. It is given back whether or not the producer succeeded.
    auto give_back = TRY(m.lease_rendition(id));
    auto made = producer(pctx);
    give_back();
    return made;
  };
  auto got = m.renditions().get(bounded.context(), m.context(), name, std::move(lease_and_make),
                                std::move(validator));
  if (viewer.done()) return fail(kErrSessionStopped);  // a pin taken goes with `got`
  return got;
}

// ---- the rendition contract ----

namespace {

// Sets how field names are spelled in the JSON, file_id as fileId. The spelling is part of the
// hashed bytes, so changing it changes the keys.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

struct ContractSubtitle {
  std::string id;
  std::string name;
  std::string language;
  bool forced = false;
  bool default_ = false;
};
BOOST_DESCRIBE_STRUCT(ContractSubtitle, (), (id, name, language, forced, default_))

struct ContractIFrames {
  int64_t bandwidth = 0;
  std::string codecs;
  int64_t width = 0;
  int64_t height = 0;
};
BOOST_DESCRIBE_STRUCT(ContractIFrames, (), (bandwidth, codecs, width, height))

struct ContractCaps {
  std::string ffmpeg;
  std::string encoder;
  std::string hevc_encoder;
  std::string hwaccel;
  std::optional<int64_t> device;
  bool gpu_filters = false;
  bool tone_map = false;
  bool dovi_tone_map = false;
  bool zscale = false;
  bool gpu_tone_map = false;
  bool dovi_strip = false;
  bool ten_bit_on_cpu = false;
  // A new detection changes the key even when it finds the same capabilities.
  int64_t detected = 0;  // ns since 1970
};
BOOST_DESCRIBE_STRUCT(ContractCaps, (),
                      (ffmpeg, encoder, hevc_encoder, hwaccel, device, gpu_filters, tone_map,
                       dovi_tone_map, zscale, gpu_tone_map, dovi_strip, ten_bit_on_cpu, detected))

// Every input that decides a shared rendition's bytes, in a fixed order.
struct Contract {
  // Part of the hashed bytes: raising it gives every Spec a new key, so values made under older
  // rules are not matched.
  int64_t version = 2;
  int64_t file_id = 0;
  std::string path;
  int64_t size = 0;
  int64_t modified_ns = 0;
  std::string mode;
  json::value video;
  bool keep_dv = false;
  bool strip_dv = false;
  bool deinterlace = false;
  json::value audio;
  std::string audio_filter;
  int64_t max_bitrate = 0;
  int64_t burn_in = 0;
  bool burn_in_image = false;
  int64_t burn_in_sub = 0;
  std::string burn_in_file;
  int64_t burn_in_timing_ms = 0;
  int64_t burn_in_size = 0;
  int64_t burn_in_modified_ns = 0;
  int64_t duration_ms = 0;
  std::optional<std::vector<int64_t>> keyframes;
  double frame_rate = 0;
  bool constant_frame_rate = false;
  int64_t bandwidth = 0;
  std::string video_range;
  std::string codecs;
  std::string supplemental_codecs;
  bool separate_audio = false;
  int64_t audio_channels = 0;
  std::string audio_language;
  std::optional<std::vector<ContractSubtitle>> subtitles;
  std::optional<ContractIFrames> iframes;
  std::optional<ContractCaps> capabilities;
};
// Only members listed here are described for encoding. A new setting that affects the output must
// be added to this list as well as to the struct, or plays that differ in it would share bytes.
BOOST_DESCRIBE_STRUCT(Contract, (),
                      (version, file_id, path, size, modified_ns, mode, video, keep_dv, strip_dv,
                       deinterlace, audio, audio_filter, max_bitrate, burn_in, burn_in_image,
                       burn_in_sub, burn_in_file, burn_in_timing_ms, burn_in_size,
                       burn_in_modified_ns, duration_ms, keyframes, frame_rate, constant_frame_rate,
                       bandwidth, video_range, codecs, supplemental_codecs, separate_audio,
                       audio_channels, audio_language, subtitles, iframes, capabilities))

struct FileFacts {
  int64_t size = 0;
  int64_t modified_ns = 0;
  bool regular = false;
};

// Follows links, as opening the file for playing does.
Result<FileFacts> file_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2,000,000,005. A rewrite
  // within the same second can thus still change the key, as finely as the file system records
  // times.
  return FileFacts{.size = static_cast<int64_t>(st.st_size),
                   .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                  static_cast<int64_t>(st.st_mtim.tv_nsec),
                   .regular = S_ISREG(st.st_mode)};
}

}  // namespace

Result<std::string> rendition_contract(const Spec& spec) {
  // A growing file is refused because its size and time would keep changing under the key.
  if (!spec.vod || spec.path.empty() || spec.growing)
    return fail(Error::invalid("rendition cache requires a finite file"));
  FileFacts src = TRY(file_facts(spec.path));
  if (!src.regular) return fail(Error::invalid("rendition source is not a regular file"));
  // Stays all zeros when no burn-in file is named.
  FileFacts burn;
  if (!spec.burn_in_file.empty()) {
    burn = TRY(file_facts(spec.burn_in_file));
    if (!burn.regular) return fail(Error::invalid("burn-in source is not a regular file"));
  }
  const VodOptions& o = *spec.vod;
  // The path goes in as given, so two links to one file get different keys although their file
  // facts agree. The constant frame rate flag is set only when a slot is reserved, the video is
  // not copied and the rate is known.
  Contract c{
      .file_id = spec.file_id,
      .path = spec.path,
      .size = src.size,
      .modified_ns = src.modified_ns,
      .mode = std::string(mode_text(spec.mode)),
      .video = json::to_value(spec.video),
      .keep_dv = spec.video.keep_dv,
      .strip_dv = spec.video.strip_dv,
      .deinterlace = spec.video.deinterlace,
      .audio = json::to_value(spec.audio),
      .audio_filter = effects_filter_of(spec.audio),
      .max_bitrate = spec.max_bitrate,
      .burn_in = spec.burn_in,
      .burn_in_image = spec.burn_in_image,
      .burn_in_sub = spec.burn_in_sub,
      .burn_in_file = spec.burn_in_file,
      .burn_in_timing_ms = spec.burn_in_timing_ms,
      .burn_in_size = burn.size,
      .burn_in_modified_ns = burn.modified_ns,
      .duration_ms = o.duration_ms,
      .frame_rate = o.frame_rate,
      .constant_frame_rate = spec.reserve_slot && !spec.video.copy && o.frame_rate > 0,
      .bandwidth = o.bandwidth,
      .video_range = o.video_range,
      .codecs = o.codecs,
      .supplemental_codecs = o.supplemental_codecs,
      .separate_audio = o.separate_audio,
      .audio_channels = o.audio_channels,
      .audio_language = o.audio_language,
  };
  // Empty lists stay unset rather than being encoded as empty ones; the subtitles below follow the
  // same rule.
  if (!o.keyframes.empty()) c.keyframes = o.keyframes;
  if (!o.subtitles.empty()) {
    c.subtitles.emplace();
    for (const auto& s : o.subtitles)
      c.subtitles->push_back({.id = s.id,
                              .name = s.name,
                              .language = s.language,
                              .forced = s.forced,
                              .default_ = s.default_track});
  }
  if (o.iframes)
    c.iframes = ContractIFrames{.bandwidth = o.iframes->bandwidth,
                                .codecs = o.iframes->codecs,
                                .width = o.iframes->width,
                                .height = o.iframes->height};
  if (spec.caps) {
    const hwdevice::Capabilities& k = *spec.caps;
    c.capabilities = ContractCaps{.ffmpeg = k.ffmpeg,
                                  .encoder = k.encoder,
                                  .hevc_encoder = k.hevc_encoder,
                                  .hwaccel = k.hwaccel,
                                  .device = k.device,
                                  .gpu_filters = k.gpu_filters,
                                  .tone_map = k.tone_map,
                                  .dovi_tone_map = k.dovi_tone_map,
                                  .zscale = k.zscale,
                                  .gpu_tone_map = k.gpu_tone_map,
                                  .dovi_strip = k.dovi_strip,
                                  .ten_bit_on_cpu = k.ten_bit_on_cpu,
                                  .detected = k.detected.unix_nano()};
  }
  return json::encode(c);
}

// Reads the file facts anew on each call, so a changed source or burn-in file leads to a new key,
// and a file that cannot be read by stat gives an error instead of a key.
Result<std::string> rendition_key(const Spec& spec) {
  return crypto::sha256_hex(TRY(rendition_contract(spec)));
}

}  // namespace vc::playback
