// A one-token gate for the segment bodies of a shared rendition that holds a
// reserved slot: two requests for segments far apart would otherwise each
// start a run on the one slot and undo each other's seeks, so they take
// turns. The token is held only while a body is prepared, never while it
// streams.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace vc::playback {

class OneAtATime {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };

 public:
  // scope is the session's context: its end ends every wait.
  explicit OneAtATime(Context scope) : scope_(std::move(scope)) {}

  // Gives the token back when it goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : st_(std::move(o.st_)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

   private:
    friend class OneAtATime;
    explicit Lease(std::shared_ptr<State> st) : st_(std::move(st)) {}
    void release();
    std::shared_ptr<State> st_;
  };

  // Waits for the token: "playback session stopped" when the scope ends
  // first, the request's own error when ctx does.
  Result<Lease> take(const Context& ctx);

 private:
  const Context scope_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace vc::playback
