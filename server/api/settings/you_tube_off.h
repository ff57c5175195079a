// The YouTube trailer switch of a server without the trailer refresher, as
// Settings answers it.
#pragma once

#include "trailers/you_tube_switch.h"

namespace vc::api {

// Off, and a change answers 503 "settings are not available".
class YouTubeOff final : public trailers::YouTubeChoice {
 public:
  bool on() const override { return false; }
  Status usable() const override;
  bool exchange(bool) override { return false; }
};

}  // namespace vc::api
