// The one long-lived state of the AI viewing features: the bounded jobs
// that outlive a request (recap makings, Tonight's picks) run on its task
// set under the server's root context, and it keeps what several requests
// share (the recaps being made and their failures, Tonight's turns and
// retries, the frames grabbed for questions).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker.h"
#include "memo/memo.h"

namespace vc::aiviewing {

// What a recap is kept and made by: the show's TMDB id, the place and the
// language.
struct RecapKey {
  int64_t show = 0;
  int64_t season = 0;
  int64_t episode = 0;
  std::string lang;
  friend auto operator<=>(const RecapKey&, const RecapKey&) = default;
};

// A recap a making wrote.
struct MadeRecap {
  std::string story;
  std::string last_time;
  std::string language;
  Time made_at;
};

// One making in flight. done closes when it ends; recap, failure or err
// say how.
struct RecapRun {
  DoneSignal done;
  std::optional<MadeRecap> recap;  // set when it made one
  // Set when the model failed or declined in a way the answer reports (the
  // AI failure as the gateway or the reading of its answer gave it).
  std::optional<Error> failure;
  std::optional<Error> err;            // set when it ended with an error
  std::map<int64_t, int64_t> waiting;  // person → the library show id they asked about
  int64_t by = 0;                      // the person whose call makes it
};

// A making's failure, shown for a while.
struct RecapFailure {
  Time at;
  Error failure;  // an AI failure
  // The person the failure is theirs alone (a share used, their own key
  // refused), or everyone at the place when absent.
  std::optional<int64_t> only;
};

// A grabbed frame: the media file and the position in milliseconds.
struct FrameKey {
  int64_t file = 0;
  int64_t ms = 0;
  friend bool operator==(const FrameKey&, const FrameKey&) = default;
};
struct FrameKeyHash {
  size_t operator()(const FrameKey& k) const {
    return std::hash<int64_t>()(k.file) * 31 + std::hash<int64_t>()(k.ms);
  }
};

class ViewingState {
 public:
  // Jobs run under root; done() closes once root has ended and every job
  // started has returned. Destroying the state ends its jobs' context and
  // waits for them.
  explicit ViewingState(const Context& root, std::string ffmpeg = {});
  // A state whose jobs nothing waits for: its context never ends.
  ViewingState();
  ~ViewingState();
  ViewingState(const ViewingState&) = delete;
  ViewingState& operator=(const ViewingState&) = delete;

  // Runs job on a task of its own under the root context; false (and the
  // job not run) once the root context has ended.
  bool background(std::function<void(const Context&)> job);
  DoneSignal done() const { return done_; }
  // Ends with the root, or when the state is destroyed: work shared by
  // several requests (a frame grab) stops with it, not only with its callers.
  const Context& context() const { return root_.context(); }

  const std::string& ffmpeg() const { return ffmpeg_; }

  std::mutex mu;
  std::map<RecapKey, std::shared_ptr<RecapRun>> recaps;  // guarded by mu
  std::map<RecapKey, RecapFailure> recap_failed;         // guarded by mu
  std::unordered_map<int64_t, bool> tonight;             // guarded by mu
  // Times each person turned Tonight off: a pick job whose count moved
  // meanwhile writes nothing (a list made again may reuse the old id).
  std::unordered_map<int64_t, uint64_t> tonight_offs;  // guarded by mu
  std::mutex list_mu;
  // Frames grabbed for scene questions: 15 minutes each, at most 64.
  memo::Map<FrameKey, std::string, FrameKeyHash> frames;
  // The frame grabs running now (at most two on the server) and their
  // flights, one per frame however many ask.
  std::mutex frame_mu;
  std::condition_variable frame_cv;
  int frame_grabs = 0;  // guarded by frame_mu
  memo::Group frame_flights{std::chrono::seconds(30)};

 private:
  // Ends with the root, or when the state is destroyed first.
  CancelSource root_;
  std::string ffmpeg_;
  DoneSignal done_;
  std::mutex jobs_mu_;
  bool closing_ = false;  // guarded by jobs_mu_
  TaskSet jobs_;
  std::thread waiter_;
};

}  // namespace vc::aiviewing
