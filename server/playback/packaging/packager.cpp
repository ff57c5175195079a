/*
 * Serves a play's segments straight from the source file's frames, with FFmpeg run at most for the
 * init. A spec is first checked and turned into a plan (key and opener), the reader comes from the
 * shared list or is opened for this play, and the segment bounds become keyframe indexes.
 * write_init must succeed before segment is called, since it sets the tracks' clocks and the
 * decode delay that every sample time is computed with. A segment is a layout of header bytes plus
 * ranges of the source file, so open refuses a file that is no longer the version the layout was
 * made from.
 */
#include "playback/packaging/packager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "growing/shared.h"
#include "playback/commands/ffmpeg_args.h"
#include "playback/container/copied_init.h"
#include "playback/container/mkv_reader.h"
#include "playback/container/mp4_reader.h"
#include "playback/keyframes/keyframes.h"

namespace vc::playback {
namespace {

// How far, in microseconds, a segment bound may lie from a keyframe and still be matched to it.
constexpr int64_t kMatchUs = 25'000;
// Served times start this many seconds in: on a clock of 24000, source time 0 is served as 240000.
constexpr int64_t kLeadSeconds = 10;
// Passed to the second init run when the first one's init lacks a sample description or codec box.
constexpr int64_t kLongInitSeconds = 5;
constexpr uint32_t kSyncFlags = 0x02000000;
constexpr uint32_t kNonSyncFlags = 0x01010000;
constexpr uint32_t kBaseIsMoof = 0x020000;

// A sample entry type, the codec box it has to contain, and how many bytes of the entry's body
// come before its inner boxes.
struct EntryBoxes {
  std::string_view entry;
  std::string_view box;
  int64_t skip;
};
// init_whole tells sound entries from video ones by comparing with kSoundSkip, so the two values
// must stay different.
constexpr int64_t kVisualSkip = 78;
constexpr int64_t kSoundSkip = 28;
constexpr EntryBoxes kSampleEntryBoxes[] = {
    {"avc1", "avcC", kVisualSkip}, {"avc3", "avcC", kVisualSkip}, {"hvc1", "hvcC", kVisualSkip},
    {"hev1", "hvcC", kVisualSkip}, {"dvh1", "hvcC", kVisualSkip}, {"dvhe", "hvcC", kVisualSkip},
    {"mp4a", "esds", kSoundSkip},  {"ac-3", "dac3", kSoundSkip},  {"ec-3", "dec3", kSoundSkip},
    {"fLaC", "dfLa", kSoundSkip},  {"Opus", "dOps", kSoundSkip},
};

// Keeps the identity of kErrPackagerCantServe, so callers can still recognise it, and puts the
// detail after its message.
Error cant_serve(std::string what) {
  return Error(kErrPackagerCantServe)
      .with_message(fmt::format("{}: {}", kErrPackagerCantServe.message, what));
}

// The seconds are widened before the multiplication. Nanoseconds let two writes within one second
// count as different versions.
int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The extension of a path's last element, as written; "" without one.
std::string_view extension(std::string_view p) {
  // The dot is looked for in the last element only: "/m.v/film" has no extension, where a search
  // of the whole path would give ".v/film".
  size_t slash = p.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The box is four 32-bit fields, size, type, flags and track id, hence the size of 16.
std::string tfhd_of(uint32_t id) {
  std::string b;
  put_be32(b, 16);
  b += "tfhd";
  put_be32(b, kBaseIsMoof);
  put_be32(b, id);
  return b;
}

// Holds a value at the nearest limit where a plain cast would wrap: 3,000,000,000 becomes
// 2,147,483,647, not a negative number.
int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Deletes the init runs' files: "r0-*" and "r0.*".
void remove_init_files(const std::string& dir) {
  // With the error code overloads a missing or unreadable directory ends the loop quietly instead
  // of throwing, which matters because a destructor calls this.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("r0-") || name.starts_with("r0."))
      (void)::unlink(path::join(dir, name).c_str());  // gone already is fine
  }
}

// The init run's spec: the play's from its very start.
Spec init_spec(Spec spec, int64_t seconds) {
  // Resetting the start and run makes the init independent of where in the film the play began, so
  // a play started by a seek can use the same one.
  spec.start_ms = 0;
  spec.run = 0;
  spec.init_only = true;
  spec.init_seconds = seconds;
  return spec;
}

// Runs FFmpeg in dir and reads back the "r0-init.mp4" it leaves there. The limit applies to each
// call, so a play that needs both init runs may wait up to twice as long.
Result<std::string> init_run(const Context& ctx, const std::string& ffmpeg,
                             const hwdevice::Capabilities& caps, const std::string& dir,
                             const Spec& play, int64_t seconds, Duration limit) {
  Spec spec = init_spec(play, seconds);
  CancelSource bounded(ctx, limit);
  auto cmd = ffexec::command(bounded.context(), ffmpeg, args(dir, spec, caps));
  cmd->dir = dir;
  if (Status st = cmd->run(); !st) {
    // Only the bounded context being done means the limit ran out. When the caller's own context
    // ended too, the run's own error is passed on instead.
    if (!ctx.done() && bounded.context().done())
      return fail(Error(kDeadlineExceeded)
                      .with_message(fmt::format("ffmpeg init segment: it did not end within {}",
                                                format_duration(limit))));
    return fail(std::move(st).error().wrap("ffmpeg init segment"));
  }
  return growing::read_shared(path::join(dir, "r0-init.mp4"));
}

}  // namespace

// Gives the text an init is kept under. The directory is left empty and the start is reset, so
// sessions of the same film agree on it. NUL separates the arguments, as it can't occur inside
// one: "a b" and "a", "b" stay different.
std::string init_command(const std::string& ffmpeg, const hwdevice::Capabilities& caps,
                         const Spec& spec) {
  std::string out = ffmpeg;
  for (const auto& a : args("", init_spec(spec, 0), caps)) {
    out += '\0';
    out += a;
  }
  return out;
}

// Turns a reader time into a served one. With a millisecond reader and a track clock of 24000, 500
// becomes 240000 + 12000 = 252000.
int64_t PkgTrack::served(int64_t ticks) const {
  return start + rescale_half_away(ticks, scale, reader_scale);
}

// Gives each segment's first keyframe index, with the keyframe count as the closing entry, so
// segment i covers the indexes from out[i] up to but not including out[i + 1]. Keyframes at 0,
// 2,000,000 and 4,000,000 with bounds 0, 4,010,000 and 6,000,000 give 0, 2, 3: the second bound is
// 10,000 off, within kMatchUs. The last bound is the end and is not matched.
Result<std::vector<int>> match_bounds(const std::vector<int64_t>& keyframes,
                                      const std::vector<int64_t>& bounds) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    NearestKeyframe k = nearest_keyframe(keyframes, bounds[i], kMatchUs);
    if (!k.within)
      return fail(Error::invalid(fmt::format(
          "segment {} starts at {} µs, where the file has no sync sample", i, bounds[i])));
    out.push_back(static_cast<int>(k.index));
  }
  out.push_back(static_cast<int>(keyframes.size()));
  return out;
}

