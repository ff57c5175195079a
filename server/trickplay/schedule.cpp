/*
 * Decides from the times it is given when to sweep and when to start a pass. The caller says
 * whether a pass is running, and work that falls due meanwhile is only noted. pass_ended must
 * follow each pass, since it arms the timer again for what was noted.
 */
#include "trickplay/schedule.h"

#include <algorithm>

namespace vc::trickplay {

Schedule::Schedule(Duration delay, Duration every, Duration sweep_every, Time now)
    : delay_(delay),
      every_(every),
      sweep_every_(sweep_every),
      timer_(now + delay),
      tick_(now + every),
      sweep_tick_(now + sweep_every) {}

void Schedule::changed(Time now, bool running) {
  if (running)
    again_ = true;
  else
    timer_ = now + delay_;
}

void Schedule::asked(Time now, bool running) {
  if (running)
    again_ = true;
  else
    timer_ = now;
}

Schedule::Due Schedule::due(Time now, bool running) {
  Due d;
  // Missed ticks count as one: with a 6 h period and a call at 13 h, tick_ moves from 6 to 18 h.
  // While idle, asked sets timer_ to now, so the check below fires in this same call.
  if (tick_ <= now) {
    while (tick_ <= now) tick_ += every_;
    asked(now, running);
  }
  if (sweep_tick_ <= now) {
    while (sweep_tick_ <= now) sweep_tick_ += sweep_every_;
    if (running)
      sweep_due_ = true;
    else
      d.sweep = true;
  }
  if (timer_ && *timer_ <= now) {
    timer_.reset();
    if (running) {
      again_ = true;
    } else {
      d.sweep = d.sweep || sweep_due_;
      sweep_due_ = false;
      d.pass = true;
    }
  }
  return d;
}

bool Schedule::pass_ended(Time now) {
  const bool sweep = sweep_due_;
  if (again_) timer_ = now + delay_;
  again_ = false;
  sweep_due_ = false;
  return sweep;
}

Schedule::Time Schedule::next_wake() const {
  const Time ticks = std::min(tick_, sweep_tick_);
  return timer_ ? std::min(*timer_, ticks) : ticks;
}

}  // namespace vc::trickplay
