// What the HTTP API frame needs (FrameDeps), and the small interfaces
// (links) through which the frame and the areas see services that other
// subsystems own. A link left empty means the service is not there: the
// frame leaves out what needs it (the image cache's route, …), an area
// answers as its record says. A link held as `Always`
// is never empty: a server without the service gives its Off form
// (api/frame/links_off.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/router.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace vc::events {
class Bus;
}
namespace vc::livetv {
struct Programme;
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
namespace vc::scanner {
class ScanRequests;
}
namespace vc::metadata {
class MatchRequests;
}
namespace vc::sorting {
class Articles;
}
namespace vc::playback {
class Manager;
class Keyframes;
}  // namespace vc::playback
namespace vc::sidecars {
class Index;
}
namespace vc::auth {
class Service;
}
namespace vc::watchstate {
class Service;
}
namespace vc::access {
class Service;
}

namespace vc::upload {
class Limiter;
}
namespace vc::trailers {
class YouTubeSwitch;
}

namespace vc::catalogue {
class CatalogueSnapshots;  // catalogue/catalogue_snapshot.h
}

namespace vc::library {
struct RootSources;  // library/folder_paths.h
}

namespace vc::api {

class PlayTracking;
class SubtitleConverter;  // api/frame/media_delivery.h

// The person a request is signed in as, as the frame needs to know it.
struct SessionUser {
  int64_t id = 0;
  std::string name;
  bool admin = false;
  std::string sign_in_id;  // the session's public id; "" for signed tokens
};

// The recorder's marks on listings: sets the recording of each programme
// as the signed-in person (user_id) sees it. The guide window, the channel
// list's now and next and the guide search carry them; empty: nothing is
// marked.
using ProgrammeMarks = std::function<Status(const Context& ctx, int64_t user_id,
                                            const std::vector<livetv::Programme*>& programmes)>;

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
  virtual Handler middleware(Handler next, CastTokens cast) = 0;
  // The person and raw token authentication stored, if any.
  virtual std::optional<SessionUser> user_from(const Context& ctx) const = 0;
  virtual std::string token_from(const Context& ctx) const = 0;
  // The session's current person; an error that is(kNotSignedIn) when the
  // token names no live session.
  virtual Result<SessionUser> validate_session(const Context& ctx, const std::string& token) = 0;
  virtual Result<int64_t> count_users(const Context& ctx) = 0;
  // Whether the server waits for its first account.
  virtual Result<bool> setup_required(const Context& ctx) {
    const int64_t users = TRY(count_users(ctx));
    return users == 0;
  }
  virtual bool site_has_passkeys(const Context& ctx, const std::string& host) = 0;
  virtual bool restore_keys_off() const = 0;
  // Whether the server signs anyone in at all: the Off form refuses with
  // 503 "auth not configured", which routes that check their input first
  // answer before it.
  virtual Status available() const { return ok(); }
  // Whether the request's signed-in person has a live password (or passkey)
  // re-confirmation on this very sign-in.
  virtual bool confirmed(const Context& ctx) const = 0;
};
inline const Sentinel kNotSignedIn{ErrorKind::Unauthenticated, "not signed in"};

// Where the sign-in bot check loads from.
struct ChallengeSources {
  std::vector<std::string> script;
  std::vector<std::string> frame;
  std::vector<std::string> connect;
};
struct ChallengeProvider {
  std::string name;  // "turnstile", "recaptcha"
  ChallengeSources sources;
};
// The sign-in bot check gate.
class Challenge {
 public:
  virtual ~Challenge() = default;
  virtual std::vector<ChallengeProvider> providers() const = 0;
  // The provider in use now: not disabled and keys saved; "" for none.
  virtual std::string active_provider() const = 0;
  // That provider's public site key, for the web page's widget.
  virtual std::string active_site_key() const { return ""; }
};

// The upload limiter for clients away from home: the pacing link of the
// chain and the limiter behind it.
class UploadPacing {
 public:
  virtual ~UploadPacing() = default;
  virtual Handler middleware(Handler next) = 0;
  virtual upload::Limiter* limiter() = 0;
};

// The activity tracker as upload pacing sees it: marks a play as held back
// by the server's ceiling (for about half a minute) at the limiter's
// generation.
class PacedPlays {
 public:
  virtual ~PacedPlays() = default;
  virtual void mark_server_paced(std::string_view session_key, uint64_t generation) = 0;
};

// One running play as the activity tracker reports it.
struct RunningPlay {
  std::string id;
  int64_t user_id = 0;
  std::string item_type;  // "movie", "episode" or "file"
  int64_t item_id = 0;
};

// The activity tracker as the limits and account routes see it.
class RunningPlays {
 public:
  virtual ~RunningPlays() = default;
  // The person's running plays (the caller keeps only the person's own).
  virtual std::vector<RunningPlay> live(int64_t user_id) = 0;
  // Ends one play and its playback sessions with the message shown to the
  // player; an error when the play is not running.
  virtual Status terminate(const Context& ctx, const std::string& play_id,
                           const std::string& message) = 0;
  // Ends every running play of a deleted account.
  virtual void forget_user(int64_t user_id) = 0;
};

// The server's announcement on the local network, as Settings renames it.
class LanAnnouncement {
 public:
  virtual ~LanAnnouncement() = default;
  virtual void rename(const std::string& server_name) = 0;
};

// The live TV sessions: stops every session of one person, returning once
// they have ended.
class LiveSessions {
 public:
  virtual ~LiveSessions() = default;
  virtual void stop_user(int64_t user_id, const std::string& reason) = 0;
};

// The AI key service: removes a person's own AI key (none is no error).
class AiKeys {
 public:
  virtual ~AiKeys() = default;
  virtual Status forget_key(const Context& ctx, int64_t user_id) = 0;
};

// The integrations as the account routes see them: links an account to a
// Seerr user (0 clears the link); an unknown Seerr user is an invalid-input
// error, an unreachable Seerr a 502 problem.
class SeerrLinks {
 public:
  virtual ~SeerrLinks() = default;
  virtual Status link_seerr_user(const Context& ctx, int64_t user_id, int64_t seerr_user_id) = 0;
};

struct CastOptions {
  bool enabled = false;
  std::string app_id;
  std::string url;
  std::vector<std::string> receiver_origins;
  std::string host;
  int port = 0;
};

// What the frame itself needs: the links of the chain (the guard, sign-in,
// the viewer link, upload pacing), the cast rule and the facts of the
// security headers. Areas get their services in their own records (Areas,
// api/areas.h), never through this.
struct FrameDeps {
  std::string version;
  std::optional<log::Logger> log;  // absent: the process-wide logger, looked up per line
  Always<netguard::Guard> net;
  // The sign-in link, never null (a frame without sign-in has one that
  // signs nobody in).
  std::shared_ptr<SignIn> auth;
  // The viewer link (limits, "X-View-As"), installed after sign-in
  // (api/frame/viewer_link.h).
  Always<Handler(Handler)> viewer;
  // The admin audit link (api/frame/admin_audit.h).
  Always<Handler(Handler)> admin_audit;
  // The upload limiter's pacing link; UploadPacingOff paces nothing.
  Always<UploadPacing> upload;
  // The image cache's handler, mounted outside the framework when set.
  Handler images;
  CastOptions cast;
  bool hsts = false;
  // The bot check and the YouTube switch, read by the security headers.
  Always<api::Challenge> challenge;
  Always<bool()> you_tube;
};

}  // namespace vc::api
