/*
 * Runs background jobs on one task set and ends them in order: once the root context ends, a
 * waiter thread refuses new jobs, joins the running ones and closes done_.
 */
#include "aiviewing/state.h"

#include <chrono>

namespace vc::aiviewing {

ViewingState::ViewingState(const Context& root, std::string ffmpeg)
    : frames(std::chrono::minutes(15), 64), root_(root), ffmpeg_(std::move(ffmpeg)) {
  waiter_ = std::thread([this] {
    root_.context().wait();
    {
      std::lock_guard lock(jobs_mu_);
      closing_ = true;
    }
    jobs_.join();
    done_.close();
  });
}

ViewingState::ViewingState() : frames(std::chrono::minutes(15), 64), root_(Context::background()) {}

ViewingState::~ViewingState() {
  root_.cancel();
  if (waiter_.joinable()) waiter_.join();
  // Covers the default constructor, which starts no waiter.
  jobs_.join();
}

bool ViewingState::background(std::function<void(const Context&)> job) {
  // Held across check and spawn, so no job slips in after closing_ is set.
  std::lock_guard lock(jobs_mu_);
  if (closing_ || root_.context().done()) return false;
  jobs_.spawn([job = std::move(job), ctx = root_.context()] { job(ctx); });
  return true;
}

}  // namespace vc::aiviewing
