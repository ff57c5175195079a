// Deps: the plain record of every service the HTTP API needs, filled once by
// start-up and handed to New. New builds the chain from it and gives each
// route group only the record of the services its area uses (registrars.cpp);
// no handler sees Deps. Services that other subsystems own are seen here
// through small interfaces (links); a link left empty means the service is
// not there, and the frame leaves out what needs it (the sign-in and viewer
// links of the chain, upload pacing, …).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/router.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace vc::events {
class Bus;
}
namespace vc::netguard {
class Guard;
}
namespace vc::settings {
class Store;
}
namespace vc::db {
class Queries;
class Pool;
}  // namespace vc::db
namespace vc::tmdb {
class Client;
}
namespace vc::probe {
class Prober;
}
namespace vc::sorting {
class Articles;
}
namespace vc::playback {
class Manager;
}
namespace vc::activity {
class Tracker;
}
namespace vc::watchstate {
class Service;
}

namespace vc::api {

// The person a request is signed in as, as the frame needs to know it.
struct SessionUser {
  int64_t id = 0;
  std::string name;
  bool admin = false;
};

// Whether the sign-in link accepts cast tokens (only while casting is on,
// and then only on routes that declare cast).
enum class CastTokens { Refused, OnCastRoutes };

// Sign-in, sessions and passkeys as the frame sees them.
class SignIn {
 public:
  virtual ~SignIn() = default;
  // The authentication link of the chain: puts the signed-in person and the
  // raw session token in the request context. It reads the matched route's
  // facts (facts_of): a request without a valid credential goes on without
  // a person when the route is public, else it is answered 401; media and
  // cast tokens only open routes that declare media or cast; an offline
  // token only opens an offline route, and only when it was made for the
  // download record the route's first path parameter names.
  virtual Handler Middleware(Handler next, CastTokens cast) = 0;
  // The person and raw token authentication stored, if any.
  virtual std::optional<SessionUser> UserFrom(const Context& ctx) const = 0;
  virtual std::string TokenFrom(const Context& ctx) const = 0;
  // The session's current person; an error that is(kNotSignedIn) when the
  // token names no live session.
  virtual Result<SessionUser> ValidateSession(const Context& ctx, const std::string& token) = 0;
  virtual Result<int64_t> CountUsers(const Context& ctx) = 0;
  virtual bool SiteHasPasskeys(const Context& ctx, const std::string& host) = 0;
  virtual bool RestoreKeysOff() const = 0;
};
inline const Sentinel kNotSignedIn{ErrorKind::Unauthenticated, "not signed in"};

// Where the sign-in bot check loads from.
struct ChallengeSources {
  std::vector<std::string> Script;
  std::vector<std::string> Frame;
  std::vector<std::string> Connect;
};
struct ChallengeProvider {
  std::string Name;  // "turnstile", "recaptcha"
  ChallengeSources Sources;
};
// The sign-in bot check gate.
class Challenge {
 public:
  virtual ~Challenge() = default;
  virtual std::vector<ChallengeProvider> Providers() const = 0;
  // The provider in use now: not disabled and keys saved; "" for none.
  virtual std::string ActiveProvider() const = 0;
};

// The upload limiter for clients away from home.
class UploadPacing {
 public:
  virtual ~UploadPacing() = default;
  virtual Handler Middleware(Handler next) = 0;
};

struct CastOptions {
  bool Enabled = false;
  std::string AppID;
  std::string URL;
  std::vector<std::string> ReceiverOrigins;
  std::string Host;
  int Port = 0;
};

struct Deps {
  bool AdaptiveHLS = false;
  std::string Version;
  std::string Host;  // container platform, when known
  std::optional<log::Logger> Log;
  events::Bus* Bus = nullptr;
  std::shared_ptr<netguard::Guard> Net;
  std::shared_ptr<SignIn> Auth;
  const db::Queries* Queries = nullptr;
  db::Pool* Conn = nullptr;
  const settings::Store* Settings = nullptr;
  tmdb::Client* TMDB = nullptr;
  probe::Prober* Prober = nullptr;
  playback::Manager* Playback = nullptr;
  activity::Tracker* Activity = nullptr;
  watchstate::Service* Watch = nullptr;
  sorting::Articles* Articles = nullptr;
  std::string ImagesDir;
  std::optional<int64_t> DefaultHWDevice;  // configuration transcode.device
  std::string DefaultHWAccel;              // configuration transcode.hwaccel
  std::optional<bool> RemoteAdminConfig;   // set: the remote-admin setting is locked
  bool TMDBKeyFromConfig = false;          // the TMDB key setting is locked
  std::shared_ptr<api::Challenge> Challenge;
  std::shared_ptr<UploadPacing> Upload;
  // The viewer link (limits, "X-View-As"); installed with Auth.
  Middleware Viewer;
  // The admin audit link; a pass-through until it is given.
  Middleware AdminAudit;
  // The image cache's handler, mounted outside the framework when set.
  Handler Images;
  CastOptions Cast;
  bool HSTS = false;
  std::string DataDir;
  std::string ConfigFile;
  // The install kind of the update checker ("" when there is none).
  std::function<std::string()> InstallKind;
  // Whether the metadata matcher has a TMDB key.
  std::function<bool()> TMDBConfigured;
  // The trailer refresher's YouTube switch, read per request.
  std::function<bool()> YouTube;
  vc::Clock* Clock = nullptr;  // the system clock when empty
};

}  // namespace vc::api
