#include "cmd/server/serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/deps.h"
#include "api/frame.h"
#include "backup/backup.h"
#include "base/io.h"
#include "base/log_handlers.h"
#include "base/path.h"
#include "cmd/server/commands.h"
#include "cmd/server/hooks.h"
#include "cmd/server/listen.h"
#include "cmd/server/services.h"
#include "cmd/server/shutdown.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "events/events.h"
#include "http/server.h"
#include "netguard/guard.h"
#include "platform/ports.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "tmdb/client.h"
#include "webui/webui.h"

namespace vc::cmd {
namespace {

// Clean-ups registered during start-up, run in reverse order when serve
// returns on any path.
class Cleanups {
 public:
  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

Status make_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), dir).wrap("create " + dir));
  return ok();
}

// The listener task's one report.
struct ListenerReport {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  bool done = false;
};

}  // namespace

Status serve(const Context& ctx, ProcessValues& process, const ServeOptions& opts) {
  // Made before the clean-ups that use them.
  auto root = std::make_shared<CancelSource>(ctx);
  CancelSource requests(Context{});
  Services s;
  Cleanups cleanups;
  const bool service_mode = !process.service_account.empty();

  // Foundation.
  s.cfg = TRY(config::Load(opts.env));
  s.log = log::withPlayLog(log::newLogger(s.cfg.Log.Level, s.cfg.Log.Format),
                           nullptr);  // the play-log keeper attaches here once it exists
  TRY(make_dir(s.cfg.DataDir));
  TRY(make_dir(s.cfg.Transcode.Dir));

  cleanups.add([root] { root->cancel(); });
  std::optional<StopSignals> signals;
  if (opts.handle_signals) signals.emplace([root] { root->cancel(); });
  if (exitOnStdinEOF(opts.env)) {
    // Detached: a blocking read of standard input cannot be interrupted, and
    // the process exits soon after serve returns anyway.
    std::thread([log = s.log, root] {
      io::FdReader in{io::Fd(::dup(0))};
      watch_end_of_input(in, log, [&root] { root->cancel(); });
    }).detach();
  }

  s.pool = TRY(db::OpenBusy(s.cfg.DBPath(), std::chrono::seconds(5)));
  cleanups.add([&s] { s.pool->close(); });
  TRY(db::Migrate(root->context(), *s.pool));
  s.queries = std::make_unique<db::Queries>(*s.pool);
  // Here: the libraries named in the configuration are created.
  // Here, in service mode: the saved drive-letter map is applied.
  // Here: the network-share sign-in keeper is opened.

  s.bus = std::make_unique<events::Bus>();
  s.secrets = TRY(settings::SecretBox::OpenOrCreate(path::join(s.cfg.DataDir, "settings.key")));
  s.settings = std::make_unique<settings::Store>(*s.queries, s.secrets);
  {
    auto key = s.settings->Get(root->context(), "tmdb.api_key", s.cfg.TMDB.APIKey);
    s.tmdb_key = key ? *key : s.cfg.TMDB.APIKey;
  }
  s.hardware = TRY_WRAP(s.settings->HardwarePreference(root->context(), s.cfg.Transcode.HWAccel,
                                                       s.cfg.Transcode.HWDevice),
                        "hardware preference");

  // Catalogue services.
  {
    tmdb::Client::Options o;
    o.key = s.tmdb_key;
    o.base_url = s.cfg.TMDB.BaseURL;
    s.tmdb = tmdb::Client::NewWith(std::move(o));
  }
  // Here: the watch-state service.
  // Here: Plex sync; s.shutdown.set(Waited::PlexSync, start_worker(...)).
  // Here: the metadata matcher and its worker.
  s.prober = std::make_unique<probe::Prober>();
  s.prober->Path = s.cfg.FFmpeg.FFprobe;
  // Here: the sidecar index.
  // Here: the scanner, its task first signing in to shares in service mode.
  // Here: the integrations service (loaded, configured, hints to the matcher).
  // Here, while scan.detect_segments is on: the segment detector.
  // Here: the trailer refresher with its YouTube switch.
  // Here: the related-titles refresher.
  // Here: the MDBList client.
  // Here: the list service; its worker waited for as Waited::ListRefresh.
  // Here: review scores; its worker waited for as Waited::ReviewScores.
  // Here: the viewer-limits service, rebuilt, and its watcher.
  // Here: the artwork store and the image cache, then the unused-poster sweep.

  // Playback and activity.
  // Here: the playback manager (its worker waited for as Waited::Playback).
  // Here: the upload limiter from the remote upload policy.
  // Here: the activity tracker.
  // Here: the subtitle conversion cache (closed after the shutdown waits).
  // Here: the online subtitle client and service.
  // Here: the keyframe index (closed after the shutdown waits).
  // Here: seek thumbnails; its worker waited for as Waited::Trickplay.

  // Sign-in.
  // Here: the sign-in service with its session lengths and switches.
  // Here: the bot-check meter; s.shutdown.meter and s.shutdown.flush_meter.
  // Here: sign-in protection, its gate handed to the sign-in service.
  // Here: the media-token key.
  // Here: the hourly session reaper.
  // Here: the "no accounts yet" notice.

  // The nightly backup.
  {
    auto keep = backupKeepCount(*s.settings);
    db::Pool* pool = s.pool.get();
    std::string data_dir = s.cfg.DataDir, file = s.cfg.File;
    log::Logger logger = s.log;
    (void)start_worker(root->context(), [=](const Context& c) {
      backup::RunNightly(c, *pool, data_dir, file, keep, logger);
    });
  }

  // Network services.
  // Here, while network.discovery is on and !loopbackOnly(host): the LAN
  //   announcer (its done signal goes to s.shutdown.announcer).
  // Here: the update checker.
  // Here: the live TV service and live sessions (Waited::LiveSessions).
  // Here: the DVR (Waited::Recordings).
  // Here: the ad-break detector (Waited::AdDetection).
  // Here: the programme guide (Waited::Listings).
  s.guard = netguard::Guard::New(s.cfg.Network.TrustedProxyPrefixes, s.cfg.Network.AdminPrefixes,
                                 s.cfg.Network.AdminExcluded);
  {
    auto remote = TRY_WRAP(s.settings->Get(root->context(), "network.remote_admin", "1"),
                           "read remote admin setting");
    s.guard->SetRemoteAdmin(remote != "0");
    if (s.cfg.Network.RemoteAdmin) s.guard->SetRemoteAdmin(*s.cfg.Network.RemoteAdmin);
  }

  // Here: the AI features (their stop goes to s.shutdown.stop_ai).
  // Here: web push (Waited::WebPush).

  s.frame.emplace(api::New(fill_deps(s)));

  s.log.info("network", {{"trusted_proxies", join(s.cfg.Network.TrustedProxies, ",")},
                         {"admin_networks", join(s.cfg.Network.AdminNetworks, ",")},
                         {"secure_cookies", s.cfg.Auth.SecureCookies}});
  // The "sign-in" summary line comes with the bot-check gate.
  s.log.info("updates", {{"enabled", s.cfg.Updates.Enabled},
                         {"url", s.cfg.Updates.URL},
                         {"install", s.cfg.Updates.Install},
                         {"host", s.cfg.Updates.Host}});
  s.log.info("lists", {{"enabled", s.cfg.Lists.Enabled}, {"mdblist", false}});
  s.log.info("cast", {{"enabled", s.cfg.Cast.Enabled},
                      {"app_id", s.cfg.Cast.AppID},
                      {"url", s.cfg.Cast.URL},
                      {"receiver_origins", join(s.cfg.Cast.ReceiverOrigins, ",")}});
  s.frame->router->set_fallback(webui::Handler());

  // HTTP server.
  cleanups.add([&requests] { requests.cancel(); });
  http::ServerOptions hopts;
  hopts.host = s.cfg.Host;
  hopts.port = static_cast<uint16_t>(s.cfg.Port);
  hopts.read_header_timeout = std::chrono::seconds(10);
  hopts.idle_timeout = std::chrono::seconds(120);
  hopts.base_context = requests.context();

  auto report = std::make_shared<ListenerReport>();
  ListenOptions lopts;
  lopts.service = service_mode;
  lopts.port_switch = &process.port_switch;
  lopts.held_by_other = platform::port_held_by_other;
  std::thread listener([&, report] {
    auto finish = [&](std::optional<Error> err) {
      {
        std::lock_guard lock(report->mu);
        report->err = std::move(err);
        report->done = true;
      }
      report->cv.notify_all();
    };
    const Context& rc = root->context();
    auto l = listen(rc, s.cfg.Host, hopts.port, s.cfg.DataDir, s.log, lopts);
    if (!l) {
      if (rc.done()) return finish(std::nullopt);
      return finish(l.error());
    }
    const std::string addr = l->address();
    auto server = http::Server::create(hopts, std::move(*l), s.frame->router->handler());
    if (!server) return finish(server.error());
    s.server = std::move(*server);
    s.log.info("server listening",
               {{"addr", addr}, {"version", kVersion}, {"data_dir", s.cfg.DataDir}});
    finish(std::nullopt);
  });

  // Wait for the stop, or for the listener to fail.
  {
    auto wake = root->context().on_done([report] {
      std::lock_guard lock(report->mu);
      report->cv.notify_all();
    });
    std::unique_lock lock(report->mu);
    report->cv.wait(lock, [&] { return root->context().done() || (report->done && report->err); });
  }
  listener.join();
  if (report->err) return fail(*report->err);

  s.shutdown.cancel_requests = [&requests] { requests.cancel(); };
  s.shutdown.http_shutdown = [&s](SteadyTime deadline) -> Status {
    return s.server ? s.server->shutdown(deadline) : ok();
  };
  return run_shutdown(s.shutdown, s.log);
}

}  // namespace vc::cmd
