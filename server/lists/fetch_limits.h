// How much the list routes may fetch for one person: MDBList spends one
// daily allowance for the whole household, so each person gets a bucket of
// 20 MDBList fetches that refills one every 5 minutes, and one list is
// fetched again on request at most once every 10 minutes, whoever asks.
// Admins are exempt where admin work is allowed from their network. The
// refresh loop of the list service is not limited here.
//
// mu_ guards users_ and refreshed_ and is held for the whole of each call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::httpx {
class TokenBucket;
}

namespace vc::lists {

struct FetchLimitsOptions {
  int burst = 20;
  Duration every = std::chrono::minutes(5);
  Duration refresh_every = std::chrono::minutes(10);
  Clock* clock = nullptr;  // absent: the system clock
};

// The person asking: their id and whether they are an exempt admin here.
struct Asker {
  int64_t id = 0;
  bool exempt = false;
};

class FetchLimits {
 public:
  explicit FetchLimits(FetchLimitsOptions options = {});
  ~FetchLimits();

  // Charges one MDBList fetch to the person (other kinds are free); the
  // Throttled "too many MDBList fetches from your lists" when none is left,
  // which spends nothing.
  Status fetch(std::string_view kind, const Asker& who);
  // Notes a refresh of the list on request now; the Throttled "this list
  // was refreshed a moment ago" within 10 minutes of the last.
  Status refresh(int64_t list_id, const Asker& who);
  // Takes back the list's refresh note.
  void forget(int64_t list_id);

 private:
  FetchLimitsOptions o_;
  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<int64_t, std::unique_ptr<httpx::TokenBucket>> users_;  // guarded by mu_
  std::unordered_map<int64_t, Time> refreshed_;                             // guarded by mu_
};

// The Throttled error "<words>; try again in <wait>", the wait rounded up
// to whole seconds (4m12s), with the same seconds as its retry_after().
Error too_soon(std::string_view words, Duration wait);

}  // namespace vc::lists
