// When the generator's loop sweeps and starts a pass: a one-shot timer
// (after start, after a burst of library changes, at once when asked), a
// periodic pass, a periodic sweep, and what to do again once a running pass
// ends. Plain time points in, plain decisions out.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"

namespace vc::trickplay {

class Schedule {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // The timer is armed with delay, and the first pass is preceded by a sweep.
  Schedule(Duration delay, Duration every, Duration sweep_every, Time now);

  // A library change: while idle the timer restarts at delay (a burst gives
  // one pass, delay after its last); while running, one more pass later.
  void changed(Time now, bool running);
  // A pass asked for (or the periodic one): at once while idle.
  void asked(Time now, bool running);

  struct Due {
    bool sweep = false;
    bool pass = false;  // the caller starts it only while the switch is on
    bool operator==(const Due&) const = default;
  };
  // What to do now; never a pass while one runs.
  Due due(Time now, bool running);
  // The pass ended: whether to sweep now; a pass asked for meanwhile is
  // armed delay from now.
  bool pass_ended(Time now);
  // When due may next have something to do.
  Time next_wake() const;

 private:
  Duration delay_, every_, sweep_every_;
  std::optional<Time> timer_;
  Time tick_, sweep_tick_;
  bool sweep_due_ = true;
  bool again_ = false;
};

}  // namespace vc::trickplay
