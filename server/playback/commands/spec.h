// What one playback session start asks for (Spec), filled by the playback
// API from its play decision and completed by the manager and the session
// kinds, and the inputs it may carry: a growing input for a file still being
// written and the VOD settings of an on-demand play.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "hwdevice/hwcaps.h"
#include "playback/decision/records.h"

namespace vc::playback {

class KeyframeFinder;
struct OneVariant;
struct IFrameTrack;  // playback/container/iframes.h

// A recording read from some position on, as MPEG-TS; it follows the file
// while the recorder writes it and ends when the recording is finished.
struct GrowingInput {
  std::unique_ptr<io::Reader> reader;
  int64_t start_ms = 0;  // file time at which reader begins, at or before the asked position
};
using GrowingOpener = std::function<Result<GrowingInput>(const Context& ctx, int64_t start_ms)>;

// The settings of an on-demand play; read-only once the session starts.
// A subtitle rendition of a VOD play. Its id is a letter s, x or d and
// digits (the served names rely on it).
struct VodSubtitle {
  std::string id;
  std::string name;
  std::string language;  // BCP 47
  bool forced = false;
  bool default_track = false;  // carried, never written: every rendition is DEFAULT=NO
};

// The I-frame stream offered in a VOD master.
struct IFrameStream {
  int64_t bandwidth = 0;
  std::string codecs;
  int width = 0;
  int height = 0;
  // The track the stream is made from (its "iframes.mp4" and byte ranges);
  // absent: the master names it but its playlist answers not found.
  std::function<Result<std::shared_ptr<const IFrameTrack>>(const Context&)> track;
};

// A window of a subtitle track as WebVTT; whole when it already is the
// whole track.
struct SubtitleWindowText {
  std::string vtt;
  bool whole = false;
};
// Window cuts fail with this when the track cannot be cut from the video.
inline const Sentinel kSubtitleNotCut{ErrorKind::Unsupported,
                                      "subtitle track is not cut from the video"};

struct VodOptions {
  int64_t duration_ms = 0;
  std::vector<int64_t> keyframes;  // µs, ascending; needed when the video is copied
  double frame_rate = 0;           // frames/s; 0 or less: unknown
  int64_t bandwidth = 0;
  std::string video_range;
  std::string codecs;
  std::string supplemental_codecs;
  bool separate_audio = false;
  int64_t audio_channels = 0;
  std::string audio_language;
  std::string declared_audio;
  bool no_closed_captions = false;
  std::vector<VodSubtitle> subtitles;
  // Converts a whole subtitle track to WebVTT; absent: no subtitle segments.
  std::function<Result<std::string>(const Context&, const std::string& id)> subtitle;
  // Cuts [start, end) µs of a subtitle track; may be absent.
  std::function<Result<SubtitleWindowText>(const Context&, const std::string& id, int64_t start,
                                           int64_t end)>
      subtitle_window;
  std::optional<IFrameStream> iframes;
};

struct Spec {
  int64_t file_id = 0;
  std::string play_id;  // empty for downloads
  int64_t user_id = 0;
  std::string path;  // the media file, FFmpeg's input
  // The probed container, FFprobe's first format name ("mpegts", "mov",
  // "matroska"): what the input's packets are wrapped in. A growing input
  // is always read as a transport stream, whatever this says.
  std::string container;
  GrowingOpener growing;  // set when the file is still being written
  int64_t growing_input_start_ms = 0;
  // Where FFmpeg's 0 for the growing input lies on the recording's clock
  // (µs from its first packet), once measured; without it, the recording's
  // rate puts it at growing_input_start_ms.
  std::optional<int64_t> growing_clock_us;
  Mode mode = Mode::Direct;
  int64_t start_ms = 0;
  VideoPlan video;
  AudioPlan audio;
  int64_t max_bitrate = 0;  // bit/s; 0 takes the default for the height
  int64_t burn_in = -1;     // embedded subtitle stream to burn in; negative for none
  bool burn_in_image = false;
  int64_t burn_in_sub = 0;  // that stream's index among the subtitle streams
  std::string burn_in_file;
  int64_t burn_in_timing_ms = 0;
  std::shared_ptr<const VodOptions> vod;  // present for VOD sessions
  std::shared_ptr<const OneVariant> event_master;
  bool download = false;
  std::string session_id;
  bool preserve_previous = false;
  bool shared_output = false;
  std::string shared_key;  // set by the start for a shareable output
  bool reserve_slot = false;
  // One run's facts, set by the session kinds.
  int64_t run = 0;
  bool init_only = false;
  int64_t init_seconds = 0;  // 0: one video frame
  bool sound_only = false;
  std::shared_ptr<const hwdevice::Capabilities> caps;  // the snapshot the whole start uses
  std::shared_ptr<KeyframeFinder> keyframes;
  Duration event_chunk{0};
  int64_t event_run_us = 0;  // exact run length; wins over event_chunk
  // A copied event run cut on the file's own clock: the file time (µs) its
  // output begins at, every stream taken from there (the picture from its
  // first keyframe there) for event_run_us; -1: cut where the input seek
  // lands.
  int64_t event_cut_us = -1;
  // A run of that kind whose sound is converted to AAC: its sound on one
  // grid of whole frames for every run of the play, from sample `from` to
  // sample `to` (-1: where the run ends) at `rate`, counted from the file's
  // time 0. The encoder's priming frame is left out, so each run's sound
  // begins exactly where the last one's ended; the run's output begins
  // there too, its picture still cut at event_cut_us.
  struct EventSound {
    int64_t rate = 0;
    int64_t frame = 0;  // samples a frame
    int64_t from = 0;
    int64_t to = -1;
  };
  std::optional<EventSound> event_sound;
  // The first run of a play from the file's start: its sound begins where
  // the file's does, before a converted picture's cut.
  bool event_from_file_start = false;
  // A converted run of a copied play whose sound is copied: its sound ends
  // before this file time (µs), where the next run's copied sound begins,
  // while its picture goes on to the next run's keyframe; -1: with the run.
  int64_t event_sound_end_us = -1;
  // Where such a run's copied sound begins (µs, at or before 0): the
  // packet that holds the file's time 0, whose end the file shows, before
  // the picture, as a copied run's sound begins before its keyframe.
  int64_t event_sound_from_us = 0;
  // A run whose copied sound begins with the last packet begun before
  // this file time (µs), its picture still from event_cut_us; -1: with the
  // picture.
  int64_t event_sound_before_us = -1;
  // A player may keep the first run's init for the whole play (FFmpeg's
  // HLS reader does: it reads every later init's movie as a repeat and
  // skips it), so every run is made to play right under it too.
  // A run of copied video cut on the file's clock whose first keyframe
  // decodes event_keyframe_lead_us (its composition offset) before it
  // shows, where the first run's picture edit takes off
  // event_picture_edit_us: its pictures move earlier by the difference,
  // and the server gives its init the first run's edit. A converted run
  // cut there (no B-frames) shows under an edit of event_picture_edit_us
  // when above 0: the copied keyframes' after it. -1: the run keeps its
  // own.
  int64_t event_picture_edit_us = -1;
  int64_t event_keyframe_lead_us = 0;
  // The runs of a play that converts its first run's pictures: each
  // keyframe carries its parameter sets, so that a copied run read under
  // the converted run's init decodes with its own, and the converted run
  // with its own after them.
  bool event_sets_in_band = false;
  // A copied event run going on from a converted run that showed its
  // keyframe's leading pictures (an open GOP's, shown before the keyframe
  // and decoded after it, from pictures the converted run made anew): the
  // copy leaves them out, so each is served once, as the converted run
  // made it.
  bool event_drop_leading = false;
  // A VOD run that converts a copied play's first pictures, up to the
  // first keyframe after the file's time 0, which a copy cannot cut
  // there: it stops at end_us, its H.264 parameter sets take the id
  // set_id (one the copied pictures' sets leave free) and its picture
  // ticks at the copied picture's timescale.
  struct LeadGop {
    int64_t end_us = 0;
    int set_id = 0;
    uint32_t timescale = 0;
  };
  std::optional<LeadGop> lead;
};

// "copy" for copied video; else the plan's encoder; else the H.264 encoder
// of the spec's snapshot, or of `current` when the spec has none.
std::string encoder_for(const Spec& spec, const hwdevice::Capabilities& current);

}  // namespace vc::playback
