// Container names and MIME types by file extension, and the HLS master
// playlist's CODECS, SUPPLEMENTAL-CODECS and VIDEO-RANGE texts for a play.
#pragma once

#include <string>
#include <string_view>

#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::playback {

// ".MKV" is "mkv", ".m2ts" "mpegts"; other extensions lower-cased without
// their dot.
std::string container_of(std::string_view ext);
std::string_view mime_type(std::string_view ext);

// The HDR kind a screen gets from a stream when its Dolby Vision is not
// used; "dolbyvision" when there is no usable base layer.
std::string base_layer_hdr(const probe::VideoStream& v);
// "SDR", "HDR10", "HLG", "Dolby Vision"; other kinds as they are.
std::string hdr_display_name(std::string_view hdr_kind);

// Each is empty when there is no value to give.
std::string hls_codecs(const probe::MediaInfo& info, const Decision& d);
std::string hls_supplemental_codecs(const probe::MediaInfo& info, const Decision& d);
// "SDR", "PQ" or "HLG".
std::string hls_video_range(const probe::MediaInfo& info, const Decision& d);

}  // namespace vc::playback
