// The seek-thumbnail generator: the long-lived service that makes sheets
// (trickplay/sheets.h) for every library file that can have them, newest
// first, one file at a time, each file's sheets from one FFmpeg run. It
// waits while anything plays and for a while after (a play that begins
// stops the run between pictures), and while the data folder's disk is
// nearly full; it can be switched off and on while it runs; it keeps each
// file's outcome in the table trickplay and announces finished files with
// "trickplay.ready" (to admins). A pass can stop at any sheet and a later
// one resumes after the sheets finished. The
// same object answers the API: the status, whether a file's set is finished,
// where a sheet lies, the reset, the sweep of stale folders and the I-frame
// tracks made from finished sets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/file_extra_queries.h"
#include "db/file_item_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "playback/commands/spec.h"
#include "playback/container/iframes.h"
#include "playback/decision/records.h"
#include "trickplay/schedule.h"
#include "trickplay/sheets.h"
#include "trickplay/status.h"
#include "trickplay/thumbnails.h"

namespace vc::db {
class ChangeCounters;
class Queries;
}  // namespace vc::db
namespace vc::events {
class Bus;
}

namespace vc::trickplay {

// The switch went off during a pass.
inline const Sentinel kErrThumbnailsOff{ErrorKind::Canceled, "seek thumbnails are off"};

// Below this much free space on the data folder's disk the job waits.
inline constexpr uint64_t kMinFreeBytes = 5ull << 30;
// The I-frame tracks kept parsed in memory.
inline constexpr size_t kIFrameCacheSize = 64;
inline constexpr auto kIFrameBuildLimit = std::chrono::minutes(2);
inline constexpr std::string_view kDefaultIFrameCodecs = "avc1.4D401E";

// The waits of the job; tests shorten them.
struct Timings {
  Duration delay = std::chrono::minutes(2);       // first pass; after changes; a pass asked for
  Duration every = std::chrono::hours(6);         // periodic pass
  Duration resume = std::chrono::minutes(2);      // after the last sign of a play
  Duration poll = std::chrono::seconds(15);       // recheck while something plays
  Duration disk_poll = std::chrono::seconds(60);  // recheck while the disk is low
  Duration sweep_every = std::chrono::hours(24);
};

using SheetMaker = std::function<Status(const Context&, const SheetJob&)>;

struct GeneratorOptions {
  std::string ffmpeg;  // empty: "ffmpeg"
  std::string dir;     // the thumbnail folder
  bool enabled = true;
  // The server's tone-mapping abilities now; absent counts as none.
  std::function<ToneMapping()> tone_mapping;
  // Whether anything plays now; absent: never.
  std::function<bool()> busy;
  Layout layout;  // all zero: kDefaultLayout
  Timings timings;
  Clock* clock = nullptr;  // absent: the system clock
  // The database's change counters; when given, the status counts are read
  // again only after media_files or trickplay changed.
  const db::ChangeCounters* changes = nullptr;
  std::optional<log::Logger> log;
  // Free bytes on a folder's disk; absent: the volume's. Asked of the
  // nearest folder that exists, so a thumbnail folder not made yet is
  // judged by its parent's disk.
  std::function<Result<uint64_t>(const std::string&)> free;
  // Replaces the FFmpeg sheet run (tests).
  SheetMaker make_sheet;
  // Replaces the pass the loop runs (tests); run_once when absent.
  std::function<Status(const Context&)> run_once;
};

// FFmpeg's arguments that cut a set's sheets back into tiles and encode
// each as one key frame of fragmented MP4, written to out.
std::vector<std::string> iframe_args(const std::string& set_dir, const std::string& out,
                                     const db::Trickplay& row);

class Generator;

// The manifest a player gets of a file's finished set, its URL naming the
// set's version; none while the set is not finished for the file as it is
// now.
std::optional<playback::Trickplay> file_manifest(const Context& ctx, Generator& g, int64_t file_id,
                                                 int64_t size, std::string_view mtime);

class Generator final : public Thumbnails {
 public:
  Generator(db::Statements<db::FileExtraQueries, db::FileItemQueries, db::MediaFileQueries> q,
            events::Bus* bus, GeneratorOptions o);
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Swaps the switch: on from off asks for a pass at once; off stops the
  // running pass.
  void set_enabled(bool on) override;
  bool enabled() const { return enabled_.load(); }
  const std::string& dir() const { return dir_; }
  const Layout& layout() const { return layout_; }
  // Asks for a pass; one waiting request absorbs the others.
  void wake();
  // A sign of a play: the job waits Resume from now.
  void played();

  // The job loop, until ctx ends; then it waits for a running pass.
  void run(const Context& ctx);
  // One pass over the files that need thumbnails, newest first. Ends on
  // kErrCouldNotRun, the switch going off or cancellation; other files'
  // failures are logged.
  Status run_once(const Context& ctx);

