// The adaptive VOD ladder: one title in two converted renditions under one
// master, sharing one AAC sound track, so the player can switch between
// them. Here are the rules a pair of rungs must meet, the evidence that
// this server can make them fast enough, and the master written from the
// encoded inits; the manager's ladder_fits says whether two conversions
// are free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "hwdevice/hwcaps.h"
#include "playback/commands/spec.h"

namespace vc::playback {

// Recognised through wrapping: a ladder's segments cannot be made within
// their preparation time on this server. Callers answer it as busy.
inline const Sentinel kErrLadderBudget{ErrorKind::Busy,
                                       "VOD ladder cannot meet its preparation budget"};
inline const Sentinel kErrLadderContract{
    ErrorKind::Invalid, "VOD ladder variants have incompatible or unsafe media contracts"};
inline const Sentinel kErrLadderEncoder{
    ErrorKind::Unsupported, "VOD ladder encoder is not yet validated for shared startup"};

// Part of a rung's declared bandwidth not counted for its video (bit/s).
inline constexpr int64_t kLadderAudioAllowance = 256'000;
// Start-up budget of one rung, budget of one of its segments, the largest
// age of its start-up evidence and the margin the evidence needs.
inline constexpr Duration kLadderStartBudget = std::chrono::seconds(3);
inline constexpr Duration kLadderSegmentBudget = std::chrono::seconds(6);
inline constexpr Duration kLadderEvidenceAge = std::chrono::seconds(30);
inline constexpr double kLadderMargin = 1.25;
// Segment numbers the higher rung may be asked to prepare at once.
inline constexpr size_t kLadderWarmQueue = 6;

// Whether a video rate fits a declared bandwidth: (bandwidth − 256 000) / 2
// is at least the rate (the API declares twice the rate plus 256 000).
bool video_rate_within(int64_t bandwidth, int64_t rate);

// The narrow media contract of a pair of rungs, lower first: one play,
// person, file and start; H.264 in SDR and AAC-LC in 1 or 2 channels, a
// separate sound rendition, no subtitles, burn-in, Dolby Vision handling or
// I-frame stream; the lower rung smaller, slower and narrower in every
// figure. Then both encoders must be software encoders (in caps).
Status check_vod_ladder(const Spec& a, const Spec& b, const hwdevice::Capabilities& caps);

// The start-up evidence: making the first segment (production p of media
// m, finished at `produced_at`, at most 30 s before `now` and not after
// it) was at least 1.25 × slots times faster than real time.
bool ladder_preparation_ready(Duration production, Duration media, Time produced_at, Time now,
                              int64_t slots);

// One rung as the master names it.
struct LadderMember {
  std::string id;      // the session id, its files' folder in the URIs
  std::string codecs;  // read from its encoded init, with ",mp4a.40.2"
  int64_t width = 0;
  int64_t height = 0;
  std::shared_ptr<const VodOptions> vod;
};
// The ladder's master: the sound rendition of the first member, then the
// rungs by bandwidth, each "../<id>/video.m3u8".
std::string vod_ladder_master(const std::vector<LadderMember>& members);

// The segment the higher rung should prepare after the lower one served
// segment i (of `segments` in the higher rung); none for the higher rung
// or past the end.
std::optional<int64_t> ladder_warm_offer(bool served_by_first, int64_t i, int64_t segments);

}  // namespace vc::playback
