#include "playback/sessions/event.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "growing/shared.h"
#include "playback/commands/copied_seek.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/container/fmp4.h"
#include "playback/container/frame_times.h"
#include "playback/decision/audio_target.h"
#include "playback/sessions/event_host.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"

namespace vc::playback {
namespace {

constexpr std::string_view kEndList = "#EXT-X-ENDLIST";
constexpr Duration kContinuationKeyframeWait = std::chrono::seconds(3);
// How long a run waits for the keyframe it is cut on: a busy machine's
// FFprobe may take seconds, and a run cut by length instead loses or
// repeats what lies between its seek and its keyframe.
constexpr Duration kExactKeyframeWait = std::chrono::seconds(60);
constexpr int64_t kRunEndGuardUs = 1000;  // a run ends this far before the next keyframe's lead
// How far before its cut a run cut on the file's clock seeks its input: a
// transport stream's seek lands near the time asked, not on a keyframe
// before it.
constexpr int64_t kCutSeekBackUs = 1'000'000;
// A copied picture's first run begins its sound this far before its
// keyframe shows: players place the play by the track that decodes first,
// so the sound must, and the written picture's clock may round by up to
// half a tick of its own.
constexpr int64_t kSoundBeforePictureUs = 1000;
// A converted run's output begins this far before its first picture, less
// than any frame interval: the picture is its first whatever the rounding
// of its time, and the run's length, counted from it, ends it on the next
// run's first picture; its sound, cut by the samples, goes on where the
// last run's ended.
constexpr int64_t kConvertedCutLeadUs = 4000;
constexpr int64_t kViewerGuardMs = 10000;
// Less than any frame interval: a keyframe's lead this close to the first
// run's edit is the same reorder delay, read back rounded.
constexpr int64_t kEditSlackUs = 1000;
constexpr int64_t kEndSlackMs = 1000;
// How far before a length-cut run's nominal end its partial last segment
// may end and still be taken for it.
constexpr int64_t kCutTailSlackMs = 500;
// How far the keyframe a dropped tail began on may lie from where the
// playlist's rounded durations put it.
constexpr int64_t kTailKeyframeSlackUs = 100'000;
// How far before where a growing recording's rate puts a keyframe its input
// opens to find it, and then further back.
constexpr int64_t kGrowingLookBackMs[] = {10'000, 60'000};
// The length of a run that goes to the end of the file.
constexpr int64_t kToEndUs = int64_t{24} * 3600 * 1'000'000;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool is_segment(std::string_view line) {
  return line.starts_with("seg") && line.ends_with(".m4s");
}

// The "#EXTINF:" duration in whole ms; 0 when it does not parse.
int64_t inf_ms(std::string_view line) {
  std::string_view v = line.substr(std::string_view("#EXTINF:").size());
  v = v.substr(0, v.find(','));
  v = trim(v);
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || v.empty()) return 0;
  return static_cast<int64_t>(d * 1000 + 0.5);
}

int64_t number_after_colon(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

Status rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    Error err = Error::from_errno(errno, "rename " + from);
    (void)std::remove(from.c_str());  // the rename's error is the one to report
    return fail(std::move(err));
  }
  return ok();
}

// FFmpeg's appending muxer marks every run's first segment as a
// discontinuity, the play's first segment (media sequence 0) too: that one
// follows nothing, and is not counted.
bool run_discontinuity(bool marked, int64_t media_sequence) {
  return marked && media_sequence != 0;
}

// The discontinuity sequence of the playlist's last segment: its own
// sequence line's (or `first`, the file's first segment's, when higher)
// plus the discontinuities it lists.
int64_t last_discontinuity(std::string_view playlist, int64_t first) {
  int64_t media_seq = 0, seq = 0, seen = 0, index = 0;
  bool marked = false;
  for (std::string_view line : split_lines(playlist)) {
    line = trim(line);
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      media_seq = number_after_colon(line);
    } else if (line.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:")) {
      seq = number_after_colon(line);
    } else if (line == "#EXT-X-DISCONTINUITY") {
      marked = true;
    } else if (is_segment(line)) {
      if (run_discontinuity(marked, media_seq + index)) ++seen;
      marked = false;
      ++index;
    }
  }
  return std::max(seq, first) + seen;
}

int64_t ceil_ms(int64_t us) {
  return us >= 0 ? (us + 999) / 1000 : -((-us) / 1000);
}

}  // namespace

std::string with_event_durations(std::string_view playlist,
                                 const std::map<std::string, int64_t, std::less<>>& us) {
  const std::vector<std::string_view> lines = split_lines(playlist);
  // The duration given for the segment an "#EXTINF:" line at i is of: the
  // next line naming one.
  auto given = [&](size_t i) -> std::optional<int64_t> {
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view name = trim(lines[j]);
      if (name.empty() || (name.starts_with("#") && !name.starts_with("#EXTINF:"))) continue;
      auto it = us.find(name);
      if (it == us.end() || !is_segment(name)) return std::nullopt;
      return it->second;
    }
    return std::nullopt;
  };
  // Every duration, rounded, within the target duration, as HLS asks.
  int64_t target = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (trim(lines[i]).starts_with("#EXTINF:"))
      if (auto d = given(i)) target = std::max(target, (*d + 500'000) / 1'000'000);
  constexpr std::string_view kTarget = "#EXT-X-TARGETDURATION:";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = trim(line);
    if (i + 1 == lines.size() && line.empty()) break;
    if (t.starts_with(kTarget)) {
      fmt::format_to(std::back_inserter(out), "{}{}\n", kTarget,
                     std::max(target, number_after_colon(t)));
      continue;
    }
    if (t.starts_with("#EXTINF:")) {
      if (auto d = given(i)) {
        const size_t comma = t.find(',');
        const std::string_view title = comma == std::string_view::npos ? "" : t.substr(comma + 1);
        fmt::format_to(std::back_inserter(out), "#EXTINF:{}.{:06},{}\n", *d / 1'000'000,
                       *d % 1'000'000, title);
        continue;
      }
    }
    fmt::format_to(std::back_inserter(out), "{}\n", line);
  }
  return out;
}

ParsedEventPlaylist parse_event_playlist_at(std::string_view playlist, int64_t base_ms) {
  ParsedEventPlaylist out{.end_ms = base_ms};
  int64_t pending = 0;
  for (std::string_view raw : split_lines(playlist)) {
    std::string_view line = trim(raw);
    if (line.starts_with("#EXTINF:")) {
      pending = inf_ms(line);
    } else if (is_segment(line)) {
      out.end_ms += pending;
      out.ends[std::string(line)] = out.end_ms;
      out.entries.push_back({std::string(line), out.end_ms});
      pending = 0;
    }
  }
  if (out.entries.empty()) out.end_ms = 0;
  return out;
}

std::string drop_event_tail(std::string_view playlist, int64_t base_ms, int64_t tail_ms) {
  std::string out;
  std::vector<std::string_view> held;  // the lines of the segment being read
  int64_t running = base_ms;
  for (std::string_view line : split_lines(playlist)) {
    std::string_view t = trim(line);
    if (t == "#EXT-X-DISCONTINUITY" || t.starts_with("#EXTINF:")) {
      if (t.starts_with("#EXTINF:")) running += inf_ms(t);
      held.push_back(line);
      continue;
    }
    if (is_segment(t)) {
      if (running < tail_ms) {
        for (std::string_view h : held) fmt::format_to(std::back_inserter(out), "{}\n", h);
        fmt::format_to(std::back_inserter(out), "{}\n", line);
      }
      held.clear();
      continue;
    }
    for (std::string_view h : held) fmt::format_to(std::back_inserter(out), "{}\n", h);
    held.clear();
    if (!line.empty()) fmt::format_to(std::back_inserter(out), "{}\n", line);
  }
  return out;
}

