// Starting an adaptive VOD ladder: both rungs as ordinary VOD sessions with
// shared output and a reserved conversion each, each proven fast enough by
// its start-up's production facts, the codec texts read back from the
// encoded inits, and the two joined in one family only while both are
// still registered. Every failure stops what it started.
#include <sys/stat.h>

#include <fmt/format.h>

#include "playback/container/fmp4.h"
#include "playback/container/rendition_checks.h"
#include "playback/sessions/manager.h"
#include "playback/vod/vod_family.h"

namespace vc::playback {
namespace {

struct SourceFacts {
  int64_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const SourceFacts&) const = default;
};

Result<SourceFacts> source_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  return SourceFacts{.size = static_cast<int64_t>(st.st_size),
                     .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                    static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

Error ladder_error(std::string_view text) {
  return Error(ErrorKind::Unavailable, std::string(text));
}

// The members' codec texts, read from what their encoders actually wrote:
// the common sound from the first member's sound init, each picture from
// the member's video init.
Result<std::vector<LadderMember>> ladder_members(const Context& ctx,
                                                 const std::vector<std::shared_ptr<Session>>& ss) {
  Session& first = *ss.front();
  auto audio = TRY(first.vod_file(ctx, "audio-init.mp4"));
  Result<Fmp4Init> sound = parse_init(audio.first);
  if (!sound || sound->audio == 0 || sound->video != 0)
    return fail(ladder_error("VOD ladder common AAC audio init is unavailable"));
  const int64_t channels = TRY(encoded_audio_channels(audio.first));
  const int64_t declared = first.vod()->options().audio_channels;
  if (declared > 0 && channels != declared)
    return fail(ladder_error("VOD ladder encoded audio channels do not match its contract"));
  std::vector<LadderMember> out;
  for (const auto& s : ss) {
    auto video = TRY(s->vod_file(ctx, "init.mp4"));
    Result<Fmp4Init> picture = parse_init(video.first);
    if (!picture || picture->video == 0 || picture->audio != 0)
      return fail(ladder_error("VOD ladder video init is unavailable"));
    const VideoPlan& plan = s->vod()->spec().video;
    std::string codec = TRY(encoded_video_codec(video.first, plan.width, plan.height));
    out.push_back({.id = s->id,
                   .codecs = codec + ",mp4a.40.2",
                   .width = plan.width,
                   .height = plan.height,
                   .vod = s->vod()->spec().vod});
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Session>> Manager::start_vod_ladder(const Context& ctx, Spec low, Spec top) {
  const int64_t file = low.file_id;
  const std::string play = low.play_id;
  auto started = start_ladder(ctx, std::move(low), std::move(top));
  if (!started)
    log_.debug("VOD ladder refused", {{"file", file}, {"play", play}, {"err", started.error()}});
  return started;
}

Result<std::shared_ptr<Session>> Manager::start_ladder_member(const Context& ctx,
                                                              const Spec& spec) {
  CancelSource bounded(ctx, options_.ladder_start_budget);
  auto started = start(bounded.context(), spec);
  if (!started) {
    if (!ctx.done() && started.error().is(kDeadlineExceeded))
      return fail(Error(kErrLadderBudget)
                      .with_message(fmt::format("{}: startup exceeded {}", kErrLadderBudget.message,
                                                format_duration(options_.ladder_start_budget))));
    return started;
  }
  SessionPtr s = std::move(*started);
  const VodState::StartupFacts facts = s->vod()->startup_facts();
  if (ladder_preparation_ready(facts.production, facts.media, facts.produced_at, clock_.now(),
                               limit()))
    return s;
  stop(s->id);
  const auto taken = std::chrono::round<std::chrono::milliseconds>(facts.production);
  return fail(Error(kErrLadderBudget)
                  .with_message(fmt::format(
                      "{}: {} media took {} with {} configured slots, or evidence expired",
                      kErrLadderBudget.message, format_duration(facts.media),
                      format_duration(taken), limit())));
}

Result<std::shared_ptr<Session>> Manager::start_ladder(const Context& ctx, Spec low, Spec top) {
  if (!low.caps) low.caps = std::make_shared<const hwdevice::Capabilities>(current_caps());
  if (!top.caps) top.caps = low.caps;
  TRY(check_vod_ladder(low, top, *low.caps));
  if (!ladder_fits()) return fail(kErrTooManySessions);
  const SourceFacts before = TRY(source_facts(low.path));
  for (Spec* s : {&low, &top}) {
    // The second start must not stop the first, which has the same play.
    s->preserve_previous = true;
    s->shared_output = true;
    s->reserve_slot = true;
  }
  SessionPtr a = TRY(start_ladder_member(ctx, low));
  auto b_started = start_ladder_member(ctx, top);
  if (!b_started) {
    stop(a->id);
    return fail(std::move(b_started).error());
  }
  SessionPtr b = std::move(*b_started);
  auto stop_both = [&] {
    std::lock_guard lock(mu_);
    stop_one_locked(a->id);
    stop_one_locked(b->id);
  };
  auto after = source_facts(low.path);
  if (!after || !(*after == before)) {
    stop_both();
    return fail(ladder_error("VOD source changed while the ladder prepared"));
  }
  if (ctx.done()) {
    stop_both();
    return fail(*ctx.err());
  }
  std::vector<SessionPtr> members{a, b};
  auto named = ladder_members(ctx, members);
  if (!named) {
    stop_both();
    return fail(std::move(named).error());
  }
  auto family = std::make_shared<VodFamily>(members, vod_ladder_master(*named),
                                            options_.ladder_segment_budget, log_);
  {
    std::unique_lock lock(mu_);
    // A stop that raced with the start either came first (and the ladder
    // fails here) or finds the family in place and stops both.
    for (const SessionPtr& m : members) {
      auto it = sessions_.find(m->id);
      if (it == sessions_.end() || it->second != m) {
        stop_one_locked(a->id);
        stop_one_locked(b->id);
        return fail(kErrSessionStopped);
      }
    }
    a->ladder_.store(family);
    b->ladder_.store(family);
  }
  spawn([family, b] { family->warm_loop(b); });
  return a;
}

}  // namespace vc::playback