// Walks from each track down to its first sample entry and checks that the entry holds its codec
// box. A path that breaks off, or an empty entry list, is an error.
Status init_whole(std::string_view init) {
  const Error no_description =
      Error::invalid("the init segment has a track without a sample description");
  auto top = TRY(mp4_boxes(init, 0, static_cast<int64_t>(init.size())));
  for (const auto& moov : top) {
    if (moov.typ != "moov") continue;
    auto kids = TRY(mp4_boxes(init, moov.body, moov.end));
    for (const auto& trak : kids) {
      if (trak.typ != "trak") continue;
      std::optional<Mp4Box> at = trak;
      for (auto typ : {"mdia", "minf", "stbl", "stsd"}) {
        at = child_box(init, *at, typ);
        if (!at) return fail(no_description);
      }
      if (at->end - at->body < 8) return fail(no_description);
      // The entries follow 8 bytes of the stsd's own fields.
      auto entries = mp4_boxes(init, at->body + 8, at->end);
      if (!entries || entries->empty()) return fail(no_description);
      const Mp4Box& e = entries->front();
      auto row = std::find_if(std::begin(kSampleEntryBoxes), std::end(kSampleEntryBoxes),
                              [&](const EntryBoxes& r) { return r.entry == e.typ; });
      // An entry type the table doesn't list is accepted without looking inside.
      if (row == std::end(kSampleEntryBoxes)) continue;
      int64_t from = e.body + row->skip;
      // Sound entries of version 1 and 2 have a longer fixed part, so their inner boxes start at
      // 28 + 16 = 44 and 28 + 36 = 64. The version is in body bytes 8 and 9, hence the check for
      // at least 10 bytes.
      if (row->skip == kSoundSkip && e.end - e.body >= 10) {
        uint32_t version = static_cast<uint8_t>(init[static_cast<size_t>(e.body + 8)]) << 8 |
                           static_cast<uint8_t>(init[static_cast<size_t>(e.body + 9)]);
        if (version == 1) from += 16;
        if (version == 2) from += 36;
      }
      const Error missing = Error::invalid(
          fmt::format("the init segment's {} track has no {}", row->entry, row->box));
      // An entry too short for its fixed part would otherwise give a range that ends before it
      // starts.
      if (e.end < from) return fail(missing);
      auto inner = mp4_boxes(init, from, e.end);
      if (!inner || std::none_of(inner->begin(), inner->end(),
                                 [&](const Mp4Box& b) { return b.typ == row->box; }))
        return fail(missing);
    }
  }
  return ok();
}

