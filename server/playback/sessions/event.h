// Event sessions: a growing HLS playlist made by a chain of bounded FFmpeg
// runs, each preparing about one window of media from where the previous one
// stopped and appending to the same playlist. The chain pauses once a run
// ends and resumes when the viewer comes within the resume margin of the
// prepared end; segments far enough behind the viewer are deleted and the
// playlist served to the player lists only those still on disk. A run that
// prepares clearly less than a window has met the end of the source and
// closes the playlist.
//
// Two time bases: file time (µs or ms on the source's timeline, what the
// keyframe finder speaks) and session time (ms from the session's start,
// what the playlist's durations add up to).
//
// Locks: mu_ guards the run bookkeeping and is never held while calling
// out; the session's playlist lock serialises every read and write of the
// playlist file and its cached copy. The two are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/worker.h"
#include "playback/commands/spec.h"
#include "playback/keyframes/keyframes_near.h"
#include "playback/sessions/playlist_files.h"

namespace vc::playback {

class EventHost;
class Session;

// Recognised through wrapping: a run ended having listed no segment of any
// length (FFmpeg lists one of 0 s when nothing of the picture lies after
// its seek).
inline const Sentinel kErrNoEventSegments{ErrorKind::Internal, "ffmpeg produced no event segments"};

struct EventEntry {
  std::string name;
  int64_t end_ms = 0;  // session time
};

struct ParsedEventPlaylist {
  int64_t end_ms = 0;  // the end of the last segment, session time
  std::map<std::string, int64_t, std::less<>> ends;
  std::vector<EventEntry> entries;  // playlist order
};

// The segments' ends, counting from base_ms; each duration is rounded to
// whole milliseconds before it is added.
ParsedEventPlaylist parse_event_playlist_at(std::string_view playlist, int64_t base_ms);

// The playlist as served: segments ending at or before evicted_ms left out
// with the media and discontinuity sequences raised to match, FFmpeg's
// playlist type dropped, and start_line (may be empty) after the header.
// `discontinuities` is the discontinuity sequence of the input's first
// segment, which the file FFmpeg appends to cannot carry; a higher sequence
// the input names itself wins.
std::string filter_event_playlist(std::string_view playlist, int64_t evicted_ms, int64_t base_ms,
                                  std::string_view start_line, int64_t discontinuities = 0);

struct CompactedEventPlaylist {
  std::string text;
  int64_t discontinuities = 0;  // the discontinuity sequence of its first segment
};

// The playlist file rewritten to the segments ending after evicted_ms, for
// FFmpeg's next run to append to: as served, but with no start line and no
// discontinuity sequence, which the caller keeps instead. FFmpeg's append
// drops that line and takes it for a discontinuity of the next segment.
CompactedEventPlaylist compact_event_playlist(std::string_view playlist, int64_t evicted_ms,
                                              int64_t base_ms, int64_t discontinuities);

// The playlist without the segments that end at or after tail_ms (counting
// from base_ms), each with its duration and discontinuity lines; every other
// line as it stands, so FFmpeg can still append to it.
std::string drop_event_tail(std::string_view playlist, int64_t base_ms, int64_t tail_ms);

// The playlist with the segments named in `us` listed at those durations
// (µs) in place of FFmpeg's, and a target duration that holds them; every
// other line as it stands, so FFmpeg can still append to it.
std::string with_event_durations(std::string_view playlist,
                                 const std::map<std::string, int64_t, std::less<>>& us);

// Moves FFmpeg's "<path>.tmp" over path when it lists a segment that is on
// disk; nothing to do when there is no such file.
Status publish_event_playlist(const std::string& path);

// The software encoder that converts a copied play's first pictures, in
// their own codec: libx265 for HEVC, else libx264.
std::string_view lead_encoder(std::string_view codec);

class EventState final : public PlaylistObserver {
 public:
  struct Plan {
    Duration window{};
    Duration resume{};
    Duration keep_behind{};
    int64_t want_ms = 0;                     // the asked start, file time, before alignment
    std::shared_ptr<KeyframeFinder> finder;  // null: runs are cut by duration
    int64_t start_us = 0;                    // file time of the first run's start
    int64_t start_lead_us = 0;               // how far before start_us its keyframe decodes
    std::optional<Keyframe> first_end;       // the keyframe that bounds the first run
    int64_t first_picture_us = 0;            // converted runs: the file's first picture
    // A copied play from the start of a file whose edit list hides the
    // lead of its first GOP: its first run converts the picture, from the
    // file's first shown one (first_picture_us) to the run's end keyframe,
    // since a copy can only begin on the hidden keyframe.
    bool convert_lead = false;
    // Where its copied sound begins: the packet that holds the file's time
    // 0, of which the file shows the end (µs, at or before 0); for a
    // converted play from the file's start, the encoder's priming packet
    // before a sound that begins at 0.
    int64_t lead_sound_from_us = 0;
  };

