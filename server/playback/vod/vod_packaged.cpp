// The VOD state's side of the in-process packager: making it with the
// state, its init (one flight, on the session's scope), packaged bodies and
// the drop that hands the play to FFmpeg runs.
#include "memo/memo.h"
#include "playback/packaging/packager.h"
#include "playback/sessions/manager.h"
#include "playback/vod/vod.h"

namespace vc::playback {

void VodState::try_packager() {
  if (!spec_.video.copy) return;
  auto made = Packager::create(bounds_, spec_, &m_.packaged_sources_);
  if (!made) {
    log_.info("ffmpeg copies the play", {{"session", s_.id}, {"reason", made.error()}});
    return;
  }
  std::lock_guard l(mu_);
  pkg_ = std::move(*made);
}

bool VodState::packaged() const {
  return packaging() != nullptr;
}

std::shared_ptr<Packager> VodState::packaging() const {
  std::lock_guard l(mu_);
  return pkg_;
}

Result<VodState::PackagedInit> VodState::packaged_init(const Context& ctx) {
  std::shared_ptr<Packager> pkg;
  {
    std::lock_guard l(mu_);
    pkg = pkg_;
    // Made already: every segment asks, and a flight costs a thread.
    if (pkg && init_) return PackagedInit{*init_, true};
  }
  if (!pkg) return PackagedInit{};
  auto self = keep();
  auto made = memo::Do<std::string>(
      flight_, ctx, "init", [self, pkg](const Context&) -> Result<std::string> {
        {
          std::lock_guard l(self->mu_);
          if (self->init_) return *self->init_;
        }
        // The session's scope, never the request's: the init is the play's.
        auto init = [&]() -> Result<Fmp4Init> {
          hwdevice::Capabilities caps = self->m_.current_caps();
          // An earlier play of the file version made this init already.
          const auto& source = pkg->source();
          std::string command =
              source ? init_command(self->m_.ffmpeg_, caps, self->spec_) : std::string{};
          if (source)
            if (auto kept = source->init(command)) {
              TRY(pkg->use_init(*kept));
              return std::move(*kept);
            }
          Fmp4Init made =
              TRY(pkg->write_init(self->ctx_, self->m_.ffmpeg_, caps, self->s_.dir, self->spec_));
          if (source) source->keep_init(command, made);
          return made;
        }();
        std::lock_guard l(self->mu_);
        if (!init) {
          if (self->pkg_ == pkg) self->pkg_ = nullptr;
          self->log_.warn("ffmpeg copies the play",
                          {{"session", self->s_.id}, {"reason", init.error()}});
          return fail(std::move(init).error());
        }
        self->init_ = init->served;
        self->video_ = init->video;
        self->audio_ = init->audio;
        self->pkg_init_ = *init;
        return init->served;
      });
  if (made) return PackagedInit{std::move(*made), true};
  if (ctx_.done()) return fail(kErrSessionStopped);
  if (ctx.done()) return fail(*ctx.err());
  return PackagedInit{};
}

Result<Body> VodState::packaged_body(const Context& ctx, int64_t i, uint32_t track_id) {
  if (i < 0 || i >= segments()) return fail(kVodNotFound);
  requested(i);
  std::shared_ptr<Packager> pkg;
  std::optional<Fmp4Init> init;
  {
    std::lock_guard l(mu_);
    pkg = pkg_;
    init = pkg_init_;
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
      SoundCut cut = TRY(sound_parts(ctx, i, *pkg, frags));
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

void VodState::drop_packager(const Error& reason) {
  std::lock_guard l(mu_);
  if (!pkg_) return;
  pkg_ = nullptr;
  // The runs make the sound with the picture from here.
  SoundStop sound;
  stop_sound_locked(sound);
  if (!sound.waits.empty())
    delete_later(std::move(sound.waits), std::move(sound.files), std::move(sound.unlisted));
  log_.warn("ffmpeg copies the play from here", {{"session", s_.id}, {"reason", reason}});
}

Result<Body> VodState::body(const Context& ctx, int64_t i, uint32_t track_id) {
  PackagedInit p = TRY(packaged_init(ctx));
  if (p.packaged) {
    auto b = packaged_body(ctx, i, track_id);
    if (b || !b.error().is(kErrPackagerCantServe)) return b;
    drop_packager(b.error());
  }
  return segment_body(ctx, i, track_id);
}

}  // namespace vc::playback
