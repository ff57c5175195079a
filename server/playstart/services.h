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
#include "onlinesubs/service.h"
#include "playback/decision/preferences.h"
#include "playback/decision/sidecar_files.h"
#include "playback/keyframes/keyframe_index.h"
#include "playback/subtitles/subtitle_cache.h"
#include "probe/probe.h"
#include "trickplay/thumbnails.h"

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
namespace vc::playback {
class Transcoder;
}  // namespace vc::playback
namespace vc::upload {
class Limiter;
}
namespace vc::watchstate {
class Service;
}
namespace vc::onlinesubs {
class AutomaticSubtitles;  // onlinesubs/automatic_plays.h
}  // namespace vc::onlinesubs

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
  // probe::prober_off: chapters come only from extended probes, event plays
  // find no keyframes ahead and recordings are refused with kNoTranscoder.
  probe::Probes& prober = probe::prober_off();
  // The sidecar index's names; playback::folder_sidecars reads each
  // video's folder.
  std::shared_ptr<const playback::SidecarNames> sidecars = playback::folder_sidecars();
  // playback::keyframes_off: a copied-video play asked as VOD stays an
  // event play.
  playback::KeyframeIndex& keyframes = playback::keyframes_off();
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
  // playback::subtitle_cache_off: no VOD play lists subtitle renditions,
  // nothing is converted ahead of the player.
  playback::SubtitleCache& subtitles = playback::subtitle_cache_off();
  // trickplay::thumbnails_off: no decision carries seek thumbnails, no VOD
  // master offers an I-frame stream.
  trickplay::Thumbnails& trickplay = trickplay::thumbnails_off();
  // onlinesubs::online_subtitles_off: downloaded subtitles are not offered.
  onlinesubs::OnlineSubtitles& online_subtitles = onlinesubs::online_subtitles_off();
  // Absent: no play may fetch a subtitle online by itself.
  std::shared_ptr<onlinesubs::AutomaticSubtitles> automatic_subtitles;
};

}  // namespace vc::playstart
