// The plays that may fetch one exact-file subtitle online by themselves:
// fed by every play start of a signed-in person, asked by the automatic
// route. Each play gets at most one attempt, which every later call shares;
// the attempt checks again right before and after it spends the server's
// download allowance. Bounded: kMaxPlays entries kept kPlayLife, at most
// kMaxRunning attempts at once, each kAttemptLimit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "playback/decision/records.h"
#include "playstart/extras.h"

namespace vc::api {

struct AutomaticSubtitleResult {
  std::optional<playback::SubtitleTrack> track;
  std::string error;
  static constexpr json::FieldOption json_options[] = {{"track", json::kOmitEmpty},
                                                       {"error", json::kOmitEmpty}};
  bool operator==(const AutomaticSubtitleResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(AutomaticSubtitleResult, (), (track, error))

class AutomaticSubtitlePlays final : public playstart::AutomaticSubtitles {
 public:
  static constexpr size_t kMaxPlays = 1024;
  static constexpr Duration kPlayLife = std::chrono::hours(12);
  static constexpr int kMaxRunning = 4;
  static constexpr Duration kAttemptLimit = std::chrono::seconds(90);

  explicit AutomaticSubtitlePlays(Clock& clock = system_clock()) : clock_(clock) {}

  // A play start of the signed-in person of ctx.
  void remember(const Context& ctx, const playstart::AutomaticSubtitleWish& wish) override;
  // Takes the play's eligibility away; 409 when it is not this person's,
  // sign-in's and file's, or too old.
  Status cancel(int64_t file_id, const std::string& play_id, const auth::User& user);

  using Attempt =
      std::function<AutomaticSubtitleResult(const Context& ctx, const playback::Request& request)>;
  // Runs the play's attempt on this task (free of ctx's end, under its own
  // limit) or waits for the one running; its outcome while the play stays
  // eligible.
  Result<AutomaticSubtitleResult> run(const Context& ctx, int64_t file_id,
                                      const std::string& play_id, const auth::User& user,
                                      const Attempt& attempt);
  // Whether the play is still eligible for this person, sign-in and file.
  bool still_eligible(int64_t file_id, const std::string& play_id, const auth::User& user) const;

 private:
  struct Play {
    auth::User user;
    int64_t file_id = 0;
    Time at;
    playback::Request request;
    bool eligible = false;
    bool begun = false;
    bool done = false;
    AutomaticSubtitleResult result;
  };
  bool same(const Play& p, int64_t file_id, const auth::User& user) const;
  bool live(const Play& p, Time now) const { return now.since(p.at) < kPlayLife; }

  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable ended_;                       // an attempt ended
  std::map<std::string, std::shared_ptr<Play>> plays_;  // guarded by mu_
  int running_ = 0;                                     // guarded by mu_
};

}  // namespace vc::api
