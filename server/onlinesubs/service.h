// The online subtitle service: the server's OpenSubtitles account and
// subtitle languages in Settings, the state the settings page shows,
// searches for one media file (shared while they run, kept a day while they
// succeed), downloads of a chosen result into the data folder with a row in
// downloaded_subtitles, and the downloaded subtitles of a file.
//
// Memory stays bounded whatever requests ask for: at most kMaxSearches
// search entries (finished ones make room first), kMaxLanguages languages a
// search, and a bounded table of movie hashes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/track_queries.h"
#include "memo/memo.h"
#include "opensubtitles/client.h"
#include "settings/store.h"

namespace vc::onlinesubs {

inline const Sentinel kErrNoProvider{ErrorKind::Unavailable,
                                     "subtitles: no online provider in this build"};
inline const Sentinel kErrNoSuchResult{ErrorKind::NotFound,
                                       "subtitles: no such result; search again"};
inline const Sentinel kErrTooManySearches{ErrorKind::Busy, "subtitles: too many searches at once"};

inline constexpr std::string_view kProvider = "opensubtitles";
inline constexpr std::string_view kAttribution = "Subtitles provided by opensubtitles.com";
inline constexpr size_t kMaxSearches = 4096;
inline constexpr size_t kMaxLanguages = 10;
inline constexpr size_t kMaxResults = 30;
inline constexpr Duration kSearchFresh = std::chrono::hours(24);
inline constexpr Duration kSearchLimit = std::chrono::seconds(30);
inline constexpr Duration kDownloadLimit = std::chrono::seconds(60);

// Settings keys.
inline constexpr std::string_view kUsernameKey = "subtitles.opensubtitles.username";
inline constexpr std::string_view kPasswordKey = "subtitles.opensubtitles.password";
inline constexpr std::string_view kLanguagesKey = "subtitles.languages";
inline constexpr std::string_view kDownloadsKey = "subtitles.downloads";

// A language code as the provider names files: two or three letters,
// optionally a hyphen and a two-letter region, after lower-casing.
bool valid_language(std::string_view code);
// Lower-cased, split at ",", trimmed, valid codes only, first of repeats
// kept, at most kMaxLanguages.
std::vector<std::string> parse_languages(std::string_view text);

struct SubtitleStatus {
  bool available = false;
  std::string username;
  std::optional<opensubtitles::ProviderAccount> account;
  std::string error;
  std::vector<std::string> languages;
  std::string downloads = "everyone";
};

struct Quota {
  bool signed_in = false;
  int64_t remaining = -1;
  std::optional<Time> reset_at;
};

struct Found {
  opensubtitles::Hit hit;
  std::string track_id;  // "d<n>" when already downloaded for this file
};

struct SearchAnswer {
  bool available = false;
  std::vector<std::string> languages;
  std::vector<Found> results;
  Quota quota;
  std::string error;
};

// The service as the routes and the play start reach it: the settings
// page's state and account, searches and downloads for one file, and the
// downloaded subtitles of a file; an Off form on a server without it.
class OnlineSubtitles {
 public:
  virtual ~OnlineSubtitles() = default;
  // ok on a server with the service (configured or not); the refusal a
  // change of its settings answers on one without it.
  virtual Status usable() const = 0;
  // The provider can be reached: the build has an API key.
  virtual bool available() const = 0;
  // Checks the account with the provider first, then saves it.
  virtual Status set_account(const Context& ctx, std::string_view username,
                             const std::string& password) = 0;
  // Who may download: "everyone" or "admins".
  virtual std::string downloads(const Context& ctx) const = 0;
  virtual SubtitleStatus status(const Context& ctx) = 0;
  // Failures are in the answer; empty languages take the server's.
  virtual SearchAnswer search(const Context& ctx, int64_t file_id,
                              std::vector<std::string> languages) = 0;
  virtual Result<db::DownloadedSubtitle> download(const Context& ctx, int64_t file_id,
                                                  const std::string& result_id,
                                                  int64_t user_id) = 0;
  virtual std::vector<db::DownloadedSubtitle> list(const Context& ctx, int64_t file_id) const = 0;
  virtual Result<db::DownloadedSubtitle> get(const Context& ctx, int64_t file_id,
                                             int64_t id) const = 0;
  virtual Status remove(const Context& ctx, int64_t file_id, int64_t id) = 0;
};

// The online subtitles of a server without them: searches answer
// "available" false, no file has a downloaded subtitle (so none is offered
// and a removal finds none), the settings page shows the defaults, and a
// change of them or a download is the refusal it was made with.
class Off final : public OnlineSubtitles {
 public:
  explicit Off(Error refusal) : refusal_(std::move(refusal)) {}
  Status usable() const override { return fail(refusal_); }
  bool available() const override { return false; }
  Status set_account(const Context&, std::string_view, const std::string&) override {
    return fail(refusal_);
  }
  std::string downloads(const Context&) const override { return SubtitleStatus{}.downloads; }
  // Signed out, with the languages a server starts with.
  SubtitleStatus status(const Context&) override { return {.languages = {"en"}}; }
  SearchAnswer search(const Context&, int64_t, std::vector<std::string>) override { return {}; }
  Result<db::DownloadedSubtitle> download(const Context&, int64_t, const std::string&,
                                          int64_t) override {
    return fail(refusal_);
  }
  std::vector<db::DownloadedSubtitle> list(const Context&, int64_t) const override { return {}; }
  Result<db::DownloadedSubtitle> get(const Context&, int64_t, int64_t) const override {
    return fail(ErrorKind::NotFound, "no downloaded subtitles on this server");
  }
  Status remove(const Context&, int64_t, int64_t) override {
    return fail(ErrorKind::NotFound, "no downloaded subtitles on this server");
  }

