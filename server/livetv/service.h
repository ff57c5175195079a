// The tuner service: the household's tuners (sources) and their channel
// lineups in the database, who may watch live TV, and the announcements of
// every tuner, channel and access change to the live sessions and the
// recorder.
//
// Changes (add, refresh, update, remove, showing or hiding a channel, the
// access rule) are serialised by the service lock, which later also guards
// the tuners' reservations; reads take no lock. A change is announced to
// the change hook and then to every listener, on the caller's thread and
// while the lock is held: NOTHING A HOOK CALLS MAY TAKE THAT LOCK (no
// change of this service, no reservation). The lineup hook (the guide's
// "fetch listings soon") runs after the lock is released.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "db/live_tv_queries.h"
#include "db/statements.h"
#include "livetv/errors.h"
#include "livetv/json_keys.h"
#include "livetv/programme.h"
#include "settings/store.h"
#include "tuner/client.h"

namespace vc::livetv {

// One tuner as the API shows it.
struct Source {
  std::string id;
  tuner::Device device;  // from the stored row; its name is the source's name
  std::string name;
  std::string address;  // the normalised address
  bool enabled = false;
  std::string refreshed_at;  // database time text; empty until the first lineup read
  std::string last_error;    // the last failed refresh's text; empty after a good one
};
BOOST_DESCRIBE_STRUCT(Source, (), (id, device, name, address, enabled, refreshed_at, last_error))

// One channel as the API shows it, with why it cannot be watched.
struct Channel {
  std::string id;
  std::string source_id;
  std::string number;
  std::string name;
  bool enabled = false;
  bool available = false;
  std::string reason;             // "protected_channel", "unavailable", "source_disabled" or empty
  std::string logo_url;           // filled by the guide
  std::optional<Programme> now;   // filled by the guide: on now
  std::optional<Programme> next;  // filled by the guide: what follows
  bool favourite = false;         // filled for the viewer by the guide
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"logo_url", json::kOmitEmpty, "logoUrl"},
                                                       {"now", json::kOmitEmpty},
                                                       {"next", json::kOmitEmpty},
                                                       {"favourite", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Channel, (),
                      (id, source_id, number, name, enabled, available, reason, logo_url, now, next,
                       favourite))

// What testing an address found.
struct Inspection {
  tuner::Device device;
  int64_t channels = 0;  // entries in its lineup
};
BOOST_DESCRIBE_STRUCT(Inspection, (), (device, channels))

// What the listings request is made with.
struct GuideCredentials {
  tuner::Secret secret;                 // the answering tuners' DeviceAuth values, joined
  std::vector<std::string> device_ids;  // every enabled tuner's, in list order
};

// The change reasons.
inline constexpr std::string_view kSourceChanged = "source_changed";
inline constexpr std::string_view kSourceRemoved = "source_removed";
inline constexpr std::string_view kChannelDisabled = "channel_disabled";
inline constexpr std::string_view kAccessChanged = "access_changed";

// Announced with a source id and a channel id (empty: any) and a reason.
using ChangeHook = std::function<void(std::string_view source_id, std::string_view channel_id,
                                      std::string_view reason)>;
using LineupHook = std::function<void(const Context& ctx)>;
// Makes the client of a tuner address (tuner::Client::New with the
// package transport in the server).
using ClientMaker = std::function<Result<tuner::Client>(std::string_view address)>;

// How long a tuner read may stay blocked before its stream is closed.
inline constexpr Duration kTunerReadLimit = std::chrono::seconds(20);
// How long a tuner may still count a stream of ours that has closed, and
// how often a recording's refused open is tried again meanwhile.
inline constexpr Duration kReleaseWindow = std::chrono::seconds(5);
inline constexpr Duration kBusyRetry = std::chrono::milliseconds(250);

// A tuner stream read under a watchdog: each read that has not returned
// after `limit` cancels `watch` (the context the stream was opened under),
// which closes the stream and fails the read. Destroying it ends the watch,
// closes the stream and then calls `closed` (when given).
class WatchedReader final : public io::Reader {
 public:
  WatchedReader(std::unique_ptr<io::Reader> stream, std::unique_ptr<CancelSource> watch,
                Duration limit = kTunerReadLimit, std::function<void()> closed = nullptr);
  ~WatchedReader() override;
  Result<size_t> read(std::span<char> buf) override;