namespace {

enum class SequenceLine { Written, Left };

CompactedEventPlaylist cut_event_playlist(std::string_view playlist, int64_t evicted_ms,
                                          int64_t base_ms, std::string_view start_line,
                                          int64_t discontinuities, SequenceLine sequence_line) {
  struct Item {
    std::string_view inf;
    std::string_view name;
    bool discontinuity = false;
    int64_t end = 0;
  };
  std::string_view target, map, independent, pending_inf;
  int64_t media_seq = 0, disc_seq = 0, running = base_ms;
  bool pending_disc = false, closed = false;
  std::vector<Item> items;
  for (std::string_view line : split_lines(playlist)) {
    if (line.starts_with("#EXT-X-TARGETDURATION:")) {
      target = line;
    } else if (line.starts_with("#EXT-X-MAP:")) {
      map = line;
    } else if (line.starts_with("#EXT-X-INDEPENDENT-SEGMENTS")) {
      independent = line;
    } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      media_seq = number_after_colon(line);
    } else if (line.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:")) {
      disc_seq = number_after_colon(line);
    } else if (line == "#EXT-X-DISCONTINUITY") {
      pending_disc = true;
    } else if (line.starts_with("#EXTINF:")) {
      pending_inf = line;
    } else if (is_segment(line)) {
      if (!pending_inf.empty()) running += inf_ms(pending_inf);
      items.push_back(
          {pending_inf, line,
           run_discontinuity(pending_disc, media_seq + static_cast<int64_t>(items.size())),
           running});
      pending_inf = {};
      pending_disc = false;
    } else if (line == kEndList) {
      closed = true;
    }
  }
  disc_seq = std::max(disc_seq, discontinuities);
  size_t dropped = 0;
  while (dropped < items.size() && items[dropped].end <= evicted_ms) {
    if (items[dropped].discontinuity) ++disc_seq;
    ++dropped;
  }
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  out += start_line;
  if (!target.empty()) fmt::format_to(std::back_inserter(out), "{}\n", target);
  fmt::format_to(std::back_inserter(out), "#EXT-X-MEDIA-SEQUENCE:{}\n",
                 media_seq + static_cast<int64_t>(dropped));
  if (disc_seq > 0 && sequence_line == SequenceLine::Written)
    fmt::format_to(std::back_inserter(out), "#EXT-X-DISCONTINUITY-SEQUENCE:{}\n", disc_seq);
  if (!independent.empty()) fmt::format_to(std::back_inserter(out), "{}\n", independent);
  // Served, each run's segments come under that run's own init, named by
  // the run's discontinuity sequence; the file FFmpeg appends to keeps its
  // one map, which its append does not read.
  const bool map_per_run = !map.empty() && sequence_line == SequenceLine::Written;
  if (!map.empty() && !map_per_run) fmt::format_to(std::back_inserter(out), "{}\n", map);
  int64_t run = disc_seq;
  for (size_t i = dropped; i < items.size(); ++i) {
    if (items[i].discontinuity) {
      out += "#EXT-X-DISCONTINUITY\n";
      ++run;
    }
    if (map_per_run && (i == dropped || items[i].discontinuity))
      fmt::format_to(std::back_inserter(out), "#EXT-X-MAP:URI=\"{}\"\n", event_init_name(run));
    fmt::format_to(std::back_inserter(out), "{}\n{}\n", items[i].inf, items[i].name);
  }
  if (closed) out += "#EXT-X-ENDLIST\n";
  return {std::move(out), disc_seq};
}

}  // namespace

std::string filter_event_playlist(std::string_view playlist, int64_t evicted_ms, int64_t base_ms,
                                  std::string_view start_line, int64_t discontinuities) {
  return cut_event_playlist(playlist, evicted_ms, base_ms, start_line, discontinuities,
                            SequenceLine::Written)
      .text;
}

CompactedEventPlaylist compact_event_playlist(std::string_view playlist, int64_t evicted_ms,
                                              int64_t base_ms, int64_t discontinuities) {
  return cut_event_playlist(playlist, evicted_ms, base_ms, "", discontinuities, SequenceLine::Left);
}

