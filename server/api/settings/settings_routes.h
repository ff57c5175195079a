// The server settings document (GET and PUT /api/settings) and the TMDB key
// test. Services the server runs without are left out of the record as null
// and the document answers for them as the services would when absent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/deps.h"

namespace vc::activity {
class Upkeep;
}
namespace vc::challenge {
class Protection;
}
namespace vc::lists {
class Service;
}
namespace vc::mdblist {
class KeySetting;
}
namespace vc::metadata {
class Matcher;
}
namespace vc::playback {
class Transcoder;
}
namespace vc::auth {
class Service;
}
namespace vc::ratings {
class Scores;
}
namespace vc::trailers {
class YouTubeChoice;
}
namespace vc::upload {
class Policy;
}
namespace vc::onlinesubs {
class OnlineSubtitles;
}

namespace vc::trickplay {
class Thumbnails;
}

namespace vc::api {

struct SettingsDeps {
  const settings::Store& settings;
  db::Pool& conn;
  tmdb::Client& tmdb;
  metadata::MatchRequests& matcher;  // MatcherOff: a new key starts no matching
  scanner::ScanRequests& scanner;    // ScannerOff: interval 0, nothing re-armed
  playback::Transcoder& playback;    // TranscoderOff: no capabilities, no re-detection
  // The remote upload limiter, or UploadPolicyOff: "upload" left out, 503
  // on change.
  upload::Policy& upload;
  Always<netguard::Guard> net;
  std::shared_ptr<SignIn> sign_in;        // never null
  sorting::Articles* articles = nullptr;  // absent: articles skipped
  events::Bus* bus = nullptr;
  // The trailers' YouTube switch, or YouTubeOff: off, 503 on change.
  trailers::YouTubeChoice& you_tube;
  std::optional<bool> remote_admin_config;
  bool tmdb_key_from_config = false;
  std::string default_hw_accel;
  std::optional<int64_t> default_hw_device;
  std::string data_dir;
  std::string config_file;
  CastOptions cast;
  std::optional<log::Logger> log;
  Always<LanAnnouncement> announcement;  // AnnouncementOff: a new name is only stored
  // The sign-in bot check, or SignInCheckOff: "challenge" left out, a
  // change is 503.
  challenge::Protection& gate;
  // The machine's interface addresses; absent: the platform's own list.
  std::function<std::vector<std::string>()> interfaces;
  // The activity tracker, told of saved activity settings at once;
  // activity::Off: they take effect at the next start.
  Always<activity::Upkeep> tracker;
  // The sign-in service's restore-key switch; never null.
  std::shared_ptr<auth::Service> auth;
  // The MDBList client's key (key "lists.mdblist.api_key"; the client is
  // shared by the review scores and the list service), or MdblistOff: no
  // key shown, a new key is 503 "lists are not available".
  mdblist::KeySetting& mdblist;
  // The list service, whose MDBList client listsMdblistConfigured reads.
  const lists::Service& lists;
  // The review scores; off: the document shows them off with the default
  // sources, and a change of either is 503.
  ratings::Scores& ratings;
  // The seek thumbnails; their Off form (thumbnails_off): no "trickplay"
  // status, and the switch is only stored.
  trickplay::Thumbnails& trickplay;
  // The online subtitle service; its Off form (online_subtitles_off): the
  // defaults shown, a change 503.
  onlinesubs::OnlineSubtitles& online_subtitles;
};

// The hint of a stored secret: "…" and its last four bytes, only for a value
// long enough that those four do not give most of it away.
std::string secret_hint(std::string_view secret);

}  // namespace vc::api
