/*
 * Keeps the programme listings up to date and answers for their settings and status. One loop,
 * run(), sleeps until the time kept in the stored record, then downloads a feed, saves it,
 * notifies the people whose reminders changed, and tidies up. The other calls never fetch
 * themselves: they change the settings, the record or a flag under mu_ and poke the loop. mu_ is
 * released during the download, so epoch_ tells a returning fetch whether listings were turned off
 * meanwhile.
 */
#include "guide/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "db/errors.h"
#include "guide/art.h"

namespace vc::guide {

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// The "stale" message below names this limit as 36 hours, so the two must change together.
constexpr int64_t kStaleAfter = 36 * kHour;

// The record and the database summary use 0 for "never", which becomes an absent time here instead
// of 1970.
std::optional<Time> unix_time(int64_t t) {
  if (t == 0) return std::nullopt;
  return Time::from_unix(t);
}

int64_t seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// States without an entry, such as "ok", "off", "waiting" and "fetching", give an empty message.
// The views point at string literals, so they stay valid after the call.
std::string_view state_message(std::string_view state) {
  static const std::unordered_map<std::string_view, std::string_view> kMessages{
      {"firmware",
       "The tuner's firmware is too old for listings. Update it in the HDHomeRun app, or enter "
       "the email of your HDHomeRun DVR account."},
      {"refused",
       "SiliconDust refused the listings request. Check that the tuner is registered to your "
       "HDHomeRun account."},
      {"unavailable", "SiliconDust's listings service is unavailable. The server will try again."},
      {"failed", "The listings couldn't be read. The server will try again."},
      {"no_tuner", "Add a tuner to get listings."},
      {"stale", "Listings haven't been updated for over 36 hours and may be out of date."},
  };
  auto it = kMessages.find(state);
  return it == kMessages.end() ? std::string_view() : it->second;
}

// Picks the wait after a failure. States that only a change at the owner's end can cure wait a
// flat day. The rest double from one hour, spread by a fifth either way: the first failure waits
// 48 to 72 minutes, the fourth 6 h 24 min to 9 h 36 min. A longer wait carried by the error wins.
Duration backoff(const FetchError& err, int64_t failures,
                 const std::function<Duration(Duration)>& spread) {
  if (err.state == "firmware" || err.state == "no_tuner") return std::chrono::hours(24);
  // The clamp keeps the shift within 0 to 4 for any count. The fifth failure would give 16 hours,
  // which the cap cuts to 12 before the spread, so the wait can still reach 14 h 24 min.
  const int64_t doublings = std::clamp<int64_t>(failures - 1, 0, 4);
  Duration base =
      std::min<Duration>(std::chrono::hours(1) * (int64_t{1} << doublings), std::chrono::hours(12));
  Duration wait = base * 4 / 5 + spread(base * 2 / 5);
  return std::max(wait, err.wait);
}

// Accepts a plain address only, without a display name, quotes or a list. The size limit counts
// bytes, and bytes above 0x7F are accepted.
bool bare_email(std::string_view text) {
  if (text.empty() || text.size() > 254) return false;
  const auto at = text.rfind('@');
  // Leaves both parts non-empty, which the front() and back() calls below rely on.
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
  const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  // The split is at the last @ and this set holds @ too, so "a@b@c" fails on its local part "a@b".
  constexpr std::string_view kNever = " \t\r\n<>()[]\\,;:\"@";
  if (local.find_first_of(kNever) != std::string_view::npos) return false;
  if (domain.find_first_of(kNever) != std::string_view::npos) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return false;
  // Read as unsigned char because a signed char would make bytes from 0x80 up negative and have
  // them refused as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// clock_ and log_ are built from options_, not from the moved-from parameter. Members are
// initialised in the order they are declared, so options_ has to stay declared before both.
Service::Service(db::Statements<db::LiveTvGuideQueries, db::LiveTvQueries> q,
                 const settings::Store& store, livetv::Service& live, ServiceOptions options)
    : q_(q),
      store_(store),
      live_(live),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      log_(options_.log),
      rand_(std::random_device{}()) {
  if (!options_.client) options_.client = feed_client();
  // Reminders follow their programmes through every save unless start-up
  // installs another pass.
  reconcile_ = reconcile;
  art_ = std::make_unique<ArtCache>(q_, options_.art_dir, options_.picture_base_url, log_, clock_);
}

Result<std::unique_ptr<Service>> Service::create(
    db::Statements<db::LiveTvGuideQueries, db::LiveTvQueries> q, const settings::Store& store,
    livetv::Service& live, ServiceOptions options) {
  return std::unique_ptr<Service>(new Service(q, store, live, std::move(options)));
}

// The fallback covers a setting that was never stored. When the read itself fails the answer is
// false, even for a flag that is on by default.
bool Service::flag(const Context& ctx, std::string_view key, bool fallback) const {
  auto v = store_.get(ctx, key, fallback ? "1" : "0");
  return v && *v == "1";
}

Status Service::usable() const {
  return ok();
}

bool Service::enabled(const Context& ctx) const {
  return flag(ctx, kEnabledKey, false);
}

bool Service::tmdb(const Context& ctx) const {
  return flag(ctx, kTmdbKey, true);
}

// Text that is absent or cannot be read gives a blank record rather than an error. A fresh Record
// is returned on a decoding failure because r may be partly filled by then.
Record Service::record(const Context& ctx) const {
  Record r;
  auto text = store_.get(ctx, kStatusKey, "");
  if (!text || text->empty()) return r;
  auto v = json::parse(*text);
  if (!v || !json::from_value(*v, r)) return Record{};
  return r;
}

// The callers here hold mu_ from reading the record to saving it; without that, two of them could
// overwrite each other's fields.
Status Service::save_record(const Context& ctx, const Record& r) const {
  return store_.set(ctx, kStatusKey, json::encode(r));
}

// A random duration from zero to d, both included. The generator has its own mutex because callers
// may already hold mu_, as schedule() and fetch() do.
Duration Service::spread(Duration d) {
  if (d <= Duration{0}) return Duration{0};
  std::lock_guard lock(rand_mu_);
  std::uniform_int_distribution<int64_t> dist(0, d.count());
  return Duration{dist(rand_)};
}

void Service::poke() {
  {
    // The flag is set under the mutex the loop waits with, so a poke cannot slip in between its
    // check and its sleep. A poke that arrives while the loop is busy stays set and ends the next
    // wait at once.
    std::lock_guard lock(wake_mu_);
    woken_ = true;
  }
  wake_cv_.notify_all();
}

// Stored without a lock, as is the pass in on_reconcile(), so both belong before run() starts.
// fetch() calls after_save with mu_ held, so it must not call methods that lock mu_.
void Service::on_saved(std::function<void(const Context&)> after_save) {
  after_save_ = std::move(after_save);
}

void Service::on_reconcile(ReminderPass pass) {
  reconcile_ = std::move(pass);
}

// ---- Settings and status ----------------------------------------------------

std::vector<int64_t> Service::refreshes(const Context& ctx) const {
  std::vector<int64_t> out;
  auto text = store_.get(ctx, kRefreshesKey, "");
  if (!text || text->empty()) return out;
  std::vector<int64_t> all;
  auto v = json::parse(*text);
  if (!v || !json::from_value(*v, all)) return out;
  // Only refreshes of the last 24 hours count, not those of a calendar day. refresh_now() writes
  // this filtered list back, which is what drops the old entries from the store.
  const int64_t since = clock_.now().unix() - kDay;
  for (int64_t t : all)
    if (t > since) out.push_back(t);
  return out;
}

Result<ListingsStatus> Service::status(const Context& ctx) {
  bool fetching = false;
  {
    std::lock_guard lock(mu_);
    fetching = fetching_;
  }
  const Record r = record(ctx);
  const auto summary = TRY(q_.get<db::LiveTvGuideQueries>().guide_programme_summary(ctx));
  const int64_t now = clock_.now().unix();
  ListingsStatus s;
  s.last_attempt_at = unix_time(r.last_attempt);
  s.last_success_at = unix_time(r.last_success);
  s.next_at = unix_time(r.next);
  s.programmes = summary.programmes;
  s.listed_through = unix_time(summary.listed_through);
  s.overlaps = r.overlaps;
  s.dropped = r.dropped;
  s.refreshes_left =
      std::max<int64_t>(0, kRefreshesPerDay - static_cast<int64_t>(refreshes(ctx).size()));
  for (const auto& row : TRY(q_.get<db::LiveTvGuideQueries>().list_guide_channels(ctx))) {
    if (!row.provider_id.empty()) {
      ++s.matched;
      if (row.flagged != 0) ++s.flagged;
    } else if (r.last_success != 0) {
      ++s.missing;
    }
  }
  // The order decides what is shown: off hides everything else, and a running fetch hides the last
  // error. An error hides the age of older listings, so a failure two days after the last success
  // shows as that failure, not as "stale".
  if (!enabled(ctx)) {
    s.state = "off";
    s.next_at.reset();
  } else if (fetching) {
    s.state = "fetching";
  } else if (!r.error.empty() && r.last_attempt >= r.last_success) {
    s.state = r.error;
  } else if (r.last_success != 0) {
    s.state = now - r.last_success <= kStaleAfter ? "ok" : "stale";
  } else {
    s.state = "waiting";
  }
  s.message = std::string(state_message(s.state));
  return s;
}

Result<Settings> Service::settings(const Context& ctx) {
  Settings out;
  out.status = TRY(status(ctx));
  out.email = TRY(store_.get(ctx, kEmailKey, ""));
  out.enabled = enabled(ctx);
  out.tmdb = tmdb(ctx);
  const auto lineup = TRY(live_.channels(ctx, true));
  std::unordered_map<std::string, db::LiveTvGuideChannel> rows;
  for (auto& row : TRY(q_.get<db::LiveTvGuideQueries>().list_guide_channels(ctx)))
    rows.emplace(row.channel_id, std::move(row));
  // Tells "missing" (a feed was read and had no match) from "pending" (no feed has been read yet).
  const bool fetched = record(ctx).last_success != 0;
  for (const auto& ch : lineup) {
    ChannelMatch m{.id = ch.id, .number = ch.number, .name = ch.name};
    auto it = rows.find(ch.id);
    if (it != rows.end()) {
      m.feed_name = it->second.feed_name;
      if (!it->second.logo.empty()) m.logo_url = art_url(it->second.logo);
      m.listings = it->second.listings != 0;
    }
    if (it == rows.end() || it->second.provider_id.empty())
      m.match = fetched ? "missing" : "pending";
    else if (it->second.flagged != 0)
      m.match = "differs";
    else
      m.match = it->second.matched_by;
    out.channels.push_back(std::move(m));
  }
  return out;
}

Status Service::clear_pictures(const Context& ctx) {
  return art_->clear(ctx);
}

Status Service::configure(const Context& ctx, bool on, bool use_tmdb, std::string_view email) {
  const std::string_view trimmed = trim(email);
  if (!trimmed.empty() && !bare_email(trimmed)) return fail(kErrEmail);
  {
    // Held from reading the old values to acting on the change, so two calls at once cannot both
    // see the same switch from off to on or back.
    std::lock_guard lock(mu_);
    const bool was_on = enabled(ctx);
    const bool was_tmdb = tmdb(ctx);
    // One transaction: a turn-off whose write fails leaves listings on, so
    // trying again still deletes them.
    TRY(store_.set_many(ctx, {{std::string(kEnabledKey), on ? "1" : "0"},
                              {std::string(kTmdbKey), use_tmdb ? "1" : "0"},
                              {std::string(kEmailKey), std::string(trimmed)}}));
    // Wipes the waiting time and failure count left from before, and asks the loop for a fetch at
    // once. Without fetch_now_, the cleared next would have schedule() pick a time one to ten
    // minutes away.
    if (on && !was_on) {
      Record r = record(ctx);
      r.next = 0;
      r.error.clear();
      r.failures = 0;
      TRY(save_record(ctx, r));
      fetch_now_ = true;
    }
    if (!on && was_on) {
      fetch_now_ = false;
      // A fetch that is downloading now compares this number when it returns and discards its
      // feed; otherwise it would refill the tables emptied here.
      ++epoch_;
      TRY(q_.get<db::LiveTvGuideQueries>().delete_all_programmes(ctx));
      TRY(clear_pictures(ctx));
      TRY(save_record(ctx, Record{}));
    }
    // Only a flag: the matching runs on the loop's thread, so the caller does not wait for it. It
    // is set whether TMDB was switched on or off.
    if (on && use_tmdb != was_tmdb && options_.enrich) rematch_ = true;
  }
  poke();
  return ok();
}

Status Service::set_channel_listings(const Context& ctx, std::string_view channel_id,
                                     bool listings) {
  auto ch = q_.get<db::LiveTvQueries>().get_live_channel(ctx, channel_id);
  if (!ch) {
    if (ch.error().is(db::kNoRows)) return fail(kErrChannelNotFound);
    return fail(ch.error());
  }
  return q_.get<db::LiveTvGuideQueries>().set_guide_channel_listings(ctx, channel_id,
                                                                     listings ? 1 : 0);
}

Status Service::refresh_now(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!enabled(ctx)) return fail(kErrListingsOff);
    auto recent = refreshes(ctx);
    if (static_cast<int>(recent.size()) >= kRefreshesPerDay) return fail(kErrRefreshLimit);
    const int64_t now = clock_.now().unix();
    // Counted before the fetch takes place, so a refresh that then fails still uses up one of the
    // day's.
    recent.push_back(now);
    TRY(store_.set(ctx, kRefreshesKey, json::encode(recent)));
    Record r = record(ctx);
    // The poke alone does not fetch. The woken loop goes round again, schedule() returns zero for
    // a next that has been reached, and the wait runs out at once, so due() starts the fetch.
    r.next = now;
    TRY(save_record(ctx, r));
  }
  poke();
  return ok();
}