 private:
  void guard();

  std::unique_ptr<io::Reader> stream_;
  std::unique_ptr<CancelSource> watch_;
  Duration limit_;
  std::function<void()> closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mu_
  bool closing_ = false;                                           // guarded by mu_
  std::thread watchdog_;
};

// 32 lower-case hex digits from 16 secure random bytes.
Result<std::string> new_id();

// What the live TV setup routes ask of the tuners: the sources, channels
// and access rule, and changes to them. Service is it on a server with
// tuners; the API answers every call of a server without as unavailable.
class Tuners {
 public:
  virtual ~Tuners() = default;
  // Nothing while the tuners can be used; else the refusal every setup
  // route answers.
  virtual Status available() const = 0;
  virtual Result<std::vector<Source>> sources(const Context& ctx) const = 0;
  virtual Result<std::vector<Channel>> channels(const Context& ctx, bool all) const = 0;
  virtual std::string access(const Context& ctx) const = 0;
  virtual Result<bool> allows(const Context& ctx, bool admin,
                              const access::Viewer& viewer) const = 0;
  virtual bool setup_complete(const Context& ctx) const = 0;
  virtual Result<Inspection> inspect(const Context& ctx, std::string_view address) const = 0;
  virtual Result<Source> add(const Context& ctx, std::string_view address,
                             std::string_view name) = 0;
  virtual Result<Source> refresh(const Context& ctx, std::string_view id) = 0;
  virtual Result<Source> update(const Context& ctx, std::string_view id, std::string_view address,
                                std::string_view name, bool enabled) = 0;
  virtual Status remove(const Context& ctx, std::string_view id) = 0;
  virtual Status enable_channel(const Context& ctx, std::string_view id, bool enabled) = 0;
  virtual Status set_access(const Context& ctx, std::string_view value) = 0;
};

class Service final : public Tuners {
 public:
  Service(db::Statements<db::LiveTvQueries> q, const settings::Store& store, ClientMaker client,
          Clock& clock = system_clock());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Status available() const override;

  // ---- Reading (no lock) ----
  // Every tuner, ordered by name, then id.
  Result<std::vector<Source>> sources(const Context& ctx) const override;
  // all: every channel with its reason (the admin's view); otherwise the
  // viewer's list: enabled, unprotected channels of enabled tuners.
  Result<std::vector<Channel>> channels(const Context& ctx, bool all) const override;
  // "none", "admins" (while unset) or "everyone"; any other stored value is
  // "none". access() gives "none" when the setting cannot be read.
  Result<std::string> read_access(const Context& ctx) const;
  std::string access(const Context& ctx) const override;
  // Whether a person may watch: by the household's rule and, for a limited
  // viewer, their own live TV switch. allowed() counts an error as no.
  Result<bool> allows(const Context& ctx, bool admin, const access::Viewer& viewer) const override;
  bool allowed(const Context& ctx, bool admin, const access::Viewer& viewer) const;
  // Whether a tuner was ever added ("livetv.setup_complete").
  bool setup_complete(const Context& ctx) const override;
  Result<Inspection> inspect(const Context& ctx, std::string_view address) const override;
  // The enabled tuners' DeviceAuth values for the listings request. When
  // none answered, the error is kErrNoResponse and carries the last
  // failure too (failed_with matches both).
  Result<GuideCredentials> guide_auth(const Context& ctx) const;