// Pairs a track of the init with the reader's clock. Id 0, an id the init lacks, or a clock of
// zero is refused, so later rescaling can't divide by zero.
Result<PkgTrack> served_track(const Fmp4Init& init, uint32_t id, int64_t reader_scale) {
  auto it = init.tracks.find(id);
  // Every absolute time is rescaled, so any two clocks go together; a whole
  // factor is the exact case.
  if (id == 0 || it == init.tracks.end() || it->second.timescale == 0 || reader_scale <= 0)
    return fail(Error::invalid(
        fmt::format("track {} can't be served on the file's clock of {}", id, reader_scale)));
  int64_t scale = it->second.timescale;
  return PkgTrack{
      .id = id, .scale = scale, .reader_scale = reader_scale, .start = scale * kLeadSeconds};
}

// Decode times must rise strictly over the whole segment: prev carries on from one fragment to the
// next. A frame without a positive duration or with a negative offset is refused too.
Status check_video(const std::vector<PkgFragment>& fragments) {
  int64_t prev = std::numeric_limits<int64_t>::min();
  for (const auto& f : fragments) {
    for (const auto& s : f.video) {
      if (s.dts <= prev || s.dur <= 0 || s.cto < 0)
        return fail(Error::invalid(fmt::format("a frame at {} decodes out of order", s.dts)));
      prev = s.dts;
    }
  }
  return ok();
}