Result<GuideState> Service::state(const Context& ctx) {
  GuideState s;
  if (!enabled(ctx)) return s;
  s.enabled = true;
  const Record r = record(ctx);
  s.updated_at = unix_time(r.last_success);
  s.stale = r.last_success != 0 && clock_.now().unix() - r.last_success > kStaleAfter;
  s.listed_through = unix_time(TRY(q_.get<db::LiveTvGuideQueries>().guide_listed_through(ctx)));
  return s;
}

// ---- The loop -----------------------------------------------------------------

Duration Service::schedule(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!enabled(ctx)) return std::chrono::hours(1);
  const Time now = clock_.now();
  Record r = record(ctx);
  // No time has been chosen yet. Normally that means one to ten minutes from now, but after a
  // success less than 20 hours old it is 20 to 28 hours from that success: one 5 hours ago gives
  // 15 to 23 hours from now. The choice is saved, so a restart keeps it.
  if (r.next == 0) {
    Time next = now.add(std::chrono::minutes(1) + spread(std::chrono::minutes(9)));
    if (r.last_success != 0 && now.unix() - r.last_success < 20 * kHour)
      next = Time::from_unix(r.last_success)
                 .add(std::chrono::hours(20) + spread(std::chrono::hours(8)));
    r.next = next.unix();
    if (auto st = save_record(ctx, r); !st)
      log_.warn("live TV listings schedule", {{"err", st.error()}});
  }
  const Duration left = std::chrono::seconds(r.next - now.unix());
  // A time already past gives zero. The cap of an hour brings the loop round for its hourly upkeep
  // and has it compare with the wall clock again.
  return std::clamp<Duration>(left, Duration{0}, std::chrono::hours(1));
}