Status publish_event_playlist(const std::string& path) {
  std::string tmp = path + ".tmp";
  auto text = growing::read_shared(tmp);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) return ok();
    return fail(std::move(text).error());
  }
  auto parsed = parse_event_playlist_at(*text, 0);
  if (parsed.entries.empty()) return fail(Error::invalid("unfinished event playlist"));
  std::string last = path::join(path::dir(path), parsed.entries.back().name);
  struct stat st {};
  if (::stat(last.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat " + last));
  return rename_file(tmp, path);
}

// ---- the state ----

struct EventState::Run {
  std::shared_ptr<CancelSource> cancel;
  std::unique_ptr<ffexec::Cmd> cmd;
  std::shared_ptr<ProgressWriter> progress;
  ProcessSlots::Release release;
  std::unique_ptr<CancelSource> input_cancel;  // ends the growing input's reader
  DoneSignal copy_done;
  bool growing = false;
  bool to_end = false;  // runs to the end of the file
  // Cut by its length from a seek, not on the file's clock or a growing
  // input.
  bool by_length = false;
  DoneSignal done;
  int64_t prepared_at_start = 0;
  int64_t from_us = 0;       // file time the run begins at
  int64_t cut_tail_ms = -1;  // a length-cut copied run: where its tail may begin
};

EventState::EventState(EventHost& host, std::weak_ptr<Session> self, Session& session, Spec spec,
                       Plan plan)
    : host_(host),
      self_(std::move(self)),
      s_(session),
      ctx_(session.cancel_.context()),
      spec_(std::move(spec)),
      window_(plan.window),
      resume_(plan.resume > Duration{0} && plan.resume < plan.window
                  ? plan.resume
                  : std::min<Duration>(plan.window / 4, std::chrono::seconds(12))),
      keep_behind_(plan.keep_behind),
      want_ms_(plan.want_ms),
      finder_(std::move(plan.finder)),
      start_us_(plan.start_us),
      start_lead_us_(plan.start_lead_us),
      first_end_(plan.first_end),
      first_picture_us_(plan.first_picture_us),
      convert_lead_(plan.convert_lead),
      lead_sound_from_us_(plan.lead_sound_from_us) {}

std::string EventState::playlist_path() const {
  return path::join(s_.dir, "index.m3u8");
}

void EventState::raise(std::atomic<int64_t>& v, int64_t to) {
  int64_t cur = v.load();
  while (cur < to && !v.compare_exchange_weak(cur, to)) {
  }
}

bool EventState::near_prepared_end(int64_t served_ms) const {
  int64_t resume_ms = std::chrono::duration_cast<std::chrono::milliseconds>(resume_).count();
  return served_ms >= prepared_ms_.load() - resume_ms;
}

void EventState::end_session(std::optional<Error> err) {
  if (err) {
    std::lock_guard l(s_.mu_);
    if (!s_.err_) s_.err_ = std::move(err);
  }
  s_.done.close();
}

void EventState::shutdown() {
  ctx_.wait();
  std::shared_ptr<CancelSource> stop;
  std::optional<DoneSignal> done;
  {
    std::lock_guard l(mu_);
    stop = stop_run_;
    done = run_done_;
  }
  if (stop) {
    stop->cancel(Error(kErrSessionStopped));
    if (done) done->wait();
  }
  s_.done.close();
}

Result<Keyframe> EventState::keyframe_after(const Context& ctx, int64_t t_us) const {
  CancelSource limit(ctx, kExactKeyframeWait);
  return finder_->at_or_after(limit.context(), t_us);
}

EventState::Bounds EventState::run_bounds(const Context& ctx, int64_t prepared_ms) {
  if (prepared_ms == 0) {
    Bounds b{start_us_, 0, -1};
    if (!finder_) return b;
    // The start's look-up of the first run's end may have run out of its
    // budget: the run waits for it rather than be cut by length, which no
    // later run could join exactly.
    std::optional<Keyframe> end = first_end_;
    bool to_end = false;
    if (!end) {
      int64_t window_us = std::chrono::duration_cast<std::chrono::microseconds>(window_).count();
      // As the start looks it up: a window past the time asked.
      auto kf = keyframe_after(ctx, std::max(want_ms_ * 1000, start_us_) + window_us);
      if (kf)
        end = *kf;
      else
        to_end = kf.error().is(kErrNoKeyframeNear);
    }
    if (end) {
      int64_t len = end->us - end->lead_us - start_us_ - kRunEndGuardUs;
      if (len > 0) b = {start_us_, len, end->us, -1, false, false, -1, end->lead_us};
    } else {
      b.to_end = to_end;
    }
    if (!spec_.video.copy) {
      if (start_us_ == 0) return first_converted(b, end);
      if (!end && !to_end) return b;
      return cut_exactly({start_us_, 0, end ? end->us : -1, -1, to_end}, 0, end);
    }
    // The hidden lead's pictures are converted away; the next run copies
    // on from the keyframe this one ends on. An open GOP's keyframe to end
    // on leads pictures, which show before it and are decoded after it
    // from the pictures before it, which this run's encoder made anew: this
    // run converts them too, as it converts every picture shown before its
    // end, and the next run's copy leaves them out.
    if (convert_lead_) {
      Bounds c = first_converted(b, end);
      if (c.cut_us >= 0) {
        c.convert = true;
        if (end) {
          c.next_lead_us = end->lead_us;
          shown_leading_of_us_.store(leads_pictures(ctx, *end) ? end->us : -1);
        }
        return c;
      }
    }
    // A placed start is a keyframe.
    if (b.run_us > 0 || b.to_end) return copied_bounds(ctx, b, start_lead_us_, end);
    return on_keyframe(ctx, b);
  }
  int64_t next = next_us_.load();
  const int64_t next_lead = next_lead_us_.load();
  const bool drop_leading = spec_.video.copy && next >= 0 && next == shown_leading_of_us_.load();
  // A growing input's copied run goes on from the keyframe its last one's
  // kept segments ended on, which the run finds as it opens the input.
  if (!finder_ && next >= 0 && growing_copy()) return {next, 0, -1, -1, false, true};
  // A growing input's converted run goes on from where the last one was
  // cut, not from the length its playlist lists, which its sound's last
  // frame makes longer: a picture between the two was in neither run.
  if (!finder_ && next >= 0 && spec_.growing && !spec_.video.copy) return {next, 0, -1};
  if (!finder_ || next < 0) return {(prepared_ms + s_.start_ms) * 1000, 0, -1};
  int64_t window_us = std::chrono::duration_cast<std::chrono::microseconds>(window_).count();
  auto kf = keyframe_after(ctx, next + window_us);
  if (kf) {
    int64_t len = kf->us - kf->lead_us - next - kRunEndGuardUs;
    if (len > 0) {
      if (!spec_.video.copy) return cut_exactly({next, kf->us - next, kf->us}, 0, *kf);
      Bounds b{next, len, kf->us};
      b.next_lead_us = kf->lead_us;
      b.drop_leading = drop_leading;
      return copied_bounds(ctx, b, next_lead, *kf);
    }
  }
  Bounds b{next, 0, -1};
  b.drop_leading = drop_leading;
  // No keyframe follows the window: copied video cut anywhere but on a
  // keyframe cannot go on without repeating a GOP, so the run goes to the
  // end of the file.
  if (!kf && kf.error().is(kErrNoKeyframeNear)) {
    if (!spec_.video.copy) return cut_exactly({next, 0, -1, -1, true}, 0, std::nullopt);
    b.to_end = true;
    return copied_bounds(ctx, b, next_lead, std::nullopt);
  }
  return spec_.video.copy ? on_keyframe(ctx, b) : b;
}

// An input seek lands where the container's index or a guess from its
// timestamps puts it: on the keyframe before (MP4, Matroska) or anywhere
// near (a transport stream, whose copy then begins on the keyframe after
// the landing, a GOP late). A run cut on the file's clock does not depend
// on it: its input seeks well before, and its output begins just before
// its keyframe decodes and ends just before the next one's does, each
// stream cut there by its own times, so the run after begins where it
// ended, with no packet of any stream left out or sent twice.
//
// Converted video is cut on its pictures' times instead: FFmpeg counts a
// converted run's length from its first picture, so a run begun between
// two pictures would end that much past the next run's start and repeat
// what lies between. A run begun just before a keyframe and as long as
// the span to the next run's keyframe holds each picture once.
EventState::Bounds EventState::cut_exactly(Bounds b, int64_t from_lead_us,
                                           std::optional<Keyframe> end) const {
  if (spec_.growing) return b;
  if (!spec_.video.copy) return converted_cut(b, end);
  const int64_t cut =
      b.from_us > 0 ? std::max<int64_t>(b.from_us - from_lead_us - kRunEndGuardUs, 0) : 0;
  int64_t len = kToEndUs;
  if (end) len = end->us - end->lead_us - kRunEndGuardUs - cut;
  if (len <= 0) return b;
  b.cut_us = cut;
  b.run_us = len;
  return b;
}

std::string_view lead_encoder(std::string_view codec) {
  return codec == "hevc" ? "libx265" : "libx264";
}

bool EventState::leads_pictures(const Context& ctx, const Keyframe& key) const {
  // Deeper than any reordering a codec allows.
  constexpr int kPictures = 20;
  // Times read back from FFmpeg's listing may differ by a rounding.
  constexpr int64_t kSlackUs = 1000;
  CancelSource limit(ctx, kContinuationKeyframeWait);
  bool seen = false, leading = false;
  FrameTimes packets([&](const FramePacket& p) {
    if (p.stream != "0" || !p.pts_us) return;
    if (seen && *p.pts_us < key.us - kSlackUs) leading = true;
    if (p.key && std::abs(*p.pts_us - key.us) <= kSlackUs) seen = true;
  });
  auto cmd = ffexec::command(limit.context(), host_.ffmpeg(),
                             pictures_from_keyframe_args(spec_.path, key.us, kPictures));
  cmd->Stdout = &packets;
  if (Status st = cmd->run(); !st) {
    host_.log().warn("event run: the pictures after a keyframe are not known",
                     {{"session", s_.id}, {"keyframe_us", key.us}, {"err", st.error()}});
    return true;
  }
  return leading || !seen;
}

EventState::Bounds EventState::converted_cut(Bounds b, std::optional<Keyframe> end) const {
  if (spec_.growing) return b;
  int64_t len = end ? end->us - b.from_us : kToEndUs;
  if (len <= 0) return b;
  b.cut_us = std::max<int64_t>(b.from_us - kConvertedCutLeadUs, 0);
  b.run_us = len;
  return b;
}

// A run of copied video cut on the file's clock needs no seek past its
// keyframe; one that cannot be takes it.
EventState::Bounds EventState::copied_bounds(const Context& ctx, Bounds b, int64_t from_lead_us,
                                             std::optional<Keyframe> end) {
  Bounds cut = cut_exactly(b, from_lead_us, end);
  return cut.cut_us >= 0 ? cut : on_keyframe(ctx, b);
}

// A converted play's first run begins on the file's first picture: one
// begun before it (a Matroska file's picture 21 ms after its sound) would
// end that much past the next run's start.
EventState::Bounds EventState::first_converted(Bounds b, std::optional<Keyframe> end) const {
  if (b.to_end) return converted_cut({first_picture_us_, 0, -1, -1, true}, std::nullopt);
  if (!end || end->us <= first_picture_us_) return b;
  return converted_cut({first_picture_us_, 0, end->us}, end);
}

// Converted sound would begin each run with the encoder's priming, a
// frame before the cut that the last run's sound already covers: players
// that place a run by its sound (hls.js does, when it begins before the
// picture) would place each one a frame later than the last, and a player
// reading the runs as one stream would hear that frame twice. On one grid
// of whole frames from the file's time 0 the runs' sound joins exactly:
// each run's begins at the last grid point at or before its cut, ahead of
// its picture, and ends where the next run's begins. A play from the
// file's start keeps the sound before its first picture.
//
// The first run of a play of copied pictures begins its sound on the last
// grid point before its keyframe shows: a player places the play by its
// sound, which decodes first, and its time 0 is then the keyframe's, the
// start answered, within a frame. Begun where the keyframe decodes, every
// picture of a B-frame source showed its reorder delay late; begun with
// the picture at the file's 0 (an MP4's edit list shows its first keyframe
// there), hls.js placed that run by its picture and reckoned its end from
// the picture's times without the edit, and put every later run, placed
// by its sound, two reorder delays late. Before the file's 0 the grid's
// frame is silence. An MP4's, a transport stream's and a Matroska file's
// copied picture is written from its keyframe's shown time (FFmpeg moves
// its decode times onto the edit it writes); an AVI's pictures tell no
// shown time, and its sound begins where the keyframe decodes.
std::optional<Spec::EventSound> EventState::sound_on_grid(const Bounds& b, bool first_run) const {
  if (spec_.growing || spec_.sound_only || spec_.audio.copy || spec_.audio.codec != "aac")
    return std::nullopt;
  const std::optional<FrameGrid> grid = frames(spec_.audio);
  if (!grid || grid->samples_per_frame <= 0) return std::nullopt;
  auto floor_div = [](int64_t a, int64_t n) { return a / n - (a % n < 0 ? 1 : 0); };
  auto point_at_or_before = [&](int64_t us) {
    return floor_div(floor_div(us * grid->rate, 1'000'000), grid->samples_per_frame) *
           grid->samples_per_frame;
  };
  const bool from_file_start = first_run && start_us_ == 0;
  Spec::EventSound sound{.rate = grid->rate, .frame = grid->samples_per_frame};
  // From the file's start only an MP4's edit list shows the first keyframe
  // at the file's 0, beside its sound's start; a transport stream's or
  // Matroska file's sound begins at 0, before its first picture shows.
  if (first_run && written_from_shown_time() && (!from_file_start || spec_.container == "mov")) {
    sound.from = point_at_or_before(b.from_us - kSoundBeforePictureUs);
    if (from_file_start) sound.from = std::min<int64_t>(sound.from, 0);
  } else {
    sound.from = from_file_start ? 0 : point_at_or_before(std::max<int64_t>(b.cut_us, 0));
  }
  // Converted pictures before copied ones go on to the next run's
  // keyframe; the next run's sound begins where that keyframe decodes.
  int64_t end_us = b.cut_us + b.run_us;
  if (b.convert && b.next_us > 0) end_us = b.next_us - b.next_lead_us - kRunEndGuardUs;
  sound.to = b.to_end ? -1 : point_at_or_before(std::max<int64_t>(end_us, 0));
  return sound;
}

bool EventState::written_from_shown_time() const {
  return spec_.video.copy &&
         (spec_.container == "mov" || spec_.container == "mpegts" || spec_.container == "matroska");
}

EventState::Bounds EventState::on_keyframe(const Context& ctx, Bounds b) {
  CancelSource limit(ctx, kContinuationKeyframeWait);
  auto after = finder_->at_or_after(limit.context(), b.from_us + 1);
  b.seek_us = copied_seek_us(b.from_us, after ? std::optional(after->us) : std::nullopt);
  return b;
}

namespace {

// The bytes FFmpeg was shown to find the first picture, then the rest of
// the input: the run reads the stream from the same byte.
class Replayed final : public io::Reader {
 public:
  Replayed(std::string head, std::unique_ptr<io::Reader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (pos_ < head_.size()) {
      size_t n = head_.copy(buf.data(), buf.size(), pos_);
      pos_ += n;
      return n;
    }
    return rest_->read(buf);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::unique_ptr<io::Reader> rest_;
};

// Hands the input on whatever happens, with what was read of it.
struct Handback {
  std::string& head;
  std::unique_ptr<io::Reader>& input;
  ~Handback() { input = std::make_unique<Replayed>(std::move(head), std::move(input)); }
};

}  // namespace

Result<int64_t> EventState::recording_start_us(const Context& ctx, const Context& input_ctx) {
  if (recording_start_us_) return *recording_start_us_;
  GrowingInput origin = TRY(spec_.growing(input_ctx, 0));
  if (origin.start_ms != 0)
    return fail(ErrorKind::NotFound, "the recording's start cannot be read");
  recording_start_us_ = TRY(host_.growing_origin_us(ctx, *origin.reader));
  return *recording_start_us_;
}

// Stream copy measures a picture by its decode time: the seek falls short
// of the keyframe's, never past it, so FFmpeg keeps the keyframe and
// nothing before it, and the sound from where the keyframe decodes, as
// every copied run's. A keyframe decoding before the input's start needs
// no seek.
void EventState::seek_growing(Spec& rs, int64_t keyframe_us, int64_t decode_from_input_us) {
  rs.start_ms = ceil_ms(keyframe_us);
  rs.growing_input_start_ms = rs.start_ms - std::max<int64_t>(decode_from_input_us, 0) / 1000;
}

// A growing input begins at a byte guessed from the recording's rate, so
// its start time is a guess too, and copied video begins at the first
// keyframe after that byte. FFmpeg tells where that picture is on the
// recording's clock (against the recording's own first bytes), and the
// run seeks to where it decodes: the stream's first picture is at the
// session's start.
Status EventState::place_growing_start(const Context& ctx, const Context& input_ctx, Spec& rs,
                                       std::unique_ptr<io::Reader>& input) {
  std::string head;
  Handback handback{head, input};
  EventHost::GrowingPicture picture =
      TRY(host_.growing_first_picture(ctx, *input, head, spec_.audio.index));
  const int64_t origin_us = TRY(recording_start_us(ctx, input_ctx));
  const int64_t picture_us = stream_clock_since_us(picture.stream_us, origin_us);
  if (picture_us < 0) return fail(ErrorKind::NotFound, "the recording's clock goes back");
  const int64_t start_ms = ceil_ms(picture_us);
  seek_growing(rs, start_ms * 1000, picture.decode_from_input_us);
  rs.growing_clock_us = stream_clock_since_us(picture.input_start_us, origin_us);
  rs.event_sound = growing_sound(*rs.growing_clock_us + picture.decode_from_input_us);
  start_us_ = start_ms * 1000;
  s_.start_ms = start_ms;
  return ok();
}

// A converted run is cut at a picture's own time, so a play entered part
// way begins on the picture shown at or before the time asked, as a
// file's does: the time asked itself is none of the recording's pictures.
// The output seek falls on the millisecond at or before it, past the
// picture before.
Status EventState::place_growing_picture(const Context& ctx, const Context& input_ctx, Spec& rs,
                                         std::unique_ptr<io::Reader>& input) {
  const int64_t origin_us = TRY(recording_start_us(ctx, input_ctx));
  auto shown_in = [&](std::unique_ptr<io::Reader>& in) -> Result<int64_t> {
    std::string head;
    Handback handback{head, in};
    const int64_t shown_us =
        TRY(host_.growing_picture_at_or_before(ctx, *in, head, origin_us + rs.start_ms * 1000));
    const int64_t picture_us = stream_clock_since_us(shown_us, origin_us);
    if (picture_us < *rs.growing_clock_us)
      return fail(ErrorKind::NotFound, "the picture at the start is before the run's input");
    return picture_us;
  };
  Result<int64_t> picture_us = shown_in(input);
  // An input begun after the keyframe before the time asked decodes no
  // picture there: its first would be shown at the output's start. It
  // opens again further back.
  for (int64_t back_ms : kGrowingLookBackMs) {
    if (picture_us || ctx.done() || rs.growing_input_start_ms == 0) break;
    GrowingInput in = TRY(spec_.growing(input_ctx, std::max<int64_t>(rs.start_ms - back_ms, 0)));
    std::unique_ptr<io::Reader> reader = std::move(in.reader);
    rs.growing_clock_us = TRY(growing_input_clock_us(ctx, reader, origin_us));
    rs.growing_input_start_ms = in.start_ms;
    picture_us = shown_in(reader);
    input = std::move(reader);
  }
  const int64_t start_ms = TRY(std::move(picture_us)) / 1000;
  rs.start_ms = start_ms;
  start_us_ = start_ms * 1000;
  s_.start_ms = start_ms;
  return ok();
}

// Converted sound beside a growing input's copied picture lies on one grid
// of whole frames from the recording's start, as a file's does: without
// it each run began with the encoder's priming, a frame before the last
// run's sound ended, and players placing a run by its sound placed every
// run later than the last. A copied run's kept segments end on the
// keyframe the next one begins on, holding every sound frame begun before
// that keyframe decodes: the next run's sound begins on the first grid
// point at or after it, and a play's first run from the recording's start.
std::optional<Spec::EventSound> EventState::growing_sound(int64_t decode_us) const {
  if (spec_.sound_only || spec_.audio.copy) return std::nullopt;
  // A recording probed before its sound's first frames tells no rate: a
  // broadcast's is 48 kHz, which the grid then resamples to.
  AudioPlan plan = spec_.audio;
  if (plan.source_rate <= 0) plan.source_rate = 48'000;
  const std::optional<FrameGrid> grid = frames(plan);
  if (!grid || grid->samples_per_frame <= 0 || decode_us < 0) return std::nullopt;
  const int64_t sample = (decode_us * grid->rate + 999'999) / 1'000'000;
  const int64_t frame = (sample + grid->samples_per_frame - 1) / grid->samples_per_frame;
  return Spec::EventSound{.rate = grid->rate,
                          .frame = grid->samples_per_frame,
                          .from = frame * grid->samples_per_frame};
}

Result<int64_t> EventState::growing_input_clock_us(const Context& ctx,
                                                   std::unique_ptr<io::Reader>& in,
                                                   int64_t origin_us) {
  std::string head;
  Handback handback{head, in};
  EventHost::GrowingPicture picture =
      TRY(host_.growing_first_picture(ctx, *in, head, spec_.audio.index));
  return stream_clock_since_us(picture.input_start_us, origin_us);
}

// A growing input opened at a byte guessed from the recording's rate
// begins at a time that is a guess too: FFmpeg tells where it counts the
// input's 0 on the recording's clock, so that the run's output times are
// the recording's.
Status EventState::measure_growing_clock(const Context& ctx, const Context& input_ctx, Spec& rs,
                                         std::unique_ptr<io::Reader>& input) {
  const int64_t origin_us = TRY(recording_start_us(ctx, input_ctx));
  auto measure = [&](std::unique_ptr<io::Reader>& in) {
    return growing_input_clock_us(ctx, in, origin_us);
  };
  int64_t clock_us = TRY(measure(input));
  // A converted run begins at its start exactly: an input that begins
  // after it opens again further back.
  for (int64_t back_ms : kGrowingLookBackMs) {
    if (spec_.video.copy || clock_us <= rs.start_ms * 1000) break;
    GrowingInput in = TRY(spec_.growing(input_ctx, std::max<int64_t>(rs.start_ms - back_ms, 0)));
    std::unique_ptr<io::Reader> reader = std::move(in.reader);
    clock_us = TRY(measure(reader));
    input = std::move(reader);
    rs.growing_input_start_ms = in.start_ms;
    if (in.start_ms == 0) break;
  }
  rs.growing_clock_us = clock_us;
  return ok();
}

// A run going on from a growing input's copied run begins on the keyframe
// the last one's kept segments ended on, found on the recording's clock,
// not at the first keyframe after the byte the recording's rate puts it
// at, which may lie a GOP either way. The input opens before that byte,
// further back while the keyframe is not in what it holds.
Result<int64_t> EventState::place_growing_keyframe(const Context& ctx, const Context& input_ctx,
                                                   Spec& rs, std::unique_ptr<io::Reader>& input,
                                                   int64_t keyframe_us) {
  const int64_t origin_us = TRY(recording_start_us(ctx, input_ctx));
  for (int64_t back_ms : kGrowingLookBackMs) {
    const int64_t open_ms = std::max<int64_t>(keyframe_us / 1000 - back_ms, 0);
    GrowingInput in = TRY(spec_.growing(input_ctx, open_ms));
    std::string head;
    EventHost::GrowingPicture picture = TRY(host_.growing_first_picture(
        ctx, *in.reader, head, spec_.audio.index, origin_us + keyframe_us - kTailKeyframeSlackUs));
    const int64_t at_us = stream_clock_since_us(picture.stream_us, origin_us);
    if (at_us > keyframe_us + kTailKeyframeSlackUs) {
      if (in.start_ms == 0) break;
      continue;
    }
    seek_growing(rs, at_us, picture.decode_from_input_us);
    rs.growing_clock_us = stream_clock_since_us(picture.input_start_us, origin_us);
    rs.event_sound = growing_sound(*rs.growing_clock_us + picture.decode_from_input_us);
    input = std::make_unique<Replayed>(std::move(head), std::move(in.reader));
    return at_us;
  }
  return fail(ErrorKind::NotFound, "the keyframe the last run ended on is not in the recording");
}

Status EventState::start_run(const Context& start_ctx) {
  int64_t prepared = 0;
  {
    std::lock_guard l(mu_);
    if (final_ || starting_ || s_.run_active.load() || ctx_.done()) return ok();
    starting_ = true;
    s_.starting.store(true);
    prepared = prepared_ms_.load();
  }
  struct ClearStarting {
    EventState& e;
    ~ClearStarting() {
      std::lock_guard l(e.mu_);
      e.starting_ = false;
      e.s_.starting.store(false);
    }
  } clear{*this};

  Bounds b = run_bounds(ctx_, prepared);
  TRY(host_.admit_storage());
  if (!host_.reserve_run(s_)) return fail(host_.too_many());

  auto run = std::make_shared<Run>();
  run->cancel = std::make_shared<CancelSource>(ctx_);
  run->prepared_at_start = prepared;
  const Context& rctx = run->cancel->context();
  auto stopped_or = [&](Error err) -> Error {
    run->cancel->cancel();
    if (ctx_.done()) return Error(kErrSessionStopped);
    return err;
  };
  auto slot = host_.acquire(rctx);
  if (!slot) return fail(stopped_or(std::move(slot).error()));
  run->release = std::move(*slot);
  auto give_back = [&] {
    if (run->input_cancel) run->input_cancel->cancel();
    run->release();
    run->cancel->cancel();
  };
  if (start_ctx.done()) {
    give_back();
    return fail(*start_ctx.err());
  }
  if (auto t = s_.timing.load()) t->mark("process_slot");

  Spec rs = spec_;
  if (b.convert) {
    // Encoded as the copied pictures are, in their codec and at the file's
    // own size; its copied sound ends where the next run's begins, just
    // before that run's keyframe decodes, while its picture goes on to that
    // keyframe.
    rs.video.copy = false;
    rs.video.encoder = std::string(lead_encoder(rs.video.codec));
    rs.video.codec = rs.video.codec == "hevc" ? "hevc" : "h264";
    rs.video.width = 0;
    rs.video.height = 0;
    if (rs.audio.copy && !b.to_end && b.next_us > 0) {
      rs.event_sound_end_us = std::max<int64_t>(b.next_us - b.next_lead_us - kRunEndGuardUs, 0);
      rs.event_sound_from_us = std::min<int64_t>(lead_sound_from_us_, 0);
    }
  }
  // A converted play from the file's start copies its sound from the
  // encoder's priming on, as a copied play does: FFmpeg's decoder needs it
  // for the first frame the file shows.
  if (prepared == 0 && start_us_ == 0 && !spec_.video.copy && rs.audio.copy && !spec_.growing)
    rs.event_sound_from_us = std::min<int64_t>(lead_sound_from_us_, 0);
  rs.event_drop_leading = b.drop_leading;
  rs.start_ms = ceil_ms(b.seek_us < 0 ? b.from_us : b.seek_us);
  rs.event_chunk = window_;
  // FFmpeg counts a run's length from its seek, past the keyframe the run
  // begins on: the run still ends where the bounds say.
  rs.event_run_us = b.run_us;
  if (b.run_us > 0)
    rs.event_run_us = std::max<int64_t>(b.from_us + b.run_us - rs.start_ms * 1000, 1);
  if (b.to_end) rs.event_run_us = kToEndUs;
  if (b.cut_us >= 0) {
    rs.event_cut_us = b.cut_us;
    rs.event_run_us = b.run_us;
    rs.event_from_file_start = prepared == 0 && start_us_ == 0;
    rs.event_sound = sound_on_grid(b, prepared == 0);
    // Copied sound beside a copied picture begins as the converted does
    // (sound_on_grid): the play's first run, from part way in, with the
    // last packet begun before its keyframe shows.
    if (prepared == 0 && start_us_ > 0 && written_from_shown_time() && rs.audio.copy && !b.convert)
      rs.event_sound_before_us = std::max<int64_t>(b.from_us - kSoundBeforePictureUs, 0);
    int64_t read_from = b.cut_us;
    if (rs.event_sound)
      read_from = std::min(read_from, rs.event_sound->from * 1'000'000 / rs.event_sound->rate);
    rs.start_ms = std::max<int64_t>(read_from - kCutSeekBackUs, 0) / 1000;
  }
  if (b.cut_us >= 0 && !spec_.growing) {
    rs.event_sets_in_band = convert_lead_;
    // Converted pictures before copied ones show under the copied
    // keyframe's edit (the reorder delay the runs after carry), as every
    // run does: their decode times stay, so the run is placed as before.
    if (b.convert && b.next_lead_us > 0) rs.event_picture_edit_us = b.next_lead_us;
    // A continuation of copied video whose first keyframe decodes further
    // (or less far) before it shows than the first run's edit takes off
    // (an open GOP's keyframe after the file's first) moves onto that
    // edit. Its pictures then begin to decode the edit's length before
    // they show, after its sound begins, by which players place it.
    if (prepared > 0 && rs.video.copy) {
      std::optional<int64_t> edit;
      {
        auto lock = s_.playlist_.lock();
        if (first_edit_) edit = first_edit_->us();
      }
      const int64_t lead = next_lead_us_.load();
      if (edit && *edit > 0 && std::abs(lead - *edit) > kEditSlackUs) {
        rs.event_picture_edit_us = *edit;
        rs.event_keyframe_lead_us = lead;
      }
    }
  }
  run->to_end = b.to_end;
  run->by_length = b.cut_us < 0 && !b.to_end && !spec_.growing;
  run->from_us = b.from_us;
  // A run of copied video whose end is no known keyframe stops part way
  // into a GOP; the next run can begin only on that GOP's keyframe, so the
  // partial segment is kept from players and dropped once the run ends.
  if (((finder_ && spec_.video.copy) || growing_copy()) && b.run_us == 0 && !b.to_end) {
    int64_t window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
    int64_t lead_ms = b.seek_us < 0 ? 0 : (b.seek_us - b.from_us) / 1000;
    run->cut_tail_ms = std::max(prepared + lead_ms + window_ms - kCutTailSlackMs, prepared + 1);
  }
  std::unique_ptr<io::Reader> input;
  if (spec_.growing) {
    run->growing = true;
    run->input_cancel = std::make_unique<CancelSource>(rctx);
    const Context& input_ctx = run->input_cancel->context();
    if (b.on_growing_keyframe) {
      auto at = place_growing_keyframe(start_ctx, input_ctx, rs, input, b.from_us);
      if (at) {
        run->from_us = *at;
      } else {
        if (start_ctx.done() || rctx.done()) {
          give_back();
          return fail(stopped_or(std::move(at).error()));
        }
        input.reset();
        host_.log().warn("growing run: the keyframe to go on from is not found",
                         {{"session", s_.id}, {"from_us", b.from_us}, {"err", at.error()}});
      }
    }
    if (!input) {
      auto in = spec_.growing(input_ctx, rs.start_ms);
      if (!in) {
        give_back();
        return fail(std::move(in).error().wrap("open recording"));
      }
      input = std::move(in->reader);
      rs.growing_input_start_ms = in->start_ms;
    }
    // A growing step that failed: the run stops when its play did, and
    // goes on by the guessed byte otherwise, with a warning.
    auto stopped = [&](const Status& st, std::string_view what) {
      if (st) return false;
      if (start_ctx.done() || rctx.done()) return true;
      host_.log().warn(what, {{"session", s_.id}, {"start_ms", rs.start_ms}, {"err", st.error()}});
      return false;
    };
    if (prepared == 0 && !growing_placed_ && spec_.video.copy && rs.start_ms > 0) {
      growing_placed_ = true;
      Status st = place_growing_start(start_ctx, input_ctx, rs, input);
      if (stopped(st, "growing start: where its first picture is is not known")) {
        give_back();
        return fail(stopped_or(std::move(st).error()));
      }
      if (st) run->from_us = start_us_;
    }
    if (!rs.growing_clock_us) {
      Status st = measure_growing_clock(start_ctx, input_ctx, rs, input);
      if (stopped(st, "growing run: where its input starts is not known")) {
        give_back();
        return fail(stopped_or(std::move(st).error()));
      }
    }
    if (prepared == 0 && !growing_placed_ && !spec_.video.copy && !spec_.sound_only &&
        rs.start_ms > 0 && rs.growing_clock_us) {
      growing_placed_ = true;
      Status st = place_growing_picture(start_ctx, input_ctx, rs, input);
      if (stopped(st, "growing start: the picture at the start is not known")) {
        give_back();
        return fail(stopped_or(std::move(st).error()));
      }
      if (st) run->from_us = start_us_;
    }
    if (prepared == 0 && rs.start_ms == 0 && rs.growing_clock_us) rs.event_sound = growing_sound(0);
    // A converted run's sound begins on the grid point its last run's
    // sound, cut with the picture, ended on: the grid is the recording's.
    if (!spec_.video.copy && rs.growing_clock_us)
      rs.event_sound = growing_sound(rs.start_ms * 1000);
  }
  if (rctx.done()) {
    give_back();
    return fail(kErrSessionStopped);
  }
  std::vector<std::string> argv = args(s_.dir, rs, host_.current_caps());
  if (prepared > 0) {
    if (Status st = ensure_append_source(); !st) {
      give_back();
      return st;
    }
  }
  run->cmd = ffexec::command(rctx, host_.ffmpeg(), argv);
  run->cmd->dir = s_.dir;
  run->progress = std::make_shared<ProgressWriter>(s_);
  run->cmd->Stdout = run->progress.get();
  std::unique_ptr<io::FdWriter> pipe;
  if (input) {
    auto p = run->cmd->stdin_pipe();
    if (!p) {
      give_back();
      append_done();
      return fail(std::move(p).error());
    }
    pipe = std::move(*p);
  }
  {
    // The run's segments come after one more discontinuity than the
    // playlist holds; the first run's after none.
    auto lock = s_.playlist_.lock();
    init_run_ = prepared == 0
                    ? 0
                    : last_discontinuity(s_.playlist_.cached_locked(), base_discontinuities_) + 1;
    init_on_first_edit_ = rs.event_picture_edit_us >= 0;
  }
  s_.run_start.store(prepared);
  s_.out_ms_.store(0);
  s_.progress_seen_.store(false);
  hide_from_ms_.store(run->cut_tail_ms);
  if (Status st = run->cmd->start(); !st) {
    hide_from_ms_.store(-1);
    give_back();
    append_done();
    if (ctx_.done()) return fail(kErrSessionStopped);
    return fail(std::move(st).error().wrap("start ffmpeg"));
  }
  if (auto t = s_.timing.load()) t->mark("ffmpeg");
  if (input) {
    // The reader follows the recording until it is finished or its context
    // ends; FFmpeg stops reading after its run length, which ends the copy
    // with a broken pipe that nobody needs to hear about.
    std::shared_ptr<io::Reader> reader(std::move(input));
    std::shared_ptr<io::FdWriter> to_ffmpeg(std::move(pipe));
    DoneSignal copied = run->copy_done;
    host_.spawn([reader, to_ffmpeg, copied] {
      // FFmpeg leaving before the input ends must not raise SIGPIPE in the
      // server: the write fails with EPIPE instead, and the pending signal
      // of this thread is taken back.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = reader->read(buf);
        if (!n || *n == 0) break;
        if (!to_ffmpeg->write(std::string_view(buf.data(), *n))) {
          timespec zero{};
          sigtimedwait(&pipe_only, nullptr, &zero);
          break;
        }
      }
      to_ffmpeg->fd().reset();
      copied.close();
    });
  }
  {
    std::lock_guard l(mu_);
    stop_run_ = run->cancel;
    run_done_ = run->done;
    run_next_us_ = b.next_us;
    if (spec_.growing && !spec_.video.copy && !b.to_end)
      run_next_us_ = rs.start_ms * 1000 +
                     std::chrono::duration_cast<std::chrono::microseconds>(window_).count();
    run_next_lead_us_ = b.next_lead_us;
    s_.run_pid.store(run->cmd->pid());
    s_.run_active.store(true);
  }
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  host_.log().debug("ffmpeg event run",
                    {{"session", s_.id}, {"from_ms", rs.start_ms}, {"args", joined}});
  auto keep = self_.lock();
  host_.spawn([this, keep, run] { wait(run); });
  return ok();
}

void EventState::wait(std::shared_ptr<Run> run) {
  Status st = run->cmd->wait();
  {
    // A run that listed no segment of its own still wrote its init in full
    // when it ended: the next run writes another.
    auto lock = s_.playlist_.lock();
    publish_init();
  }
  if (run->growing) {
    run->input_cancel->cancel();
    run->copy_done.wait();
  }
  run->release();
  append_done();
  const Context& rctx = run->cancel->context();
  if (st && !rctx.done()) {
    auto lock = s_.playlist_.lock();
    st = publish_event_playlist(playlist_path());
  }
  int64_t d = 0;
  if (st && !rctx.done()) {
    if (auto read = read_playlist()) d = parse_event_playlist_at(read->text, read->base_ms).end_ms;
    if (d == 0)
      st = fail(kErrNoEventSegments);
    else
      compact_playlist();
  }
  // FFmpeg's HLS muxer ends well on a full disk, having written nothing: a
  // run that failed while storage is short failed for storage.
  if (!st && !rctx.done()) {
    if (Status room = host_.admit_storage(); !room) st = fail(std::move(room).error());
  }
  bool is_final = false;
  bool alive = !rctx.done();
  int64_t window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
  std::optional<Keyframe> tail_keyframe;
  if (st && alive && run->cut_tail_ms >= 0 && d - run->prepared_at_start >= window_ms - kEndSlackMs)
    tail_keyframe = drop_cut_tail(*run);
  hide_from_ms_.store(-1);
  {
    std::lock_guard l(mu_);
    if (tail_keyframe) {
      run_next_us_ = tail_keyframe->us;
      run_next_lead_us_ = tail_keyframe->lead_us;
    }
    s_.run_active.store(false);
    s_.run_pid.store(-1);
    if (stop_run_ == run->cancel) stop_run_.reset();
    next_us_.store(!st || !alive ? -1 : run_next_us_);
    next_lead_us_.store(run_next_lead_us_);
    if (!st && alive) {
      std::lock_guard sl(s_.mu_);
      if (!s_.err_) s_.err_ = st.error();
      final_ = true;
    } else if (st && alive && !ctx_.done()) {
      // FFmpeg lists the last segment of a run that met the file's end at
      // about the length it was asked for, not what it holds (one begun
      // past the end lists 3 s of nothing, and the runs after it would go
      // on for ever): the run's own output time tells.
      const bool met_end =
          run->by_length && s_.progress_seen() && s_.out_ms() < window_ms - kEndSlackMs;
      final_ = run->to_end || met_end || d - run->prepared_at_start < window_ms - kEndSlackMs;
    }
    is_final = final_;
  }
  run->done.close();
  run->cancel->cancel();
  if (is_final) {
    bool failed;
    {
      std::lock_guard sl(s_.mu_);
      failed = s_.err_.has_value();
    }
    std::optional<Error> end_err;
    if (!failed) {
      if (Status fin = finish_playlist(); !fin) end_err = std::move(fin).error();
    }
    end_session(std::move(end_err));
    return;
  }
  if (!ctx_.done() && near_prepared_end(served_ms_.load())) spawn_resume();
}

void EventState::true_durations(std::string& playlist) {
  // Called with the playlist lock held: a segment is timed the first time
  // a playlist lists it, before any player reads that playlist, by the
  // init of the run writing it then.
  std::optional<Fmp4Init> init;
  bool init_read = false;
  bool run_start = false;
  int64_t media_sequence = 0, index = 0;
  // The track the run being read is laid by (0 until its first segment is
  // timed).
  uint32_t lead = 0;
  for (std::string_view raw : split_lines(playlist)) {
    const std::string_view line = trim(raw);
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) media_sequence = number_after_colon(line);
    if (line == "#EXT-X-DISCONTINUITY") run_start = true;
    if (!is_segment(line)) continue;
    const bool first_of_run = run_start || media_sequence + index == 0;
    run_start = false;
    ++index;
    if (first_of_run) {
      auto known = run_lead_.find(line);
      lead = known != run_lead_.end() ? known->second : 0;
    }
    if (true_us_.contains(line) || line.find_first_of("/\\") != std::string_view::npos) continue;
    if (!init_read) {
      init_read = true;
      auto bytes = growing::read_shared(path::join(s_.dir, std::string(kEventInitWriting)));
      if (!bytes) bytes = growing::read_shared(path::join(s_.dir, event_init_name(init_run_)));
      if (bytes)
        if (auto parsed = parse_init(*bytes); parsed && parsed->fragmented) init = *parsed;
    }
    if (!init) break;
    auto bytes = growing::read_shared(path::join(s_.dir, std::string(line)));
    if (!bytes) continue;
    auto spans = segment_spans(*bytes, *init);
    if (!spans || spans->empty()) continue;
    // A run begins where its first sample decodes, and players lay it
    // after the last by the track that sample is of (hls.js does): every
    // segment of a run is timed by that one track, from the run's first
    // sample on, so a run's segments add up to that track's whole span,
    // which ends where the next run's same track begins. Timed by the sound
    // while the picture decoded first, a run was listed as long as the
    // next run's first sound lay past its keyframe (up to an AC-3 frame,
    // 32 ms), and the runs fell later one by one.
    const auto sound = spans->find(init->audio), picture = spans->find(init->video);
    if (first_of_run && lead == 0) {
      lead = sound != spans->end() ? init->audio : init->video;
      if (sound != spans->end() && picture != spans->end() &&
          picture->second.start_us < sound->second.start_us)
        lead = init->video;
      run_lead_[std::string(line)] = lead;
    }
    auto timed = spans->find(lead);
    if (timed == spans->end()) timed = sound != spans->end() ? sound : picture;
    if (timed == spans->end()) continue;
    const TrackSpan& span = timed->second;
    if (span.end_us >= span.start_us) true_us_[std::string(line)] = span.end_us - span.start_us;
  }
  if (!true_us_.empty()) playlist = with_event_durations(playlist, true_us_);
}

std::optional<Keyframe> EventState::drop_cut_tail(const Run& run) {
  // Only the run's own wait writes the playlist once FFmpeg has ended, so
  // what is read here is still the file when it is rewritten below; the
  // lock is not held over the keyframe look-up, which may run FFprobe.
  std::string text;
  int64_t base = 0;
  {
    auto lock = s_.playlist_.lock();
    if (auto read = growing::read_shared(playlist_path())) {
      text = std::move(*read);
      true_durations(text);
    } else {
      text = s_.playlist_.cached_locked();
    }
    base = base_ms_.load();
  }
  ParsedEventPlaylist parsed = parse_event_playlist_at(text, base);
  int64_t tail_start = base;
  std::vector<std::string> dropped;
  for (const auto& e : parsed.entries) {
    if (e.end_ms >= run.cut_tail_ms)
      dropped.push_back(e.name);
    else
      tail_start = e.end_ms;
  }
  // A run that made nothing but its tail (a GOP longer than the window)
  // would only be made again the same way: it stays.
  if (dropped.empty() || tail_start <= run.prepared_at_start) return std::nullopt;
  // The tail begins on a keyframe of the file: found again, exactly, near
  // where the playlist's rounded durations put it. A growing input has no
  // index: the next run finds it as it opens the input.
  int64_t approx_us = run.from_us + (tail_start - run.prepared_at_start) * 1000;
  Keyframe keyframe{.us = approx_us};
  if (finder_) {
    auto kf = keyframe_after(ctx_, approx_us - kTailKeyframeSlackUs);
    if (!kf || kf->us > approx_us + kTailKeyframeSlackUs) return std::nullopt;
    keyframe = *kf;
  }
  std::string kept = drop_event_tail(text, base, run.cut_tail_ms);
  {
    auto lock = s_.playlist_.lock();
    std::string resume_path = playlist_path() + ".resume";
    if (Status w = io::write_file_atomic(resume_path, kept, 0600); !w) return std::nullopt;
    if (Status r = rename_file(resume_path, playlist_path()); !r) return std::nullopt;
    s_.playlist_.set_locked(std::move(kept));
  }
  {
    // The next run makes the dropped segments again, under the same names.
    auto lock = s_.playlist_.lock();
    for (const auto& name : dropped) {
      true_us_.erase(name);
      run_lead_.erase(name);
    }
  }
  for (const auto& name : dropped) {
    if (name.find_first_of("/\\") != std::string::npos) continue;
    (void)::unlink(path::join(s_.dir, name).c_str());
  }
  return keyframe;
}

void EventState::spawn_resume() {
  auto keep = self_.lock();
  if (!keep) return;
  host_.spawn([this, keep] { resume_run(); });
}

void EventState::resume_run() {
  if (prepared_ms_.load() == 0 || !near_prepared_end(served_ms_.load())) return;
  Status st = start_run(ctx_);
  if (st || ctx_.done()) return;
  const Error& err = st.error();
  if (err.is(kErrTooManySessions) || err.is(kErrStorageUnavailable)) {
    host_.log().warn("event continuation waits for resources", {{"session", s_.id}, {"err", err}});
    return;
  }
  {
    std::lock_guard l(mu_);
    final_ = true;
  }
  end_session(err);
}

// ---- the playlist file ----

Status EventState::finish_playlist() {
  auto lock = s_.playlist_.lock();
  std::string text;
  if (auto read = growing::read_shared(playlist_path())) {
    text = std::move(*read);
    true_durations(text);
  } else if (read.error().sys_errno() == ENOENT) {
    text = s_.playlist_.cached_locked();
  } else {
    return fail(std::move(read).error());
  }
  if (text.empty()) return fail(ErrorKind::Internal, "missing final event playlist");
  if (text.find(kEndList) != std::string::npos) return ok();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text += "\n#EXT-X-ENDLIST\n";
  std::string final_path = playlist_path() + ".final";
  TRY(io::write_file_atomic(final_path, text, 0600));
  TRY(rename_file(final_path, playlist_path()));
  s_.playlist_.set_locked(std::move(text));
  return ok();
}

Status EventState::ensure_append_source() {
  auto lock = s_.playlist_.lock();
  auto identity = [&]() -> Result<FileIdentity> {
    struct stat st {};
    if (::stat(playlist_path().c_str(), &st) != 0)
      return fail(Error::from_errno(errno, "stat " + playlist_path()));
    return FileIdentity{st.st_size,
                        int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  };
  auto found = identity();
  if (!found) {
    if (found.error().sys_errno() != ENOENT) return fail(std::move(found).error());
    const std::string& cached = s_.playlist_.cached_locked();
    if (cached.empty()) return fail(ErrorKind::Internal, "missing event playlist for continuation");
    std::string resume_path = playlist_path() + ".resume";
    TRY(io::write_file_atomic(resume_path, cached, 0600));
    TRY(rename_file(resume_path, playlist_path()));
    found = identity();
    if (!found) return fail(std::move(found).error());
  }
  append_source_ = *found;
  return ok();
}

void EventState::append_done() {
  auto lock = s_.playlist_.lock();
  append_source_.reset();
}

bool EventState::append_unread() {
  // Called by the playlist read, with the playlist lock held.
  if (!append_source_) return false;
  struct stat st {};
  if (::stat(playlist_path().c_str(), &st) == 0 &&
      FileIdentity{st.st_size, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec} ==
          *append_source_)
    return true;
  append_source_.reset();
  return false;
}

// A run's FFmpeg writes its init aside (kEventInitWriting) and writes it
// whole before it lists the run's first segment. Once it holds whole boxes
// through the movie's fragment defaults, it takes the run's own served
// name, which the served playlist maps the run's segments to, and is
// never written again. Called with the playlist lock held, so two
// publications never cross.
void EventState::publish_init() {
  const std::string written = path::join(s_.dir, std::string(kEventInitWriting));
  auto bytes = growing::read_shared(written);
  if (!bytes) return;  // none being written
  auto init = parse_init(*bytes);
  const auto top = mp4_boxes(*bytes, 0, static_cast<int64_t>(bytes->size()));
  if (!init || !init->fragmented || !top) return;  // still being written
  const std::string served = path::join(s_.dir, event_init_name(init_run_));
  if (init_run_ == 0 && init->video != 0) {
    const Fmp4Track& v = init->tracks.at(init->video);
    first_edit_ = FirstEdit{v.media_time, v.timescale};
  }
  // A run moved onto the first run's edit is served with that edit, as
  // its pictures' times are made for it.
  std::optional<std::string> edited;
  if (init_on_first_edit_ && first_edit_ && init->video != 0) {
    const uint32_t scale = init->tracks.at(init->video).timescale;
    if (scale > 0) edited = served_init(*bytes, *top, init->video, first_edit_->ticks_at(scale));
  }
  const std::string& whole = edited ? *edited : *bytes;
  if (auto old = growing::read_shared(served); old && *old == whole) {
    (void)::unlink(written.c_str());
    return;
  }
  Status st = ok();
  if (edited) {
    st = io::write_file_atomic(served, *edited, 0600);
    if (st) (void)::unlink(written.c_str());
  } else {
    st = rename_file(written, served);
  }
  if (!st)
    host_.log().warn("could not publish event init", {{"session", s_.id}, {"err", st.error()}});
}

void EventState::observe_playlist(std::string_view playlist) {
  // FFmpeg writes a run's init before it lists the run's first segment, so
  // the init is in place before a playlist listing that segment is served.
  publish_init();
  ParsedEventPlaylist parsed = parse_event_playlist_at(playlist, base_ms_.load());
  int64_t end = parsed.end_ms;
  // A length-cut run's partial tail is not prepared: it is made again.
  if (int64_t hide = hide_from_ms_.load(); hide >= 0) {
    end = 0;
    for (const auto& e : parsed.entries)
      if (e.end_ms < hide) end = e.end_ms;
  }
  raise(prepared_ms_, end);
}

Result<EventState::PlaylistRead> EventState::read_playlist() {
  auto lock = s_.playlist_.lock();
  std::string text = TRY(s_.playlist_.read_locked(s_.dir, this));
  return PlaylistRead{std::move(text), base_ms_.load(), base_discontinuities_};
}

void EventState::compact_playlist() {
  int64_t evicted = evicted_ms_.load();
  auto lock = s_.playlist_.lock();
  int64_t base = base_ms_.load();
  if (base >= evicted) return;
  const std::string& cached = s_.playlist_.cached_locked();
  if (cached.empty()) return;
  auto [text, discontinuities] =
      compact_event_playlist(cached, evicted, base, base_discontinuities_);
  std::string resume_path = playlist_path() + ".resume";
  if (Status st = io::write_file_atomic(resume_path, text, 0600); !st) {
    host_.log().warn("could not compact event playlist", {{"session", s_.id}, {"err", st.error()}});
    return;
  }
  if (Status st = rename_file(resume_path, playlist_path()); !st) {
    host_.log().warn("could not publish compacted event playlist",
                     {{"session", s_.id}, {"err", st.error()}});
    return;
  }
  s_.playlist_.set_locked(std::move(text));
  base_ms_.store(evicted);
  base_discontinuities_ = discontinuities;
}

// ---- serving ----

Result<std::string> EventState::playlist() {
  PlaylistRead read = TRY(read_playlist());
  if (!s_.run_active.load() && near_prepared_end(served_ms_.load())) spawn_resume();
  int64_t evicted = evicted_ms_.load();
  double offset = std::max<int64_t>(want_ms_ - s_.start_ms - evicted, 0) / 1000.0;
  std::string start = fmt::format("#EXT-X-START:TIME-OFFSET={:.3f},PRECISE=YES\n", offset);
  if (int64_t hide = hide_from_ms_.load(); hide >= 0)
    read.text = drop_event_tail(read.text, read.base_ms, hide);
  return filter_event_playlist(read.text, evicted, read.base_ms, start, read.discontinuities);
}

void EventState::segment_requested(std::string_view name) {
  if (!name.starts_with("seg")) return;
  auto read = read_playlist();
  if (!read) return;
  auto parsed = parse_event_playlist_at(read->text, read->base_ms);
  auto it = parsed.ends.find(name);
  if (it == parsed.ends.end()) return;
  raise(served_ms_, it->second);
  prune(parsed.entries);
  if (near_prepared_end(it->second)) spawn_resume();
}

void EventState::note_viewer(int64_t ms) {
  viewer_ms_.store(std::max<int64_t>(ms, 0));
  viewer_seen_.store(true);
}

void EventState::prune(const std::vector<EventEntry>& entries) {
  if (keep_behind_ <= Duration{0}) return;
  int64_t bound = served_ms_.load() -
                  std::chrono::duration_cast<std::chrono::milliseconds>(keep_behind_).count();
  if (viewer_seen_.load()) bound = std::min(bound, viewer_ms_.load() - kViewerGuardMs);
  for (const auto& e : entries) {
    if (e.end_ms <= evicted_ms_.load()) continue;
    if (e.end_ms > bound) break;
    // Only a name inside the session's folder is ever deleted.
    if (e.name.find_first_of("/\\") != std::string::npos) break;
    std::string p = path::join(s_.dir, e.name);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      host_.log().warn("could not prune event segment",
                       {{"session", s_.id}, {"err", Error::from_errno(errno, "remove " + p)}});
      return;
    }
    raise(evicted_ms_, e.end_ms);
  }
}

}  // namespace vc::playback