// Describes one track's frames of one fragment on the served clock, and the ranges of the source
// file that hold them. No frame bytes are read here.
OwnedPart packaged_part(const PkgTrack& track, const std::vector<PkgSample>& frames, bool video) {
  OwnedPart out;
  // The part points to this track by raw pointer. It lives on the heap so that its address stays
  // the same when the OwnedPart is moved.
  out.tr = std::make_unique<FragTrack>();
  FragTrack& tr = *out.tr;
  tr.id = track.id;
  tr.tfhd = tfhd_of(track.id);
  out.part.tr = out.tr.get();
  out.part.samples.reserve(frames.size());
  for (const auto& f : frames) {
    int64_t at = track.served(f.dts);
    int64_t dts = at + track.decode_later;
    // The offset against the delayed decode time. On a clock of 24000 with a delay of 2002, a
    // keyframe offset of 83 ms is 1992 ticks and c is -10; a millisecond is 24 ticks, so this
    // counts as rounding, becomes 0, and is lifted to 2002 below.
    int64_t c = track.served(f.dts + f.cto) - dts;
    // The one shift is the init's reorder delay on the served clock; a
    // coarser reader clock (Matroska's milliseconds) can round a keyframe's
    // own offset a few ticks short of it. A keyframe presenting before it
    // decodes is dropped by players that place fragments by decode time, so
    // it shows when it decodes: less than one reader tick later.
    if (video && f.sync && c < 0 && -c <= track.reader_tick()) c = 0;
    // Offsets lifted by the delay the served edit takes off again: none is
    // negative, which FFmpeg would answer by showing the picture later.
    if (video) c += track.decode_later;
    if (video && c != 0) tr.cto = true;
    if (video && c < 0) tr.signed_offsets = true;
    // The duration is the difference of two rounded times, so frames meet without gaps and
    // rounding errors don't add up. Frames of 23 ms on a clock of 44100 get 1014 and then 1015
    // ticks, ending at 2029.
    out.part.samples.push_back({.dts = dts,
                                .dur = static_cast<uint32_t>(track.served(f.dts + f.dur) - at),
                                .size = f.size,
                                .flags = f.sync ? kSyncFlags : kNonSyncFlags,
                                .cto = video ? static_cast<uint32_t>(clamp32(c)) : 0,
                                .at = f.off});
    // Frames that lie next to each other in the file are one range.
    auto& data = out.part.data;
    // Frames of 50 bytes at offsets 100 and 150 become one range of 100 bytes at 100.
    if (!data.empty() && data.back().off + data.back().n == f.off)
      data.back().n += f.size;
    else
      data.push_back(Span{.src = 0, .off = f.off, .n = f.size});
  }
  return out;
}

namespace {

// What a packaged play of a spec reads: its file version's key, how that
// version was when looked at, and the opener of its reader.
struct ReaderPlan {
  PackagedSourceKey key;
  PackagedSources::Open open;
  bool copies_sound = false;
};

// With a shelf, the reader of an MP4 is made from the tables the play's
// keyframe list was read from, when they are there.
Result<ReaderPlan> reader_plan(const Spec& spec, std::shared_ptr<Mp4TableShelf> shelf) {
  auto refuse = [](std::string_view why) { return fail(Error::invalid(std::string(why))); };
  if (!spec.vod || !spec.video.copy) return refuse("the video is converted");
  if (spec.video.strip_dv) return refuse("the video's Dolby Vision is stripped");
  if (spec.growing) return refuse("the file is still being written");
  if (!spec.shared_key.empty() || spec.shared_output) return refuse("the play shares its output");
  if (spec.download) return refuse("downloads go through ffmpeg's runs");
  struct stat st {};
  // The size and time taken here go into the reader's key, the shelf lookup and the later check in
  // open, so all three speak of the same version.
  if (::stat(spec.path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "stat " + spec.path));
  const std::string& vc = spec.video.codec;
  const std::string& ac = spec.audio.codec;
  bool copies_sound = spec.audio.copy;
  // The sound codec matters only when the sound is copied; converted sound may come from any
  // codec.
  if ((vc != "h264" && vc != "hevc") ||
      (copies_sound && ac != "aac" && ac != "ac3" && ac != "eac3"))
    return fail(Error::invalid(fmt::format("the packager doesn't copy {} with {}", vc, ac)));
  std::string_view ext = extension(spec.path);
  std::string low = lower(ext);
  bool mp4 = low == ".mp4" || low == ".m4v" || low == ".mov";
  if (!mp4 && low != ".mkv")
    return fail(Error::invalid(fmt::format("the packager doesn't read {} files", ext)));
  // Converted sound comes from sound runs of their own: the reader reads
  // none.
  auto stream = copies_sound ? static_cast<int>(spec.audio.index) : -1;
  std::string sound_codec = copies_sound ? ac : std::string{};
  Mp4FileVersion version{.path = spec.path, .size = st.st_size, .mtime_ns = mtime_ns(st)};
  if (!mp4) shelf = nullptr;
  // Captures by value because the packager keeps this opener and may call it long after the spec
  // has gone. Without tables on the shelf it reads them from the file.
  PackagedSources::Open open = [version, shelf = std::move(shelf), mp4, stream, vc,
                                sound_codec]() -> Result<std::unique_ptr<PkgReader>> {
    if (shelf) {
      if (auto tables = shelf->take(version))
        return Mp4Reader::from_tables(std::move(*tables), stream, vc, sound_codec);
    }
    if (mp4) return Mp4Reader::open(version.path, stream, vc, sound_codec);
    return MkvReader::open(version.path, stream, vc, sound_codec);
  };
  return ReaderPlan{.key = {.path = spec.path,
                            .size = st.st_size,
                            .mtime_ns = mtime_ns(st),
                            .stream = stream,
                            .video_codec = vc,
                            .sound_codec = sound_codec},
                    .open = std::move(open),
                    .copies_sound = copies_sound};
}

}  // namespace