  // ---- Changing (under the lock) ----
  Result<Source> add(const Context& ctx, std::string_view address, std::string_view name) override;
  Result<Source> refresh(const Context& ctx, std::string_view id) override;
  Result<Source> update(const Context& ctx, std::string_view id, std::string_view address,
                        std::string_view name, bool enabled) override;
  Status remove(const Context& ctx, std::string_view id) override;
  Status enable_channel(const Context& ctx, std::string_view id, bool enabled) override;
  Status set_access(const Context& ctx, std::string_view value) override;

  // ---- Opening tuner streams (no lock) ----
  // A recording's stream: the source enabled, the channel enabled,
  // unprotected and of that source (kErrAccessOff otherwise; store errors
  // as they are), then open_tuner_at. Access rights are not consulted.
  // A tuner goes on counting a stream for a moment after it closes: a
  // refusal as all in use within kReleaseWindow of one of our own streams
  // at that address closing (a viewer whose tuner the recording has just
  // taken) is tried again every kBusyRetry for up to kReleaseWindow.
  Result<std::unique_ptr<io::Reader>> open_tuner(const Context& ctx, std::string_view source_id,
                                                 std::string_view channel_id) const;
  // A live session's stream: open_tuner_at, with a refusal as all in use
  // tried again as open_tuner tries it (the viewer's own stream before a
  // channel change, or another of ours, has just closed).
  Result<std::unique_ptr<io::Reader>> open_live_tuner(const Context& ctx, std::string_view address,
                                                      std::string_view device_id,
                                                      std::string_view path) const;
  // The common opener: the tuner at address must name itself device_id
  // within 20 s (tuner::kErrDifferentDevice otherwise), then the stream of
  // path opens (its refusal as it is). The stream closes when ctx ends, and
  // a read that stays blocked for 20 s closes it, which fails the read.
  Result<std::unique_ptr<io::Reader>> open_tuner_at(const Context& ctx, std::string_view address,
                                                    std::string_view device_id,
                                                    std::string_view path) const;

  // The service lock, for whoever must see the tuners unchanged while it
  // counts them (a live session's start, a tuner reservation). Taken
  // before any lock of theirs.
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mu_); }

  // Installed once at start-up, before the service is used.
  void set_change_hook(ChangeHook hook);
  void listen(ChangeHook hook);
  void on_lineup(LineupHook hook);

 private:
  struct Inspected {
    tuner::Client client;
    tuner::Device device;
    std::vector<tuner::Channel> lineup;
  };
  Result<Inspected> inspect_address(const Context& ctx, std::string_view address) const;
  Status reconcile(const Context& ctx, const db::Queries& tx, std::string_view source_id,
                   const tuner::Device& device, const std::vector<tuner::Channel>& lineup) const;
  Result<Source> read_source(const Context& ctx, std::string_view id) const;
  void notify(std::string_view source_id, std::string_view channel_id, std::string_view reason);
  void lineup_changed(const Context& ctx);

  // When one of our streams at the address last closed (monotonic time:
  // the tuner's own pace, whatever clock the service is given).
  struct Releases {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> at;  // guarded by mu
  };
  bool released_lately(std::string_view address) const;
  // open_tuner_at, trying a refusal that follows a release of ours again;
  // each retry is logged with the message and attributes.
  Result<std::unique_ptr<io::Reader>> open_after_release(
      const Context& ctx, std::string_view address, std::string_view device_id,
      std::string_view path, std::string_view message, std::vector<log::Attr> attrs) const;

  db::Statements<db::LiveTvQueries> q_;
  const settings::Store& store_;
  ClientMaker client_;
  Clock& clock_;
  std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
  std::mutex mu_;                      // serialises the changes; see the top
  ChangeHook changed_;                 // set at start-up
  std::vector<ChangeHook> listeners_;  // guarded by mu_
  LineupHook lineup_;                  // set at start-up
};

// The API's record of a stored row.
Source source_of(const db::LiveTvSource& row);

}  // namespace vc::livetv