bool Service::due(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!enabled(ctx)) return false;
  const Record r = record(ctx);
  return r.next != 0 && clock_.now().unix() >= r.next;
}

// Called without mu_, since it waits on the network. The failures it makes itself carry a state,
// which fetch() stores for status() to show and backoff() to choose the wait by.
Result<Service::Download> Service::download(const Context& ctx) {
  auto creds = live_.guide_auth(ctx);
  if (!creds) return fail(fetch_error("failed", creds.error()));
  if (creds->device_ids.empty())
    return fail(fetch_error("no_tuner", Error::not_found("no tuner is enabled")));
  const std::string email = store_.get(ctx, kEmailKey, "").value_or("");
  std::map<std::string, std::string> query;
  // DeviceAuth is preferred. Without it the service is asked by email and device ids, and only
  // when no email is set either does this end as "firmware".
  if (creds->secret.empty()) {
    if (email.empty())
      return fail(
          fetch_error("firmware", Error::invalid("the tuner's firmware gives no DeviceAuth")));
    query = {{"Email", email}, {"DeviceIDs", join(creds->device_ids, ",")}};
  } else {
    query = {{"DeviceAuth", creds->secret.reveal()}};
  }
  auto lineup = q_.get<db::LiveTvQueries>().list_live_channels(ctx);
  if (!lineup) return fail(fetch_error("failed", lineup.error()));
  // Shared because the keep function returned below outlives this call and needs the numbers while
  // the feed is being read.
  auto numbers = std::make_shared<std::set<std::string, std::less<>>>();
  for (const auto& ch : *lineup) numbers->insert(ch.number);
  const Time now = clock_.now();
  auto body = TRY(download_feed(
      ctx, *options_.client,
      options_.listings_base_url.empty() ? kListingsBaseUrl : options_.listings_base_url, clock_,
      query));
  return Download{.body = std::move(body),
                  .keep = [numbers](const xmltv::Channel& c) { return numbers->contains(c.lcn); },
                  .from = now.add(-std::chrono::hours(6)),
                  .to = now.add(std::chrono::hours(24 * 15))};
}