  // `spec` has its start already moved to the keyframe; `session` owns this
  // state and `self` points at it; `host` outlives it.
  EventState(EventHost& host, std::weak_ptr<Session> self, Session& session, Spec spec, Plan plan);

  // The session's life: once its context ends, cancels a running run, waits
  // for it and closes the session's done signal.
  void shutdown();
  // Starts the next run unless one is starting or running or the state is
  // final; `start_ctx` ending abandons the start.
  Status start_run(const Context& start_ctx);

  // The playlist to serve; may start a continuation.
  Result<std::string> playlist();
  // After a file of the session was served: for a listed segment, how far
  // the viewer got, pruning behind it and maybe a continuation.
  void segment_requested(std::string_view name);
  // The viewer's reported position, session time.
  void note_viewer(int64_t ms);

  bool append_unread() override;
  // Lists every segment at the length its media spans, which FFmpeg's own
  // listing may be far from (a picture timed in 1/600 s with B-frames: a
  // run's last segment of 4 s listed as 0.2 s, read as the file's end);
  // one it cannot read keeps FFmpeg's.
  void true_durations(std::string& playlist) override;
  void observe_playlist(std::string_view playlist) override;

  int64_t prepared_ms() const { return prepared_ms_.load(); }
  int64_t served_ms() const { return served_ms_.load(); }
  int64_t evicted_ms() const { return evicted_ms_.load(); }
  Duration window() const { return window_; }
  Duration resume() const { return resume_; }

 private:
  struct Bounds {
    int64_t from_us = 0;
    int64_t run_us = 0;    // exact length from from_us; 0 when cut by the window
    int64_t next_us = -1;  // where the following run starts; -1: at the prepared end
    int64_t seek_us = -1;  // the input seek of a run that begins on a keyframe; -1: from_us
    bool to_end = false;   // no keyframe to end on: the run goes to the end of the file
    // A growing input's copied run going on from the keyframe at from_us.
    bool on_growing_keyframe = false;
    // A copied run cut on the file's clock: the file time its output begins
    // at (just before its keyframe decodes), run_us long; -1: none.
    int64_t cut_us = -1;
    int64_t next_lead_us = 0;  // how long before it shows the keyframe at next_us decodes
    bool convert = false;      // a copied play's first run, its picture converted
    // A copied run from the keyframe a converted run ended on, which that
    // run showed the leading pictures of: the copy leaves them out.
    bool drop_leading = false;
  };
  struct Run;

