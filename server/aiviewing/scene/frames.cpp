/*
 * Takes single JPEG frames out of media files with ffmpeg and keeps them in the shared
 * ViewingState. answer_frame checks a request and hands it to scene_frame, which looks in the
 * cache, joins callers wanting the same frame into one flight and runs ffmpeg inside a GrabSlot.
 * The slot count is guarded by frame_mu, and frame_cv wakes those waiting for a slot.
 */
#include <fmt/format.h>

#include <algorithm>

#include "access/file_checks.h"
#include "aiviewing/scene/scene.h"
#include "base/text.h"
#include "ffexec/ffexec.h"

namespace vc::aiviewing {
namespace {

constexpr int kFrameGrabs = 2;
constexpr auto kFrameDeadline = std::chrono::seconds(30);

const std::string kToneMapX =
    "tonemapx=tonemap=bt2390:desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=yuv420p";

// One of the server's frame grabs, held while ffmpeg runs.
class GrabSlot {
 public:
  static Result<GrabSlot> take(const Context& ctx, ViewingState& v) {
    // Without this wake-up a waiter whose context ends would sleep until some slot came free.
    // Taking the mutex first keeps the notice from falling between the waiter's check and its
    // sleep.
    auto wake = ctx.on_done([&v] {
      std::lock_guard lock(v.frame_mu);
      v.frame_cv.notify_all();
    });
    std::unique_lock lock(v.frame_mu);
    v.frame_cv.wait(lock, [&] { return v.frame_grabs < kFrameGrabs || ctx.done(); });
    // A free slot wins even when the context has ended too; the error is for a wake-up with none
    // free.
    if (v.frame_grabs >= kFrameGrabs) return fail(ctx.err().value_or(Error(kCanceled)));
    ++v.frame_grabs;
    return GrabSlot(v);
  }
  // The source is left null, so its destructor gives nothing back and the slot is returned once.
  GrabSlot(GrabSlot&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  GrabSlot(const GrabSlot&) = delete;
  GrabSlot& operator=(const GrabSlot&) = delete;
  GrabSlot& operator=(GrabSlot&&) = delete;
  ~GrabSlot() {
    if (!v_) return;
    {
      std::lock_guard lock(v_->frame_mu);
      --v_->frame_grabs;
    }
    v_->frame_cv.notify_all();
  }

 private:
  explicit GrabSlot(ViewingState& v) : v_(&v) {}
  ViewingState* v_;
};

}  // namespace

std::vector<std::string> scene_frame_args(int64_t ms, const db::MediaFile& row,
                                          const hwdevice::Capabilities& caps) {
  const bool dolby = row.hdr == "dolbyvision";
  const bool dovi_mapped = dolby && caps.dovi_tone_map;
  std::vector<std::string> filters;
  if (dovi_mapped) filters.push_back(kToneMapX);
  // Width counts square pixels, is at most 1280 and both sides are even: 1920x1080 becomes
  // 1280x720, and 720x576 with a 64:45 pixel shape becomes 1024x576. Scaling before the zscale
  // chain spares the float steps the full-size picture.
  filters.push_back(fmt::format("scale=w='min({},trunc(iw*sar/2)*2)':h='trunc(ow/dar/2)*2'", 1280));
  filters.push_back("setsar=1");
  // An HDR file with neither tone mapper available still yields a frame, with its colours
  // unmapped.
  if (!row.hdr.empty() && !dovi_mapped && caps.zscale) {
    const int64_t profile = row.dv_profile.value_or(0);
    if (dolby && (profile == 5 || profile == 0))
      filters.push_back("setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc");
    for (const char* f :
         {"zscale=t=linear:npl=100", "format=gbrpf32le", "zscale=p=bt709",
          "tonemap=tonemap=hable:desat=0", "zscale=t=bt709:m=bt709:r=tv", "format=yuv420p"})
      filters.emplace_back(f);
  }
  // With -ss ahead of -i ffmpeg seeks in the input instead of decoding everything up to the
  // moment.
  return ffexec::ffmpeg_args({"-threads",
                              "2",
                              "-ss",
                              ffexec::seconds(ms),
                              "-i",
                              row.path,
                              "-map",
                              "0:v:0",
                              "-an",
                              "-sn",
                              "-dn",
                              "-frames:v",
                              "1",
                              "-vf",
                              join(filters, ","),
                              "-q:v",
                              "3",
                              "-f",
                              "image2",
                              "-c:v",
                              "mjpeg",
                              "pipe:1"});
}

std::string first_tail_line(std::string_view text) {
  text = trim(text);
  const size_t nl = text.find_first_of("\r\n");
  // Without a line break nl is npos and substr keeps the whole text.
  return std::string(trim(text.substr(0, nl)));
}

Result<std::string> scene_frame(const Context& ctx, const SceneDeps& d, int64_t ms,
                                const db::MediaFile& row) {
  ViewingState& v = *d.viewing;
  const FrameKey key{.file = row.id, .ms = ms};
  if (auto kept = v.frames.get(key)) return std::move(*kept);
  // The caller waits at most 30 s for its frame, however long others'
  // grabs hold the slots; the grab itself runs under the same bound.
  CancelSource limited(ctx, kFrameDeadline);
  const std::string flight = memo::flight_key(v.frames, fmt::format("{}/{}", row.id, ms));
  // The lambda holds copies of what it needs, since the load may still run after this caller has
  // given up and its references are gone.
  return memo::Do<std::string>(
      v.frame_flights, limited.context(), flight,
      [viewing = d.viewing, caps_of = d.capabilities, key,
       row](const Context& load) -> Result<std::string> {
        // Another flight may have stored the frame between the first look and the start of this
        // one.
        if (auto kept = viewing->frames.get(key)) return std::move(*kept);
        // The grab outlives any one caller, but not the server: a stop ends
        // a grab waiting for a slot or running, so it never holds the stop.
        CancelSource grab(load);
        // Declared after grab, so the callback is dropped before the source it cancels.
        auto stopping = viewing->context().on_done([&grab] { grab.cancel(); });
        const Context& c = grab.context();
        GrabSlot slot = TRY(GrabSlot::take(c, *viewing));
        const hwdevice::Capabilities caps = caps_of ? caps_of(c) : hwdevice::Capabilities{};
        const std::string bin = viewing->ffmpeg().empty() ? "ffmpeg" : viewing->ffmpeg();
        auto cmd = ffexec::command(c, bin, scene_frame_args(key.ms, row, caps));
        ffexec::Captured run = cmd->output();
        if (!run.status) {
          Error err = std::move(run.status).error();
          std::string message = fmt::format("{}: {}", err.message(),
                                            first_tail_line(cmd->tail().last(ffexec::Tail::kSize)));
          return fail(std::move(err).with_message(std::move(message)));
        }
        // ffmpeg can end well and write nothing, for instance when the position lies past the last
        // picture.
        if (run.out.empty()) return fail(Error::not_found("no frame at that position"));
        viewing->frames.set(key, run.out);
        return std::move(run.out);
      });
}

Result<std::string> answer_frame(const Context& ctx, const SceneDeps& d,
                                 const access::Viewer& viewer, int64_t file_id, int64_t ms) {
  // Whole seconds keep the number of different frames per file small, and scene_moment yields
  // nothing else.
  if (ms < 0 || ms % 1000 != 0 || !d.queries) return fail(kFileNotFound);
  auto row = d.queries->get<db::MediaFileQueries>().get_media_file(ctx, file_id);
  // A missing file and one hidden from the viewer get the same error, so the reply does not tell
  // them apart.
  if (!row || !access::file_seen_by(ctx, *d.queries, viewer, *row)) return fail(kFileNotFound);
  // An unknown or very short duration counts as one second, which leaves 0 as the one position
  // accepted.
  if (ms >= std::max<int64_t>(row->duration_ms.value_or(0), 1000)) return fail(kFileNotFound);
  auto jpeg = scene_frame(ctx, d, ms, *row);
  if (!jpeg)
    d.log.warn("could not take a frame for an answer",
               {{"file_id", row->id}, {"ms", ms}, {"err", jpeg.error()}});
  return jpeg;
}

}  // namespace vc::aiviewing