void Service::fetch(const Context& ctx) {
  const Time start = clock_.now();
  int64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (!enabled(ctx)) return;
    fetching_ = true;
    epoch = epoch_;
    Record r = record(ctx);
    // Saved before the download starts, so lineup_changed() already sees this attempt and does not
    // schedule another.
    r.last_attempt = start.unix();
    (void)save_record(ctx, r);
  }
  auto got = download(ctx);
  std::vector<int64_t> people;
  {
    std::unique_lock lock(mu_);
    fetching_ = false;
    // Nothing is stored or logged when the work is no longer wanted. The flag alone would not do:
    // turned off and on again during the download, listings are enabled, but epoch_ has gone from
    // 4 to 5 and this feed is dropped.
    if (ctx.done() || epoch_ != epoch || !enabled(ctx)) return;
    Result<SaveResult> saved = fail(Error::internal("no feed"));
    if (got) {
      // The feed is read as it is saved; a failure of its reading already
      // carries its state.
      saved = ingest_feed(ctx, q_, start, [&](xmltv::Parser& p) { return got->body.read(p); },
                          got->keep, got->from, got->to,
                          {.picture_base = options_.picture_base_url, .reconcile = reconcile_});
      if (saved && after_save_) after_save_(ctx);
      // A database failure has no state of its own, so it is stored as "failed"; a reading failure
      // keeps the one it has.
      if (!saved && !saved.error().as<FetchError>())
        saved = fail(fetch_error("failed", saved.error()));
    } else {
      saved = fail(got.error());
    }
    Record r = record(ctx);
    if (!saved) {
      const FetchError f = fetch_state(saved.error());
      // Raised before backoff() is asked, so a first failure counts as 1. The wait runs from the
      // start of the attempt, not from its end.
      r.failures += 1;
      r.error = f.state;
      r.next = start.add(backoff(f, r.failures, [this](Duration d) { return spread(d); })).unix();
      (void)save_record(ctx, r);
      lock.unlock();
      log_.warn("live TV listings not fetched", {{"state", f.state},
                                                 {"err", httpx::redact(saved.error())},
                                                 {"next", Time::from_unix(r.next)}});
      return;
    }
    // The start time, equal to last_attempt, so a slow download makes listings look older, never
    // newer, than they are.
    r.last_success = start.unix();
    r.error.clear();
    r.failures = 0;
    r.overlaps = saved->overlaps;
    r.dropped = saved->dropped;
    r.next = start.add(std::chrono::hours(20) + spread(std::chrono::hours(8))).unix();
    (void)save_record(ctx, r);
    lock.unlock();
    const Duration took =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().since(start));
    log_.info("live TV listings fetched", {{"programmes", saved->programmes},
                                           {"matched", saved->matched},
                                           {"flagged", saved->flagged},
                                           {"missing", saved->missing},
                                           {"overlaps", saved->overlaps},
                                           {"dropped", saved->dropped},
                                           {"took", took}});
    people = std::move(saved->people);
  }
  // Sent after mu_ is released and the listings are saved. The matching and upkeep that follow are
  // also outside the lock, so status calls do not wait for them.
  publish(events::kLiveRemindersChanged, people);
  run_enrich(ctx);
  maintain(ctx);
}