 private:
  Error refusal_;
};

// The Off form of a record made without the service (a play start's in its
// own tests): its refusal is "online subtitles are not available".
OnlineSubtitles& online_subtitles_off();

class Service final : public OnlineSubtitles {
 public:
  struct Options {
    const db::TrackQueries& queries;
    settings::Store settings;
    opensubtitles::Client& client;
    std::string dir;  // the downloaded subtitles' folder
    log::Logger log = log::default_logger();
    Clock* clock = nullptr;  // absent: the system clock
    size_t max_searches = kMaxSearches;
  };
  explicit Service(Options o);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Status usable() const override { return ok(); }
  // The client has an API key.
  bool available() const override { return client_.configured(); }
  // Installs the saved account in the client.
  void load(const Context& ctx);
  // Checks the account with the provider first (nothing saved when it is
  // refused), then saves the user name and the sealed password.
  Status set_account(const Context& ctx, std::string_view username,
                     const std::string& password) override;
  std::vector<std::string> languages(const Context& ctx) const;
  std::string downloads(const Context& ctx) const override;
  SubtitleStatus status(const Context& ctx) override;
  Quota quota() const;

  // Failures are in the answer; empty languages take the server's.
  SearchAnswer search(const Context& ctx, int64_t file_id,
                      std::vector<std::string> languages) override;
  // One download per file and result at a time, whatever the callers do;
  // only results of this file's finished searches; a result kept before
  // whose file is on disk costs nothing.
  Result<db::DownloadedSubtitle> download(const Context& ctx, int64_t file_id,
                                          const std::string& result_id, int64_t user_id) override;
  std::vector<db::DownloadedSubtitle> list(const Context& ctx, int64_t file_id) const override;
  Result<db::DownloadedSubtitle> get(const Context& ctx, int64_t file_id,
                                     int64_t id) const override;
  Status remove(const Context& ctx, int64_t file_id, int64_t id) override;

  // The cached movie hash of a file ("" when it has none or cannot be read).
  std::string file_hash(const std::string& path);

 private:
  struct Entry {
    bool done = false;  // guarded by mu_
    Time at;
    std::vector<opensubtitles::Hit> results;
    std::optional<Error> err;
  };
  struct FileHash {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::string hash;
  };

  Result<std::vector<opensubtitles::Hit>> cached_search(const Context& ctx, int64_t file_id,
                                                        const std::vector<std::string>& langs);
  Result<std::vector<opensubtitles::Hit>> query(const Context& ctx, int64_t file_id,
                                                const std::vector<std::string>& langs);
  std::optional<opensubtitles::Hit> cached_result(int64_t file_id, const std::string& id);
  Result<db::DownloadedSubtitle> fetch(const Context& ctx, int64_t file_id,
                                       const std::string& result_id, int64_t user_id);
  Result<std::string> write_file(int64_t file_id, const opensubtitles::Hit& hit,
                                 const std::string& language, const std::string& bytes) const;
  void make_room(Time now);  // requires mu_

  const db::TrackQueries& q_;
  settings::Store settings_;
  opensubtitles::Client& client_;
  const std::string dir_;
  log::Logger log_;
  Clock* clock_;
  const size_t max_searches_;

  mutable std::mutex mu_;
  std::condition_variable done_;                            // an entry finished
  std::map<std::string, std::shared_ptr<Entry>> searches_;  // guarded by mu_
  memo::Map<std::string, FileHash> hashes_;
  memo::Group downloads_{kDownloadLimit};
  TaskSet tasks_;  // the background searches; joined first on destruction
};

}  // namespace vc::onlinesubs