  Bounds run_bounds(const Context& ctx, int64_t prepared_ms);
  // The first keyframe at or after t_us, waited for: a run cut on a
  // keyframe found late is still exact, one cut by length is not.
  Result<Keyframe> keyframe_after(const Context& ctx, int64_t t_us) const;
  // A converted play's first run, cut from the file's first picture to
  // `end` (none: b as it is, or to the end of the file when b goes there).
  Bounds first_converted(Bounds b, std::optional<Keyframe> end) const;
  // Whether pictures decoded after the keyframe show before it (an open
  // GOP's leading pictures); true when that cannot be told.
  bool leads_pictures(const Context& ctx, const Keyframe& key) const;
  // Converted video's bounds cut on its pictures' times (see cut_exactly).
  Bounds converted_cut(Bounds b, std::optional<Keyframe> end) const;
  // A run's converted sound on the play's frame grid; none when the run's
  // sound is copied or kept as FFmpeg cuts it. `first_run`: the play's
  // first.
  std::optional<Spec::EventSound> sound_on_grid(const Bounds& b, bool first_run) const;
  // Whether the play's copied picture is written from its first keyframe's
  // shown time (an MP4's, a transport stream's or a Matroska file's, whose
  // decode times FFmpeg moves onto its edit).
  bool written_from_shown_time() const;
  // The bounds with the seek of a run beginning on the keyframe from_us.
  Bounds on_keyframe(const Context& ctx, Bounds b);
  // The bounds cut on the file's clock, from just before the keyframe at
  // from_us decodes (from_lead_us before it shows) to just before `end`
  // does (none: to the end of the file).
  Bounds cut_exactly(Bounds b, int64_t from_lead_us, std::optional<Keyframe> end) const;
  // A copied run's bounds: cut exactly when they can be, else with the seek
  // past their keyframe.
  Bounds copied_bounds(const Context& ctx, Bounds b, int64_t from_lead_us,
                       std::optional<Keyframe> end);
  // Moves the first run of copied video from a growing input, and the
  // session's start, to the input's first picture; `input` is given back
  // holding every byte, read or not.
  Status place_growing_start(const Context& ctx, const Context& input_ctx, Spec& rs,
                             std::unique_ptr<io::Reader>& input);
  // Opens a growing input for a run of copied video beginning on the
  // keyframe near keyframe_us (µs on the recording's clock) and seeks to
  // it: where that keyframe is.
  Result<int64_t> place_growing_keyframe(const Context& ctx, const Context& input_ctx, Spec& rs,
                                         std::unique_ptr<io::Reader>& input, int64_t keyframe_us);
  // Moves the first run of converted video from a growing input entered
  // part way, and the session's start, to the picture shown at or before
  // the time asked; `input` is given back holding every byte.
  Status place_growing_picture(const Context& ctx, const Context& input_ctx, Spec& rs,
                               std::unique_ptr<io::Reader>& input);
  // Where the growing input `in` starts on the recording's clock, which
  // starts at origin_us on the stream's; `in` is given back whole.
  Result<int64_t> growing_input_clock_us(const Context& ctx, std::unique_ptr<io::Reader>& in,
                                         int64_t origin_us);
  // Finds where a growing run's input starts on the recording's clock.
  Status measure_growing_clock(const Context& ctx, const Context& input_ctx, Spec& rs,
                               std::unique_ptr<io::Reader>& input);
  // A growing run's seek to the keyframe at keyframe_us, which decodes
  // decode_from_input_us after its input's start.
  static void seek_growing(Spec& rs, int64_t keyframe_us, int64_t decode_from_input_us);
  // The converted sound of a growing input's copied run whose keyframe
  // decodes at decode_us on the recording's clock.
  std::optional<Spec::EventSound> growing_sound(int64_t decode_us) const;
  // Where a growing recording's clock starts (µs on its stream's clock).
  Result<int64_t> recording_start_us(const Context& ctx, const Context& input_ctx);
  bool growing_copy() const { return spec_.growing && spec_.video.copy; }
  void wait(std::shared_ptr<Run> run);

  // After a run of copied video that was cut by length, not on a keyframe:
  // takes its last, partial segments out of the playlist so the next run
  // begins on the keyframe they began on. The keyframe's file time; none
  // when it cannot be found, the playlist then left as it is.
  std::optional<Keyframe> drop_cut_tail(const Run& run);
  void resume_run();
  void spawn_resume();
  bool near_prepared_end(int64_t served_ms) const;
  Status finish_playlist();
  Status ensure_append_source();
  void append_done();
  void prune(const std::vector<EventEntry>& entries);
  // Moves the init a run's FFmpeg wrote aside to the run's served name
  // once it is whole; with the playlist lock held.
  void publish_init();
  // The playlist with the base it counts from, read together.
  struct PlaylistRead {
    std::string text;
    int64_t base_ms = 0;
    int64_t discontinuities = 0;
  };
  Result<PlaylistRead> read_playlist();
  void compact_playlist();
  // Records the error (when given) and closes the session's done signal.
  void end_session(std::optional<Error> err);
  std::string playlist_path() const;
  static void raise(std::atomic<int64_t>& v, int64_t to);