void Service::lineup_changed(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!enabled(ctx)) return;
    const int64_t now = clock_.now().unix();
    Record r = record(ctx);
    // A recent attempt, even a failed one, is enough: tuners whose channels change often cannot
    // cause a fetch more than once in six hours this way.
    if (r.last_attempt != 0 && now - r.last_attempt < 6 * kHour) return;
    auto lineup = q_.get<db::LiveTvQueries>().list_live_channels(ctx);
    auto rows = q_.get<db::LiveTvGuideQueries>().list_guide_channels(ctx);
    if (!lineup || !rows) return;
    std::set<std::string, std::less<>> known;
    for (const auto& row : *rows) known.insert(row.channel_id);
    bool fresh = false;
    for (const auto& ch : *lineup)
      if (!known.contains(ch.id)) fresh = true;
    if (!fresh) return;
    const int64_t next = now + 60 + seconds(spread(std::chrono::minutes(9)));
    // Only ever brings the fetch forward. With one due in 30 seconds the new time, at least a
    // minute away, is ignored; with one due in 10 hours it replaces it.
    if (r.next != 0 && r.next <= next) return;
    r.next = next;
    (void)save_record(ctx, r);
  }
  poke();
}

void Service::run_enrich(const Context& ctx) {
  if (!options_.enrich) return;
  if (auto st = options_.enrich(ctx); !st && !ctx.done())
    log_.warn("live TV listings: TMDB matching", {{"err", st.error()}});
}

