// The codecs of the online subtitle records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/frame/title_records.h"
#include "api/playback/subtitle_routes.h"

// The macros stand outside any namespace, so each type is named in full. Records that requests are
// read into are listed as input and those sent back as output; a new record needs its own line.
VC_API_INPUT(vc::api::SearchSubtitlesInput)
VC_API_INPUT(vc::api::DownloadSubtitleInput)
VC_API_INPUT(vc::api::DeleteSubtitleInput)
VC_API_INPUT(vc::api::SubtitleTimingPath)
VC_API_INPUT(vc::api::SetSubtitleTimingInput)
VC_API_INPUT(vc::api::ShowTracksInput)
VC_API_INPUT(vc::api::ShowIdInput)
VC_API_INPUT(vc::api::AutomaticSubtitleInput)
VC_API_OUTPUT(vc::api::AutomaticSubtitleResult)
VC_API_INPUT(vc::api::PlansInput)
VC_API_OUTPUT(vc::api::PlaybackPlans)
VC_API_OUTPUT(vc::api::SubtitleSearch)
VC_API_OUTPUT(vc::api::ShowTracks)
VC_API_OUTPUT(vc::api::SubtitleTiming)
VC_API_OUTPUT(vc::playback::SubtitleTrack)
