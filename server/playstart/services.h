// The services a play start uses, as one record, and the small interfaces
// through which it reaches what other parts of the server own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity/tracker.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/statements.h"
#include "playback/decision/preferences.h"

namespace vc::db {
class Pool;
class ContinueWatchingQueries;
class FileExtraQueries;
class FileItemQueries;
class LibraryQueries;
class MediaFileQueries;
class OfflineDownloadQueries;
class SettingsQueries;
class TitleQueries;
class TrackQueries;
class UserQueries;
class WatchStateQueries;
}  // namespace vc::db
namespace vc::preferences {
class Reader;
}
namespace vc::probe {
class Prober;
}
namespace vc::playback {
class Transcoder;
class Keyframes;
class SidecarNames;
class Subtitles;
}  // namespace vc::playback
namespace vc::upload {
class Limiter;
}
namespace vc::watchstate {
class Service;
}
namespace vc::onlinesubs {
class Service;
class AutomaticSubtitles;  // onlinesubs/automatic_plays.h
}  // namespace vc::onlinesubs

namespace vc::trickplay {
class Generator;
}

namespace vc::playstart {

// The statement areas a play start reads and writes (the settings for the
// local status's set-up check).
using StartStatements =
    db::Statements<db::ContinueWatchingQueries, db::FileExtraQueries, db::FileItemQueries,
                   db::LibraryQueries, db::MediaFileQueries, db::OfflineDownloadQueries,
                   db::SettingsQueries, db::TitleQueries, db::TrackQueries, db::UserQueries,
                   db::WatchStateQueries>;

struct Services {
  // Absent only in a frame built for its document: every start is refused
  // with kNoDatabase.
  std::optional<StartStatements> queries;
  db::Pool* conn = nullptr;  // the chapter analysis's transactions; absent: on queries
  log::Logger log = log::default_logger();
  Clock& clock = system_clock();
  // The playback manager, or TranscoderOff (playback/sessions/manager_off.h):
  // HLS plays are then refused with kNoTranscoder.
  playback::Transcoder& manager;
  // Absent: chapters come only from extended probes, event plays find no
  // keyframes ahead.
  probe::Prober* prober = nullptr;
  // Absent: sidecars are found by reading the video's folder.
  std::shared_ptr<const playback::SidecarNames> sidecars;
  // Absent: a copied-video play asked as VOD stays an event play.
  playback::Keyframes* keyframes = nullptr;
  // The activity tracker, with what it knows of a play's automatic quality
  // (the switches it proposed, the link it measured for a device).
  // activity::Off: plays are not tracked, ids are only made, nothing is
  // booked, no quality switch is accepted and automatic quality starts from
  // the network class alone.
  activity::LivePlays& tracker = activity::off();
  upload::Limiter* upload = nullptr;     // absent: nothing is booked
  watchstate::Service* watch = nullptr;  // absent: no watch guards are claimed
  // Absent: a signed-in person's plays start from the default preferences.
  std::shared_ptr<const preferences::Reader> preferences;
  bool adaptive_hls = false;  // configuration transcode.adaptive_hls
  // Absent: no VOD play lists subtitle renditions, nothing is converted
  // ahead of the player.
  playback::Subtitles* subtitles = nullptr;
  // Absent: no decision carries seek thumbnails, no VOD master offers an
  // I-frame stream.
  trickplay::Generator* trickplay = nullptr;
  // Absent: downloaded subtitles are not offered.
  onlinesubs::Service* online_subtitles = nullptr;
  // Absent: no play may fetch a subtitle online by itself.
  std::shared_ptr<onlinesubs::AutomaticSubtitles> automatic_subtitles;
};

}  // namespace vc::playstart
