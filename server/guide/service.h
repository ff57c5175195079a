// The programme guide's one long-lived object: the listings settings and
// their status, and the listings loop that fetches the tuners' listings
// about once a day (sooner when the lineup gains a channel, later after
// failures), stores them and keeps the guide tidy.
//
// mu_ guards the status record's read-modify-write and the loop's flags;
// a fetch holds it from its epoch check through the save, the after-save
// hook and the record, so a turn-off (which raises the epoch under mu_)
// never sees its deletions written back. Nothing here calls the tuner
// service's changes, so its lineup hook may call lineup_changed.
#pragma once

#include <boost/describe.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "db/live_tv_guide_queries.h"
#include "db/live_tv_queries.h"
#include "db/statements.h"
#include "events/events.h"
#include "guide/art_cache.h"
#include "guide/download.h"
#include "guide/errors.h"
#include "guide/store.h"
#include "httpx/httpx.h"
#include "livetv/programme.h"
#include "livetv/service.h"
#include "settings/store.h"

namespace vc::guide {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// Settings keys.
inline constexpr std::string_view kEnabledKey = "livetv.guide.enabled";
inline constexpr std::string_view kTmdbKey = "livetv.guide.tmdb";
inline constexpr std::string_view kEmailKey = "livetv.guide.email";
inline constexpr std::string_view kStatusKey = "livetv.guide.status";
inline constexpr std::string_view kRefreshesKey = "livetv.guide.refreshes";
inline constexpr int kRefreshesPerDay = 4;

// The status record kept under kStatusKey (Unix seconds; zeros left out).
struct Record {
  int64_t last_attempt = 0;
  int64_t last_success = 0;
  int64_t next = 0;  // 0: not yet planned
  std::string error;
  int64_t failures = 0;
  int64_t overlaps = 0;
  int64_t dropped = 0;
  static constexpr json::FieldOption json_options[] = {
      {"last_attempt", json::kOmitEmpty}, {"last_success", json::kOmitEmpty},
      {"next", json::kOmitEmpty},         {"error", json::kOmitEmpty},
      {"failures", json::kOmitEmpty},     {"overlaps", json::kOmitEmpty},
      {"dropped", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Record, (),
                      (last_attempt, last_success, next, error, failures, overlaps, dropped))

// How the listings stand, for the admin.
struct ListingsStatus {
  std::string state;
  std::string message;
  std::optional<Time> last_attempt_at;
  std::optional<Time> last_success_at;
  std::optional<Time> next_at;
  int64_t programmes = 0;
  std::optional<Time> listed_through;
  int64_t matched = 0;
  int64_t flagged = 0;
  int64_t missing = 0;
  int64_t overlaps = 0;
  int64_t dropped = 0;
  int64_t refreshes_left = 0;
  static constexpr json::FieldOption json_options[] = {{"message", json::kOmitEmpty},
                                                       {"last_attempt_at", json::kOmitEmpty},
                                                       {"last_success_at", json::kOmitEmpty},
                                                       {"next_at", json::kOmitEmpty},
                                                       {"listed_through", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ListingsStatus, (),
                      (state, message, last_attempt_at, last_success_at, next_at, programmes,
                       listed_through, matched, flagged, missing, overlaps, dropped,
                       refreshes_left))

// How one lineup channel matched the feed.
struct ChannelMatch {
  std::string id;
  std::string number;
  std::string name;
  std::string feed_name;
  std::string logo_url;
  std::string match;  // pending, number, name, differs or missing
  bool listings = true;
  static constexpr json::FieldOption json_options[] = {{"feed_name", json::kOmitEmpty},
                                                       {"logo_url", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ChannelMatch, (), (id, number, name, feed_name, logo_url, match, listings))

struct Settings {
  bool enabled = false;
  bool tmdb = true;
  std::string email;
  ListingsStatus status;
  std::vector<ChannelMatch> channels;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (enabled, tmdb, email, status, channels))

// The listings' state for the guide's viewers.
struct GuideState {
  bool enabled = false;
  std::optional<Time> updated_at;
  bool stale = false;
  std::optional<Time> listed_through;
};

// The message shown for a state; empty for none.
std::string_view state_message(std::string_view state);

// The wait after a failed fetch: "firmware" and "no_tuner" exactly a day,
// else an hour doubled per failure (at most 12 h) with ±20 %, or the
// service's Retry-After when longer. spread gives a uniform 0..d.
Duration backoff(const FetchError& err, int64_t failures,
                 const std::function<Duration(Duration)>& spread);

// A bare e-mail address, as typed.
bool bare_email(std::string_view text);

// A lineup channel's guide facts; a channel has them only while listings
// are on, its listings switch is on and the last save found it in the feed.
struct ChannelInfo {
  std::string logo_url;   // a path on this server, or ""
  bool listings = false;  // at least one programme is stored
};

// One listings search result.
struct Hit {
  std::string channel_id;
  livetv::Programme programme;
};

// A stored programme as the API shows it, with this server's picture paths
// (reminder and recording left unset).
livetv::Programme programme_view(const db::LiveTvProgramme& row);

// Every word occurs in text (as a substring); true for no words.
bool contains_all(std::string_view text, const std::vector<std::string>& words);

// The reminders' pass inside a listings save: each upcoming reminder
// follows its programme to its new listing (or is marked gone), and those
// ended 6 hours ago go. The people whose reminders changed, ascending.
Result<std::vector<int64_t>> reconcile(const Context& ctx, const db::Queries& tx,
                                       const std::vector<db::LiveTvChannel>& lineup, int64_t now);

// Points a reminder at the listing it now follows, in state; merged into
// the person's existing reminder of that listing when there is one.
Status move(const Context& ctx, const db::Queries& tx, std::string_view state,
            const db::LiveTvReminder& reminder, const db::LiveTvProgramme& programme);

struct ServiceOptions {
  log::Logger log = log::default_logger();
  Clock* clock = nullptr;                        // absent: the system clock
  std::string listings_base_url;                 // empty: the listings service
  std::string picture_base_url;                  // empty: the provider's picture host
  std::string art_dir;                           // the picture folder
  std::unique_ptr<httpx::Client> client;         // absent: feed_client()
  std::function<Status(const Context&)> enrich;  // the TMDB enrichment run, or none
  events::Bus* bus = nullptr;                    // absent: changes are not announced
};

// What the routes ask of the programme guide: its settings and status,
// the listings of a window, a person's favourites and reminders, and the
// listing pictures. Service is it on a server with a guide; the API
// refuses the guide's own routes on a server without, and there the live
// TV views carry no listings.
class Listings {
 public:
  virtual ~Listings() = default;
  // Nothing while the guide can be used; else the refusal of its settings.
  virtual Status usable() const = 0;
  virtual Result<ListingsStatus> status(const Context& ctx) = 0;
  virtual Result<Settings> settings(const Context& ctx) = 0;
  virtual Status configure(const Context& ctx, bool enabled, bool tmdb, std::string_view email) = 0;
  virtual Status set_channel_listings(const Context& ctx, std::string_view channel_id,
                                      bool listings) = 0;
  virtual Status refresh_now(const Context& ctx) = 0;
  virtual Result<GuideState> state(const Context& ctx) = 0;
  virtual Result<std::map<std::string, ChannelInfo, std::less<>>> channels(
      const Context& ctx) const = 0;
  virtual bool available(const Context& ctx) const = 0;
  virtual Result<std::map<std::string, std::vector<livetv::Programme>, std::less<>>> window(
      const Context& ctx, const std::vector<std::string>& channel_ids, Time from,
      Time to) const = 0;
  virtual Status decorate(const Context& ctx, std::vector<livetv::Channel>& channels) const = 0;
  virtual Result<std::set<std::string, std::less<>>> favourites(const Context& ctx,
                                                                int64_t user_id) const = 0;
  virtual Status set_favourite(const Context& ctx, int64_t user_id, std::string_view number,
                               bool star) = 0;
  virtual Result<std::vector<Hit>> search(const Context& ctx,
                                          const std::vector<std::string>& channel_ids,
                                          std::string_view query, int64_t limit) const = 0;
  virtual Result<std::vector<db::LiveTvReminder>> reminders(const Context& ctx,
                                                            int64_t user_id) const = 0;
  virtual Result<db::LiveTvReminder> remind(const Context& ctx, int64_t user_id,
                                            std::string_view programme_id) = 0;
  virtual Status unremind(const Context& ctx, int64_t user_id, std::string_view reminder_id) = 0;
  // The guide's clock.
  virtual Time now() const = 0;
  // A listing picture, fetched on first request.
  virtual Result<ArtFile> picture(const Context& ctx, std::string_view key) = 0;
};

class Service final : public Listings {
 public:
  static Result<std::unique_ptr<Service>> create(
      db::Statements<db::LiveTvGuideQueries, db::LiveTvQueries> q, const settings::Store& store,
      livetv::Service& live, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Status usable() const override;

  // ---- Settings and status ----
  bool enabled(const Context& ctx) const;
  bool tmdb(const Context& ctx) const;
  Result<ListingsStatus> status(const Context& ctx) override;
  Result<Settings> settings(const Context& ctx) override;
  Status configure(const Context& ctx, bool enabled, bool tmdb, std::string_view email) override;
  Status set_channel_listings(const Context& ctx, std::string_view channel_id,
                              bool listings) override;
  Status refresh_now(const Context& ctx) override;
  Result<GuideState> state(const Context& ctx) override;
  // Manual refreshes of the last 24 hours.
  std::vector<int64_t> refreshes(const Context& ctx) const;

  // ---- Views ----
  // By lineup channel id; empty while listings are off.
  Result<std::map<std::string, ChannelInfo, std::less<>>> channels(
      const Context& ctx) const override;
  // Listings are on and some channel has programmes; an error counts as no.
  bool available(const Context& ctx) const override;
  // The programmes of the channels overlapping [from, to), each channel's
  // in start order; channels without facts give nothing.
  Result<std::map<std::string, std::vector<livetv::Programme>, std::less<>>> window(
      const Context& ctx, const std::vector<std::string>& channel_ids, Time from,
      Time to) const override;
  // Fills the channels' logo and what is on now and next; with no channel
  // facts at all (listings off) the list is left as it is.
  Status decorate(const Context& ctx, std::vector<livetv::Channel>& channels) const override;

  // ---- Favourites, reminders and search (by channel number) ----
  Result<std::set<std::string, std::less<>>> favourites(const Context& ctx,
                                                        int64_t user_id) const override;
  // Announced to the person even when nothing changed.
  Status set_favourite(const Context& ctx, int64_t user_id, std::string_view number,
                       bool star) override;
  // Programmes on now and later on those of the channels the guide lists
  // whose folded titles hold every word of the query, soonest first.
  Result<std::vector<Hit>> search(const Context& ctx, const std::vector<std::string>& channel_ids,
                                  std::string_view query, int64_t limit) const override;
  // The person's reminders that have not ended, every state.
  Result<std::vector<db::LiveTvReminder>> reminders(const Context& ctx,
                                                    int64_t user_id) const override;
  // kErrNotListed, kErrStarted or kErrReminderLimit; an existing reminder of
  // the listing is kept and set again.
  Result<db::LiveTvReminder> remind(const Context& ctx, int64_t user_id,
                                    std::string_view programme_id) override;
  // Another person's id, or an unknown one, changes nothing.
  Status unremind(const Context& ctx, int64_t user_id, std::string_view reminder_id) override;
  // One private event per person (no bus: nothing).
  void publish(std::string_view topic, const std::vector<int64_t>& people) const;

  // ---- The loop ----
  // Until ctx ends; wakes at least hourly.
  void run(const Context& ctx);
  // The tuner service's lineup hook: a new channel brings the fetch near.
  void lineup_changed(const Context& ctx);
  // Installed once at start-up: run after every successful save.
  void on_saved(std::function<void(const Context&)> after_save);
  // Installed once at start-up: the reminders' pass inside each save.
  void on_reconcile(ReminderPass pass);

  // The loop's steps, for run and its tests.
  Duration schedule(const Context& ctx);
  bool due(const Context& ctx);
  void fetch(const Context& ctx);
  void maintain(const Context& ctx);
  Record record(const Context& ctx) const;

  const std::string& picture_base() const { return options_.picture_base_url; }
  Time now() const override { return clock_.now(); }
  // The listing pictures, for the picture route.
  ArtCache& art() { return *art_; }
  Result<ArtFile> picture(const Context& ctx, std::string_view key) override {
    return art_->picture(ctx, key);
  }

 private:
  Service(db::Statements<db::LiveTvGuideQueries, db::LiveTvQueries> q, const settings::Store& store,
          livetv::Service& live, ServiceOptions options);
  bool flag(const Context& ctx, std::string_view key, bool fallback) const;
  Status save_record(const Context& ctx, const Record& r) const;
  // A downloaded feed and how it is to be read.
  struct Download {
    FeedBody body;
    xmltv::Keep keep;  // the lineup's numbers
    Time from, to;
  };
  Result<Download> download(const Context& ctx);
  void run_enrich(const Context& ctx);
  void rematch_now(const Context& ctx);
  bool take_fetch_now();
  void poke();
  Duration spread(Duration d);
  Status clear_pictures(const Context& ctx);

  db::Statements<db::LiveTvGuideQueries, db::LiveTvQueries> q_;
  const settings::Store& store_;
  livetv::Service& live_;
  ServiceOptions options_;
  Clock& clock_;
  log::Logger log_;
  std::unique_ptr<ArtCache> art_;
  std::function<void(const Context&)> after_save_;  // set at start-up
  ReminderPass reconcile_;                          // set at start-up

  mutable std::mutex mu_;
  bool fetching_ = false;  // guarded by mu_
  int64_t epoch_ = 0;      // guarded by mu_
  bool rematch_ = false;   // guarded by mu_
  // Listings were just turned on: the loop fetches at once, rather than at
  // the spread first time a server starting up takes.
  bool fetch_now_ = false;  // guarded by mu_

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;  // guarded by wake_mu_

  std::mutex rand_mu_;
  std::mt19937_64 rand_;  // guarded by rand_mu_
};

}  // namespace vc::guide
