/*
 * Makes segments of the joined sessions within a time budget and hands warm-up work from warm_next
 * to warm_loop through a short queue. The loop takes one index at a time and makes it through
 * segment, so a warm-up is held to the same budget as any other call. mu_ is not held while a
 * segment is made, so an offer never waits for one to finish.
 */
#include "playback/vod/vod_family.h"

#include "playback/sessions/ladder.h"
#include "playback/sessions/session.h"
#include "playback/vod/vod.h"

namespace vc::playback {
namespace {

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<Session>>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m->id);
  return out;
}

std::vector<std::weak_ptr<Session>> weak_of(const std::vector<std::shared_ptr<Session>>& members) {
  return {members.begin(), members.end()};
}

int64_t segments_of_higher(const std::vector<std::shared_ptr<Session>>& members) {
  if (members.size() < 2 || members[1]->vod() == nullptr) return 0;
  return members[1]->vod()->segments();
}

}  // namespace

VodFamily::VodFamily(const std::vector<std::shared_ptr<Session>>& members, std::string master,
                     Duration segment_budget, log::Logger log)
    : ids_(ids_of(members)),
      members_(weak_of(members)),
      master_(std::move(master)),
      budget_(segment_budget),
      log_(std::move(log)),
      higher_segments_(segments_of_higher(members)) {}

std::vector<std::shared_ptr<Session>> VodFamily::members() const {
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& w : members_)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

Result<std::string> VodFamily::segment(const Context& ctx, VodState& vod, int64_t i) {
  CancelSource bounded(ctx, budget_);
  auto made = vod.whole_segment(bounded.context(), i);
  // Only the budget running out is renamed: if ctx itself has ended, its own error goes back
  // unchanged.
  if (!made && !ctx.done() && made.error().is(kDeadlineExceeded)) return fail(kErrLadderBudget);
  return made;
}

void VodFamily::warm_next(const Session& serving, int64_t i) {
  if (ids_.size() < 2) return;
  auto next = ladder_warm_offer(serving.id == ids_.front(), i, higher_segments_);
  if (!next) return;
  {
    std::lock_guard l(mu_);
    // Never waits: a busy queue drops the offer.
    if (warm_.size() >= kLadderWarmQueue) return;
    warm_.push_back(*next);
  }
  cv_.notify_one();
}

void VodFamily::warm_loop(const std::shared_ptr<Session>& higher) {
  // Declared before wake, so it is destroyed after it and warm_done_ closes last, on the early
  // return too.
  struct Close {
    const DoneSignal& d;
    ~Close() { d.close(); }
  } close{warm_done_};
  VodState* vod = higher->vod();
  if (vod == nullptr) return;
  const Context& viewer = vod->viewer();
  // Taking mu_ keeps the signal from falling between the loop's check of viewer.done() and its
  // sleep, where it would be lost.
  auto wake = viewer.on_done([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  for (;;) {
    int64_t i = 0;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !warm_.empty() || viewer.done(); });
      // Checked before the queue is read, so offers still waiting are dropped once the viewer has
      // gone.
      if (viewer.done()) return;
      i = warm_.front();
      warm_.pop_front();
    }
    // Making the segment is what warms the member's runs and the cache;
    // the bytes themselves are not needed.
    auto made = segment(viewer, *vod, i);
    // A failed segment does not end the loop; the next offer is still tried.
    if (!made && !viewer.done())
      log_.warn("VOD ladder warm segment unavailable",
                {{"session", higher->id}, {"segment", i}, {"err", made.error()}});
  }
}

}  // namespace vc::playback