void Service::rematch_now(const Context& ctx) {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    run = rematch_ && enabled(ctx);
    // Cleared even when listings are off, so an old request does not run after they are turned on
    // again.
    rematch_ = false;
  }
  if (run) run_enrich(ctx);
}

bool Service::take_fetch_now() {
  std::lock_guard lock(mu_);
  return std::exchange(fetch_now_, false);
}

// The steps do not depend on one another: each failure is logged and the next step still runs.
// Programmes go six hours after their time, the same margin download() keeps before now.
void Service::maintain(const Context& ctx) {
  if (auto st = backfill_search(ctx, q_); !st && !ctx.done())
    log_.warn("live TV listings: search", {{"err", st.error()}});
  auto expired =
      q_.get<db::LiveTvGuideQueries>().expire_programmes(ctx, clock_.now().unix() - 6 * kHour);
  if (!expired)
    log_.warn("live TV listings: expire", {{"err", expired.error()}});
  else if (*expired > 0)
    log_.debug("live TV listings expired", {{"programmes", *expired}});
  if (auto st = art_->sweep(ctx); !st && !ctx.done())
    log_.warn("live TV listings: pictures", {{"err", st.error()}});
}

void Service::run(const Context& ctx) {
  // Without this poke, a shutdown would go unnoticed until the current sleep ended, up to an hour
  // later.
  auto stop = ctx.on_done([this] { poke(); });
  maintain(ctx);
  auto last_maintenance = std::chrono::steady_clock::now();
  while (!ctx.done()) {
    const Duration sleep = schedule(ctx);
    bool woken = false;
    {
      std::unique_lock lock(wake_mu_);
      wake_cv_.wait_for(lock, sleep, [&] { return woken_ || ctx.done(); });
      woken = woken_;
      woken_ = false;
    }
    if (ctx.done()) return;
    // A wake means that settings or the record changed, so the loop returns to schedule() for a
    // new sleep instead of relying on the old one.
    if (woken) {
      rematch_now(ctx);
      if (take_fetch_now()) fetch(ctx);
      continue;
    }
    if (due(ctx)) fetch(ctx);
    // Measured on the steady clock, so setting the system time neither skips nor repeats the
    // upkeep.
    if (std::chrono::steady_clock::now() - last_maintenance >= std::chrono::hours(1)) {
      maintain(ctx);
      last_maintenance = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace vc::guide
