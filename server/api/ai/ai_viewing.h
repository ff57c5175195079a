// What every AI viewing feature shares: the one long-lived state that runs
// their background jobs under the server's life and remembers the recaps
// being made, the readiness test before a feature runs, the language a
// reply is asked in, and the cleaning of text going to and coming from a
// model.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "ai/gateway.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/collection_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker.h"
#include "integrations/deleter.h"
#include "memo/memo.h"

namespace vc::db {
class RequestQueries;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::tmdb {
class Client;
}

namespace vc::api {

struct ShowRecap;

// What a recap is kept and made by: the show's TMDB id, the place and the
// language.
struct RecapKey {
  int64_t show = 0;
  int64_t season = 0;
  int64_t episode = 0;
  std::string lang;
  friend auto operator<=>(const RecapKey&, const RecapKey&) = default;
};

// One making in flight. done closes when it ends; recap or err say how.
struct RecapRun {
  DoneSignal done;
  std::shared_ptr<ShowRecap> recap;  // set when it ended without error
  std::optional<Error> err;
  std::map<int64_t, int64_t> waiting;  // person → the library show id they asked about
  int64_t by = 0;                      // the person whose call makes it
};

struct RecapFailure {
  Time at;
  AiFailure failure;
  // The person the failure is theirs alone (a share used, their own key
  // refused), or everyone at the place when absent.
  std::optional<int64_t> only;
};

// A day's Tonight picks that failed in a way that may pass (the provider
// busy or unreachable): the local day, the tries made again and when the
// next may start.
struct TonightRetry {
  std::string day;
  int tries = 0;
  Time after;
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

class AiViewing {
 public:
  // Jobs run under root; done() closes once root has ended and every job
  // started has returned. Destroying the state ends its jobs' context and
  // waits for them.
  explicit AiViewing(const Context& root, std::string ffmpeg = {});
  // A state whose jobs nothing waits for: its context never ends.
  AiViewing();
  ~AiViewing();
  AiViewing(const AiViewing&) = delete;
  AiViewing& operator=(const AiViewing&) = delete;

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
  std::unordered_map<int64_t, uint64_t> tonight_offs;         // guarded by mu
  std::unordered_map<int64_t, TonightRetry> tonight_retries;  // guarded by mu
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

// The gateway's readiness for the feature: nothing when the person may go
// on (also when the call will fail in a way the feature reports in its
// reply), else the 403 problem ai-unavailable or the error as it is.
Status ai_ready(const Context& ctx, ai::Gateway& gateway, const AiAsker& who,
                std::string_view feature);

// The language tag to ask a reply in: "en" for an unreadable or
// undetermined tag; Portuguese as pt-BR or pt-PT and Chinese with its
// script (zh-Hans, zh-Hant, zh-Zzzz) by the likely region or script; any
// other language by its code alone (en-GB is "en").
std::string answer_language(std::string_view tag);

// Text cleaned for a model or a page: control and bidirectional characters
// made spaces, white space collapsed in each line, one empty line at most
// between lines; longer than n characters, cut at a word past the half
// with "…".
std::string plain_text(std::string_view text, size_t n);

// The text cleaned (plain_text, 400) and cut to n words with "…".
std::string first_words(std::string_view text, size_t n);

// Text in its case-folded form (any script), for comparing names and words
// without regard to letter case.
std::string fold_case(std::string_view text);

// The first four names of a title's stored crew with that job, as plain
// text, each once, joined by ", "; empty when the crew cannot be read.
std::string crew_names(std::string_view stored, std::string_view job);

// Who may request titles the library lacks from a viewing feature: the
// request service, the person as it knows them (admin only where admin
// work is allowed for this request) and what they may ask for. Empty (no
// service, both flags false) when they may request nothing.
struct TitleRequester {
  integrations::RequestDesk* service = nullptr;
  const tmdb::Client* tmdb = nullptr;
  integrations::Person person;
  bool movies = false;
  bool shows = false;
  bool any() const { return service != nullptr && (movies || shows); }
};

// The signed-in person's requester: empty without a person, a request
// service or a TMDB key, and for anyone whose limits hold rating bands
// (the rating of a title the library lacks is unknown).
TitleRequester requests_for(const Context& ctx, integrations::RequestDesk& service,
                            const tmdb::Client* tmdb);

// One title the library lacks, found on TMDB as the person may request it
// (kind "movie", "show" or empty for either; year 0 for any), with its
// request state; none when nothing fits or the person may not see it. An
// exact title beats a better-ranked inexact one.
Result<std::optional<Requestable>> look_up_title(const Context& ctx, const db::RequestQueries& q,
                                                 const TitleRequester& r, std::string_view title,
                                                 int64_t year, std::string_view kind);

}  // namespace vc::api
