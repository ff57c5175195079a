// The two sessions of an adaptive VOD ladder once they are joined: the
// master written once from their encoded inits, their segments made within
// a budget, and the warm-up that has the higher rung prepare the segment
// after the one the lower rung just served, so a switch up finds it ready.
//
// The family holds its members weakly (each member holds the family), and
// the warm-up task holds the higher rung while it runs; it ends when that
// member's viewer goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"

namespace vc::playback {

class Session;
class VodState;

class VodFamily {
 public:
  // Members in rung order, lower first; `segment_budget` is fixed for the
  // family's life.
  VodFamily(const std::vector<std::shared_ptr<Session>>& members, std::string master,
            Duration segment_budget, log::Logger log);
  VodFamily(const VodFamily&) = delete;
  VodFamily& operator=(const VodFamily&) = delete;

  const std::string& master() const { return master_; }
  const std::vector<std::string>& member_ids() const { return ids_; }
  // The members still alive, in rung order.
  std::vector<std::shared_ptr<Session>> members() const;

  // Segment i of a member (every track) within the segment budget; a miss
  // is kErrLadderBudget while the caller is still there.
  Result<std::string> segment(const Context& ctx, VodState& vod, int64_t i);
  // After `serving` served segment i: when it is the lower rung, offers
  // i + 1 to the higher rung without waiting (a full queue drops it).
  void warm_next(const Session& serving, int64_t i);
  // The warm-up task: makes each offered segment on the higher rung, in
  // offer order, until that member's viewer goes.
  void warm_loop(const std::shared_ptr<Session>& higher);
  // Closed when the warm-up task ends.
  const DoneSignal& warm_done() const { return warm_done_; }

 private:
  const std::vector<std::string> ids_;
  const std::vector<std::weak_ptr<Session>> members_;
  const std::string master_;
  const Duration budget_;
  const log::Logger log_;
  // The higher rung's segment count, taken when the family is made.
  const int64_t higher_segments_;
  DoneSignal warm_done_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> warm_;  // guarded by mu_; at most kLadderWarmQueue
};

}  // namespace vc::playback