// Without a list of sources the packager simply has a reader of its own. The opener is kept in
// both cases, for use_init to open a private reader when the shared one is claimed with another
// delay.
Result<std::unique_ptr<Packager>> Packager::create(const std::vector<int64_t>& bounds,
                                                   const Spec& spec, PackagedSources* sources) {
  ReaderPlan plan = TRY(reader_plan(spec, sources ? sources->shelf() : nullptr));
  std::shared_ptr<PackagedSource> source;
  std::shared_ptr<PkgReader> r;
  if (sources) {
    source = TRY(sources->find(plan.key, plan.open));
    r = source->reader();
  } else {
    r = TRY(plan.open());
  }
  std::vector<int> bound = TRY(match_bounds(r->keyframes(), bounds));
  return std::unique_ptr<Packager>(
      new Packager(spec.path, plan.key.size, plan.key.mtime_ns, std::move(r), std::move(source),
                   std::move(plan.open), std::move(bound), !plan.copies_sound));
}

// Does the slow opening before a play needs it. Refusals and errors give a null pointer. While the
// caller keeps the result, drop_idle sees the entry as held.
std::shared_ptr<PackagedSource> Packager::open_ahead(const Spec& spec, PackagedSources& sources) {
  auto plan = reader_plan(spec, sources.shelf());
  if (!plan) return nullptr;
  auto found = sources.find(plan->key, plan->open);
  return found ? std::move(*found) : nullptr;
}

Result<Fmp4Init> Packager::write_init(const Context& ctx, const std::string& ffmpeg,
                                      const hwdevice::Capabilities& caps, const std::string& dir,
                                      const Spec& spec, Duration limit) {
  // Copied tracks the server can describe need no run: the first segment
  // then waits on no FFmpeg start-up. Anything else, and any refusal,
  // goes to the run.
  if (!converts_sound_ && !spec.video.keep_dv) {
    if (auto own = r_->copied_init(); own && init_whole(*own)) {
      Fmp4Init init = TRY(parse_init(*own));
      TRY(use_init(init));
      return init;
    }
  }
  // Removes the run's files on every way out, the early returns inside TRY included.
  struct Clean {
    const std::string& dir;
    ~Clean() { remove_init_files(dir); }
  } clean{dir};
  std::string bytes = TRY(init_run(ctx, ffmpeg, caps, dir, spec, 0, limit));
  if (!init_whole(bytes)) {
    // The first run's files go before the second run, so a leftover init can't be read as the new
    // one.
    remove_init_files(dir);
    bytes = TRY(init_run(ctx, ffmpeg, caps, dir, spec, kLongInitSeconds, limit));
    TRY(init_whole(bytes));
  }
  Fmp4Init init = TRY(parse_init(bytes));
  TRY(use_init(init));
  return init;
}

// Sets the served clocks of both tracks and the decode delay from the init's edit. The video track
// is checked first, which is what makes the lookup of its entry after it certain to succeed.
Status Packager::use_init(const Fmp4Init& init) {
  auto [vs, as] = r_->scales();
  video_ = TRY(served_track(init, init.video, vs));
  const Fmp4Track& edit = init.tracks.at(init.video);
  // The claim comes before use_delay, so a shared reader is only ever given the one delay. When it
  // is refused this play opens its own reader and lets go of the shared source, and the other
  // plays' times stay as they are.
  if (source_ && !source_->claim_delay(edit.media_time, edit.timescale)) {
    r_ = TRY(reopen_());
    source_ = nullptr;
  }
  r_->use_delay(edit.media_time, edit.timescale);
  // The runs take their first frame's composition offset off every frame's,
  // and the init's edit list starts the video there: the same shift for
  // every segment keeps decode times continuous across them. Where a file's
  // reorder delay changes along it, a keyframe at another delay decodes a
  // little before or after it shows, as it does in a run.
  video_.decode_later = std::max<int64_t>(edit.media_time, 0);
  if (!converts_sound_) {
    audio_ = TRY(served_track(init, init.audio, as));
    return ok();
  }
  // The converted sound's samples come already on the init's clock.
  auto it = init.tracks.find(init.audio);
  if (init.audio == 0 || it == init.tracks.end() || it->second.timescale == 0)
    return fail(Error::invalid("the init segment has no converted sound track"));
  // Both clocks are the init's here, so served() adds only the lead to these samples.
  audio_ = TRY(served_track(init, init.audio, it->second.timescale));
  sound_track_.id = init.audio;
  sound_track_.tfhd = tfhd_of(init.audio);
  return ok();
}

