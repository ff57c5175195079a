// The upload policy of a server without the remote upload limiter, as
// Settings answers it.
#pragma once

#include "upload/limiter.h"

namespace vc::api {

// Settings leaves "upload" out, and a change answers 503 "upload policy is
// unavailable".
class UploadPolicyOff final : public upload::Policy {
 public:
  Status usable() const override;
  upload::Snapshot snapshot() override { return {}; }
  void update(int64_t, bool) override {}
};

}  // namespace vc::api
