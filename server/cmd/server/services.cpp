#include "cmd/server/services.h"
#include "cmd/server/commands.h"

namespace vc::cmd {

api::Deps fill_deps(const Services& s) {
  api::Deps deps;
  deps.AdaptiveHLS = s.cfg.Transcode.AdaptiveHLS;
  deps.Version = std::string(kVersion);
  deps.Host = s.cfg.Updates.Host;
  deps.Log = s.log;
  deps.Bus = s.bus.get();
  deps.Net = s.guard;
  deps.Queries = s.queries.get();
  deps.Conn = s.pool.get();
  deps.Settings = s.settings.get();
  deps.TMDB = s.tmdb.get();
  deps.Prober = s.prober.get();
  deps.DefaultHWDevice = s.cfg.Transcode.HWDevice;
  deps.DefaultHWAccel = s.cfg.Transcode.HWAccel;
  deps.RemoteAdminConfig = s.cfg.Network.RemoteAdmin;
  deps.TMDBKeyFromConfig = !s.cfg.TMDB.APIKey.empty();
  deps.HSTS = s.cfg.Auth.SecureCookies;
  deps.DataDir = s.cfg.DataDir;
  deps.ConfigFile = s.cfg.File;
  deps.Cast = {s.cfg.Cast.Enabled,         s.cfg.Cast.AppID, s.cfg.Cast.URL,
               s.cfg.Cast.ReceiverOrigins, s.cfg.Host,       static_cast<int>(s.cfg.Port)};
  return deps;
}

std::vector<WaitedWorker> ShutdownOrder(Services& s) {
  // One line per worker; a new service adds its line at its place:
  //   {"Plex sync", &s.plex_sync_worker},
  //   {"live TV listings", …}, {"live sessions", …}, {"playback sessions", …},
  //   {"seek thumbnails", …}, {"recordings", …}, {"ad detection", …},
  //   {"the list refresh", …}, {"the review score fetch", …},
  //   {"new-episode notifications", …},
  return {
      // Last of all: it may be writing an archive from the database.
      {"the nightly backup", &s.nightly_backup},
  };
}

}  // namespace vc::cmd