// Builds one segment: reads its fragments, checks them, gets the converted sound where there is
// any, and writes a fragment header for each. Reader and frame order failures are reported as the
// packager's can't-serve error; an error from the sound callback is passed on as it is.
Result<SegLayout> Packager::segment(int64_t i, const Fmp4Init& init, const SoundFor& sound) const {
  // bound_ has one entry more than there are segments, so the last valid i is its size minus 2.
  if (i < 0 || i + 1 >= static_cast<int64_t>(bound_.size()))
    return fail(Error(ErrorKind::NotFound, fmt::format("no segment {} in the title", i)));
  auto at = static_cast<size_t>(i);
  auto got = r_->fragments(bound_[at], bound_[at + 1]);
  if (!got) return fail(cant_serve(fmt::format("segment {}: {}", i, got.error().message())));
  std::vector<PkgFragment> frags = std::move(*got);
  // This comes before the sound is asked for, because converted parts are matched to the remaining
  // fragments by index.
  std::erase_if(frags, [](const PkgFragment& f) { return f.video.empty(); });
  if (Status st = check_video(frags); !st)
    return fail(cant_serve(fmt::format("segment {}: {}", i, st.error().message())));
  std::vector<FragPart> converted;
  if (converts_sound_ && sound) {
    converted = TRY(sound(frags));
    if (converted.size() != frags.size())
      return fail(Error::invalid(fmt::format("segment {}: {} sound parts for {} fragments", i,
                                             converted.size(), frags.size())));
  }
  SegLayout out;
  for (size_t j = 0; j < frags.size(); ++j) {
    const PkgFragment& f = frags[j];
    // Both v and a have to live until write_fragment returns, since the parts point into the
    // tracks they own. That is why a is declared outside the branch that fills it.
    OwnedPart v = packaged_part(video_, f.video, true);
    std::vector<FragPart> parts;
    parts.push_back(std::move(v.part));  // v.tr stays, the part points to it
    OwnedPart a;
    if (!f.audio.empty()) {
      a = packaged_part(audio_, f.audio, false);
      parts.push_back(std::move(a.part));
    } else if (!converted.empty() && !converted[j].samples.empty()) {
      parts.push_back(std::move(converted[j]));
    }
    std::string mfhd;
    // A 16-byte box again: size, type, a zero field and the fragment's sequence number.
    put_be32(mfhd, 16);
    mfhd += "mfhd";
    put_be32(mfhd, 0);
    put_be32(mfhd, f.seq);
    SegLayout one = write_fragment(mfhd, parts);
    for (auto& b : one.boxes) out.boxes.push_back(std::move(b));
  }
  return fit(std::move(out), kFragmentLimit, kMaxPiece, init);
}

// Looks at the opened descriptor, not at the path again, so the check holds for the very file that
// is handed out even if the path is replaced meanwhile. The layouts' offsets are valid for that
// one version only.
Result<io::Fd> Packager::open() const {
  auto f = TRY(growing::open_shared(path_));
  struct stat st {};
  if (::fstat(f.descriptor(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path_));
  if (st.st_size != size_ || mtime_ns(st) != mtime_ns_)
    return fail(cant_serve(fmt::format("{} changed since the play started", path::base(path_))));
  return std::move(f).release();
}

}  // namespace vc::playback
