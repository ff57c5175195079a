// The in-process packager as the VOD state's source: its init (one flight,
// on the session's scope), packaged bodies and the drop that hands the play
// to FFmpeg runs.
#include "playback/vod/packager_source.h"

#include "playback/packaging/packager.h"
#include "playback/sessions/manager.h"
#include "playback/vod/run_source.h"
#include "playback/vod/sound_runs.h"
#include "playback/vod/vod.h"

namespace vc::playback {

PackagerSource::PackagerSource(VodState& state, RunSource& runs, std::unique_ptr<SoundRuns> sound,
                               std::shared_ptr<Packager> pkg, std::string ffmpeg)
    : state_(state),
      runs_(runs),
      sound_(std::move(sound)),
      ffmpeg_(std::move(ffmpeg)),
      pkg_(std::move(pkg)) {}

PackagerSource::~PackagerSource() = default;

bool PackagerSource::serving() const {
  std::lock_guard l(mu_);
  return pkg_ != nullptr;
}

std::optional<SourceInit> PackagerSource::made_init() const {
  {
    std::lock_guard l(mu_);
    if (init_) return SourceInit{init_->served, init_->video, init_->audio};
  }
  return runs_.made_init();
}

Result<PackagerSource::Ready> PackagerSource::ready(const Context& ctx) {
  std::shared_ptr<Packager> pkg;
  {
    std::lock_guard l(mu_);
    pkg = pkg_;
    // Made already: every segment asks, and a flight costs a thread.
    if (pkg && init_) return Ready{init_->served, true};
  }
  if (!pkg) return Ready{};
  auto self = state_.keep();
  auto made = memo::Do<std::string>(
      flight_, ctx, "init", [self, this, pkg](const Context&) -> Result<std::string> {
        {
          std::lock_guard l(mu_);
          if (init_) return init_->served;
        }
        // The session's scope, never the request's: the init is the play's.
        auto init = [&]() -> Result<Fmp4Init> {
          hwdevice::Capabilities caps = self->m_.current_caps();
          // An earlier play of the file version made this init already.
          const auto& source = pkg->source();
          std::string command = source ? init_command(ffmpeg_, caps, self->spec_) : std::string{};
          if (source)
            if (auto kept = source->init(command)) {
              TRY(pkg->use_init(*kept));
              return std::move(*kept);
            }
          Fmp4Init made =
              TRY(pkg->write_init(self->ctx_, ffmpeg_, caps, self->s_.dir, self->spec_));
          if (source) source->keep_init(command, made);
          return made;
        }();
        std::lock_guard l(mu_);
        if (!init) {
          if (pkg_ == pkg) pkg_ = nullptr;
          self->log_.warn("ffmpeg copies the play",
                          {{"session", self->s_.id}, {"reason", init.error()}});
          return fail(std::move(init).error());
        }
        init_ = *init;
        return init->served;
      });
  if (made) return Ready{std::move(*made), true};
  if (state_.ctx_.done()) return fail(kErrSessionStopped);
  if (ctx.done()) return fail(*ctx.err());
  return Ready{};
}

Result<std::string> PackagerSource::init(const Context& ctx) {
  if (Ready p = TRY(ready(ctx)); p.packaged) return std::move(p.init);
  return runs_.init(ctx);
}

Result<std::string> PackagerSource::whole(const Context& ctx, int64_t i) {
  return runs_.whole(ctx, i);
}

Result<Body> PackagerSource::body(const Context& ctx, int64_t i, Tracks tracks) {
  Ready p = TRY(ready(ctx));
  const uint32_t id = TRY(track_in(made_init(), tracks));
  if (p.packaged) {
    auto b = packaged_body(ctx, i, id);
    if (b || !b.error().is(kErrPackagerCantServe)) return b;
    drop(b.error());
  }
  return runs_.body_of(ctx, i, id);
}

Result<Body> PackagerSource::packaged_body(const Context& ctx, int64_t i, uint32_t track_id) {
  runs_.requested(i);
  sound_->requested(i);
  std::shared_ptr<Packager> pkg;
  std::optional<Fmp4Init> init;
  {
    std::lock_guard l(mu_);
    pkg = pkg_;
    init = init_;
  }
  // Another request dropped it after this one's init.
  if (!pkg || !init)
    return fail(Error(kErrPackagerCantServe)
                    .with_message(std::string(kErrPackagerCantServe.message) + ": dropped"));
  if (ctx.done()) return fail(*ctx.err());
  // Converted sound comes from the sound runs, unless only the picture is
  // asked for.
  std::vector<io::Fd> sound_files;
  Packager::SoundFor sound;
  if (pkg->converts_sound() && (track_id == 0 || track_id != init->video))
    sound = [&](const std::vector<PkgFragment>& frags) -> Result<std::vector<FragPart>> {
      SoundRuns::SoundCut cut = TRY(sound_->parts(ctx, i, *pkg, frags));
      sound_files = std::move(cut.files);
      return std::move(cut.parts);
    };
  SegLayout l = TRY(pkg->segment(i, *init, sound));
  if (track_id != 0) l = TRY(playback::track(l, track_id));
  io::Fd src = TRY(pkg->open());
  std::vector<io::Fd> files;
  files.push_back(std::move(src));
  for (auto& f : sound_files) files.push_back(std::move(f));
  return Body(std::move(l), std::move(files), {});
}

void PackagerSource::drop(const Error& reason) {
  std::optional<Fmp4Init> init;
  {
    std::lock_guard l(mu_);
    if (!pkg_) return;
    pkg_ = nullptr;
    init = init_;
  }
  // The runs go on with the init the player has, and make the sound with
  // the picture from here.
  if (init) runs_.adopt(SourceInit{init->served, init->video, init->audio});
  sound_->stop();
  state_.log_.warn("ffmpeg copies the play from here",
                   {{"session", state_.s_.id}, {"reason", reason}});
}

}  // namespace vc::playback