  EventHost& host_;
  std::weak_ptr<Session> self_;
  Session& s_;
  const Context ctx_;
  const Spec spec_;
  const Duration window_;
  const Duration resume_;
  const Duration keep_behind_;
  const int64_t want_ms_;
  const std::shared_ptr<KeyframeFinder> finder_;
  // Moved once, by placing a growing start, before the first run begins.
  int64_t start_us_;
  const int64_t start_lead_us_;
  const std::optional<Keyframe> first_end_;
  const int64_t first_picture_us_;
  const bool convert_lead_;
  const int64_t lead_sound_from_us_;

  std::mutex mu_;
  bool starting_ = false;                      // guarded by mu_
  bool final_ = false;                         // guarded by mu_
  bool growing_placed_ = false;                // read and set only while starting_
  std::optional<int64_t> recording_start_us_;  // read and set only while starting_
  std::shared_ptr<CancelSource> stop_run_;     // guarded by mu_
  std::optional<DoneSignal> run_done_;         // guarded by mu_
  int64_t run_next_us_ = -1;                   // guarded by mu_
  int64_t run_next_lead_us_ = 0;               // guarded by mu_
  std::atomic<int64_t> next_us_{-1};
  std::atomic<int64_t> next_lead_us_{0};  // the lead of the keyframe at next_us_
  // The keyframe whose leading pictures the converted first run showed
  // (an open GOP's): the copied run beginning on it leaves them out; -1:
  // none.
  std::atomic<int64_t> shown_leading_of_us_{-1};
  // While a run of copied video cut by length runs: session time from which
  // a segment's end marks it as that run's partial tail, which no player
  // may see, since the next run repeats it from its keyframe; -1: none.
  std::atomic<int64_t> hide_from_ms_{-1};
  std::atomic<int64_t> prepared_ms_{0};
  std::atomic<int64_t> served_ms_{0};
  std::atomic<int64_t> evicted_ms_{0};
  std::atomic<int64_t> base_ms_{0};  // written under the session's playlist lock
  // The discontinuity sequence of the playlist file's first segment; it
  // moves with base_ms_ and only ever rises.
  int64_t base_discontinuities_ = 0;  // guarded by the session's playlist lock
  // The discontinuity sequence of the run whose FFmpeg writes the init
  // now, which names the init it is served under.
  int64_t init_run_ = 0;  // guarded by the session's playlist lock
  // Whether that run's pictures were moved onto the first run's edit.
  bool init_on_first_edit_ = false;  // guarded by the session's playlist lock
  // The first run's picture edit, as its init has it: the one a player
  // that keeps the first init shows every run under.
  struct FirstEdit {
    int64_t ticks = 0;
    uint32_t timescale = 0;
    int64_t us() const { return timescale > 0 ? ticks * 1'000'000 / timescale : 0; }
    int64_t ticks_at(uint32_t scale) const {
      if (scale == timescale || timescale == 0) return ticks;
      return (ticks * scale + timescale / 2) / timescale;
    }
  };
  std::optional<FirstEdit> first_edit_;  // guarded by the session's playlist lock
  std::atomic<int64_t> viewer_ms_{0};
  std::atomic<bool> viewer_seen_{false};

  struct FileIdentity {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  std::optional<FileIdentity> append_source_;  // guarded by the session's playlist lock
  // Each segment's length as its media spans it (µs), by name, once timed.
  std::map<std::string, int64_t, std::less<>> true_us_;  // guarded by the playlist lock
  // The track each run is laid by, under its first segment's name; guarded
  // by the playlist lock.
  std::map<std::string, uint32_t, std::less<>> run_lead_;
};

}  // namespace vc::playback