  // Removes what no longer belongs: thumbnails of files missing for 30
  // days, finished folders that are not their file's finished version,
  // rows whose folder is gone and building folders that cannot be
  // resumed. Returns the folders deleted.
  Result<int64_t> sweep(const Context& ctx);
  void sweep_logged(const Context& ctx);

  Status usable() const override { return ok(); }
  Result<TrickplayStatus> status(const Context& ctx) override;
  std::optional<playback::Trickplay> manifest(const Context& ctx, int64_t file_id, int64_t size,
                                              std::string_view mtime) override {
    return file_manifest(ctx, *this, file_id, size, mtime);
  }
  std::optional<playback::IFrameStream> iframe_offer(const Context& ctx, int64_t file_id,
                                                     int64_t size, std::string_view mtime,
                                                     int64_t duration_ms) override;
  // The file's row, and whether its set is finished for this size and
  // modification time (the tone is not compared). Never fails.
  std::pair<db::Trickplay, bool> done(const Context& ctx, int64_t file_id, int64_t size,
                                      std::string_view mtime);
  // Where a sheet of the file's finished set lies: only for a version of 8
  // hex digits equal to the row's and a sheet below its count; the path is
  // built from the row. Whether the file exists is the caller's to find.
  std::optional<std::string> sheet_path(const Context& ctx, int64_t file_id,
                                        std::string_view version, int64_t sheet) override;
  // Stops the pass, deletes every row and every entry of the folder, and
  // wakes the job when the switch is on.
  Status delete_all(const Context& ctx) override;

  // The I-frame offer of a finished set for a play of duration_ms.
  playback::IFrameStream iframe_stream(int64_t duration_ms, const db::Trickplay& row);
  // The I-frame track of the set the row names, made on first request.
  Result<std::shared_ptr<const playback::IFrameTrack>> iframes(const Context& ctx,
                                                               const db::Trickplay& row);

 private:
  struct Progress {
    int64_t file_id = 0;
    int64_t sheet = 0;
    int64_t sheets = 0;
  };
  Status file(const Context& ctx, ToneMapping tones, const db::ListFilesNeedingTrickplayRow& f);
  struct Finished {
    int64_t width = 0, height = 0, bytes = 0;
  };
  Result<Finished> finish(const std::string& building, int64_t sheets) const;
  void remove_other_versions(int64_t id, std::string_view version) const;
  Status wait_turn(const Context& ctx);
  // Whether anything plays now or played after t.
  bool play_since(Time t);
  Status sleep(const Context& ctx, Duration d);
  void set_paused(std::string_view reason, uint64_t free_bytes);
  void set_progress(std::optional<Progress> p);
  void stop_run();
  ToneMapping tones() const;
  Result<uint64_t> free_space() const;
  Result<playback::IFrameTrack> make_iframes(const Context& ctx, const std::string& path,
                                             const db::Trickplay& row);
  Result<int64_t> sweep_locked(const Context& ctx);

  db::Statements<db::FileExtraQueries, db::FileItemQueries, db::MediaFileQueries> q_;
  events::Bus* bus_;
  GeneratorOptions o_;
  std::string dir_, ffmpeg_;
  Layout layout_;
  Clock& clock_;
  log::Logger log_;
  std::atomic<bool> enabled_;

  std::mutex work_;  // one file, one sweep or one reset at a time; before mu_

  std::mutex mu_;
  std::optional<CancelSource> cancel_run_;  // guarded by mu_
  bool running_ = false;                    // guarded by mu_
  std::string paused_;                      // guarded by mu_
  uint64_t free0_ = 0;                      // guarded by mu_
  std::optional<Progress> current_;         // guarded by mu_
  Time last_busy_;                          // guarded by mu_
  bool was_busy_ = false;                   // guarded by mu_
  bool wake_ = false;                       // guarded by mu_: a pass asked for
  std::optional<Status> pass_result_;       // guarded by mu_: a pass that ended
  const CancelSource* waker_ = nullptr;     // guarded by mu_: ends the loop's wait

  // The status counts as last read, with what they were read for.
  struct Counts {
    uint64_t files_version = 0, rows_version = 0;
    ToneMapping tones;
    db::CountTrickplayRow counts;
    int64_t bytes = 0;
  };
  Result<Counts> counts(const Context& ctx, ToneMapping can);
  std::mutex counts_mu_;
  std::optional<Counts> counts_;  // guarded by counts_mu_

  std::mutex iframe_mu_;  // across a build
  std::map<std::string, std::shared_ptr<const playback::IFrameTrack>>
      iframe_cache_;  // guarded by iframe_mu_
};

}  // namespace vc::trickplay
