/*
 * Checks how the service deletes recordings, applies a series rule's Keep and reports provenance,
 * using a migrated database and actual files in a temporary folder. The fixture's finished()
 * writes a file and a row that agree; a test then changes the file, the row or both, calls the
 * service and compares what is left on disk with the stored state. The service reads rows, not the
 * test's Record objects, so a changed Record has no effect until store() writes it. Scanned paths
 * and log lines are collected by the fixture, since the service hands them out through its
 * options.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <variant>

#include "db/queries.h"
#include "dvr/dvr_testing.h"
#include "watchstate/service.h"

namespace vc::dvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whole seconds and the nanosecond part joined in one integer, the form file_mtime_nano holds: 3 s
// and 5 ns give 3000000005. A failed stat fails the test and returns 0.
int64_t mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Keeps each line as its message and attributes, for the checks of what a
// deletion logs.
class KeptLines final : public log::Handler {
 public:
  // Accepts all levels, so debug lines are kept as well.
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override {
    std::string line = r.message;
    // Attributes that don't hold a string are left out. A deletion with id a and file Show/a.ts is
    // kept as "recording deleted id=a file=Show/a.ts".
    for (const auto& a : r.attrs)
      if (auto* v = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *v;
    // The line is complete by now, so the lock covers only the append.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> with(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  // Mutable because with() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Swaps the base fixture's service for one whose scans and log lines a test can read back, and
// adds the helpers that put recordings, media files and rules in place.
class DvrLibraryFiles : public testing::DvrTest {
 protected:
  void SetUp() override {
    DvrTest::SetUp();
    watch_ =
        std::make_unique<watchstate::Service>(*q_, watchstate::ServiceOptions{.clock = &clock_});
    // The base's service is ended before its successor is created, so two never work on the same
    // database and bus at once.
    svc_.reset();
    auto svc = Service::create(
        *q_, *store_, *live_,
        {.clock = &clock_,
         .free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 50; },
         .total_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t{4} << 40; },
         .log = log::Logger(lines_),
         .bus = &bus_,
         .scan =
             [this](int64_t, std::vector<std::string> paths) {
               // The library id is ignored; tests compare only the paths, in the order they were
               // reported.
               for (auto& p : paths) scanned_.push_back(p);
             },
         .watch = watch_.get()});
    ASSERT_TRUE(svc.has_value());
    svc_ = std::move(*svc);
  }

  // A finished recording of "Show" whose sealed file holds bytes; start is
  // hours before the clock.
  Record finished(std::string id, std::string_view state = "done", int64_t hours_ago = 2,
                  std::string rule_id = "", std::string_view bytes = "recorded bytes") {
    // Despite the name, state may be anything: "failed" gives a recording that still has its file
    // but that the service doesn't treat as finished. Size and modification time are copied from
    // the file into the row, which is what lets a later delete recognise the file as the
    // recording's own.
    Record r;
    r.rec.id = std::move(id);
    r.rec.rule_id = std::move(rule_id);
    r.rec.source_id = source_id_;
    r.rec.channel_id = channel_ids_.at("5.1");
    r.rec.number = "5.1";
    r.rec.channel_name = "Five";
    r.rec.start = clock_.now().add(-std::chrono::hours(hours_ago));
    r.rec.end = r.rec.start.add(30min);
    r.rec.started_at = r.rec.start;
    r.rec.ended_at = r.rec.end;
    r.rec.state = std::string(state);
    r.x.library_id = tv_library_;
    r.x.path = tv_dir_ + "/Show/" + r.rec.id + ".ts";
    fs::create_directories(fs::path(r.x.path).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // mtime_of reads the time below. Holding the stream open past that point could leave an
    // outdated time in the row.
    std::ofstream(r.x.path, std::ios::binary) << bytes;
    r.rec.bytes = static_cast<int64_t>(bytes.size());
    r.x.file_mtime_nano = mtime_of(r.x.path);
    store(r);
    return r;
  }
  // Storing a Record whose id exists replaces its row, which is how tests alter a recording after
  // finished() has saved it.
  void store(const Record& r) {
    auto st = q_->put_dvr_recording(ctx_, row_of(r, clock_.now().unix()));
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // A library of 0 stands for the TV library. The row is what makes a file known to the library;
  // linking it to a recording is a separate step.
  int64_t media_file(const std::string& path, int64_t library = 0) {
    db::UpsertMediaFileParams p;
    p.library_id = library ? library : tv_library_;
    p.path = path;
    // The length of "recorded bytes", the content finished() writes by default.
    p.size = 14;
    p.mtime = "2026-01-01T00:00:00.000Z";
    p.last_seen_at = p.mtime;
    p.added_at = p.mtime;
    auto f = q_->upsert_media_file(ctx_, p);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f ? f->id : 0;
  }
  // The id comes from keep, so rule(3) is "rule-3" and a second call with 3 writes the same rule
  // again. A keep of 0 turns retention off.
  std::string rule(int64_t keep) {
    Rule r;
    r.r.id = "rule-" + std::to_string(keep);
    r.r.kind = "series";
    r.r.title = "Show";
    r.r.keep = keep;
    auto st = q_->put_dvr_rule(ctx_, rule_row_of(r));
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return r.r.id;
  }

  std::unique_ptr<watchstate::Service> watch_;
  std::vector<std::string> scanned_;
  std::shared_ptr<KeptLines> lines_ = std::make_shared<KeptLines>();
};

// Runs one delete per way a recording and its file can agree or differ, each with record_again
// set. Besides the result it checks the file, the stored state and whether a scan was asked for.
TEST_F(DvrLibraryFiles, DeletingARecordingsFile) {
  // The second library's root goes away with its drive.
  const std::string away = folder_.path() + "/Away";
  fs::create_directories(away);
  auto away_lib = q_->create_library(ctx_, "tv", "Away", away);
  ASSERT_TRUE(away_lib.has_value());
  // Lies outside both libraries; the linked folder in the last case points here.
  const std::string elsewhere = folder_.path() + "/Elsewhere";
  fs::create_directories(elsewhere);

  // Gone means the call succeeded, which includes a recording that was deleted before and a file
  // that was already missing.
  enum class Want { Gone, Invalid, Unavailable };
  const struct {
    std::string_view what;
    std::string_view state;
    std::function<void(Record&)> arrange;  // after the recording is stored
    Want want;
    bool file_kept;
    std::string_view state_after;
    bool scanned;
  } cases[] = {
      {"done", "done", nullptr, Want::Gone, false, "deleted", true},
      {"partial", "partial", nullptr, Want::Gone, false, "deleted", true},
      {"still being published", "partial",
       [&](Record& r) {
         // The state stays partial, which alone would allow the delete; it is this reason that
         // makes delete_owned refuse.
         r.rec.reason = "finish_pending";
         store(r);
       },
       Want::Invalid, true, "partial", false},
      {"failed", "failed", nullptr, Want::Invalid, true, "failed", false},
      {"already deleted", "deleted", nullptr, Want::Gone, true, "deleted", false},
      {"replaced by a file of another size", "done",
       [&](Record& r) { std::ofstream(r.x.path, std::ios::app) << "more"; }, Want::Invalid, true,
       "done", false},
      {"touched", "done",
       [&](Record& r) {
         // The file isn't touched: a row that is off by one nanosecond is enough for the file to
         // count as someone else's.
         r.x.file_mtime_nano += 1;
         store(r);
       },
       Want::Invalid, true, "done", false},
      {"removed by hand", "done", [&](Record& r) { fs::remove(r.x.path); }, Want::Gone, false,
       "deleted", true},
      {"on a drive that is gone", "done",
       [&](Record& r) {
         const std::string path = away + "/Show/" + r.rec.id + ".ts";
         fs::create_directories(fs::path(path).parent_path());
         fs::rename(r.x.path, path);
         r.x.path = path;
         r.x.library_id = away_lib->id;
         store(r);
         // Must come last, once the file and the row are in place. The delete then finds the file
         // missing and its library root missing too, so it reports the recording unavailable; with
         // the root still there, the same missing file would count as removed by hand.
         fs::rename(away, away + ".unplugged");
       },
       Want::Unavailable, false, "done", false},
      {"in a folder that is a link", "done",
       [&](Record& r) {
         // Moving the file keeps its size and modification time, so the row still matches what is
         // reached through the link. The linked folder is the only thing left to refuse.
         const fs::path dir = fs::path(tv_dir_) / ("Linked " + r.rec.id);
         fs::create_directories(elsewhere + "/" + r.rec.id);
         fs::create_symlink(elsewhere + "/" + r.rec.id, dir);
         const std::string path = (dir / "file.ts").string();
         fs::rename(r.x.path, path);
         r.x.path = path;
         store(r);
       },
       Want::Invalid, true, "done", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh id per case gives each its own file and row, so the cases don't affect one another.
    Record r = finished(fmt::format("rec-{}", n++), c.state);
    // Takes r by reference: cases that move the file update r.x.path, and the checks below follow
    // it there.
    if (c.arrange) c.arrange(r);
    scanned_.clear();
    auto st = svc_->delete_recording(ctx_, r.rec.id, true);
    switch (c.want) {
      case Want::Gone:
        EXPECT_TRUE(st.has_value()) << st.error().message();
        break;
      case Want::Invalid:
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().is(kInvalidRecordingRequest)) << st.error().message();
        break;
      case Want::Unavailable:
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().is(kRecordingUnavailable)) << st.error().message();
        break;
    }
    // While the drive is away the path can't exist whatever the service did, so that case is
    // checked further down, after the root is back.
    if (c.want != Want::Unavailable) {
      EXPECT_EQ(fs::exists(r.x.path), c.file_kept);
    }
    const Record after = stored(r.rec.id);
    EXPECT_EQ(after.rec.state, c.state_after);
    // The flag is written only by the call that does the deleting. A recording that was already
    // deleted returns early and keeps false, although true was passed.
    EXPECT_EQ(after.x.record_again, c.state_after == "deleted" && c.state != "deleted");
    // A file removed by hand is scanned as well, so the expected path is listed even where the
    // service had nothing to unlink.
    EXPECT_EQ(scanned_,
              c.scanned ? std::vector<std::string>{r.x.path} : std::vector<std::string>{});
    if (c.want == Want::Unavailable) {
      fs::rename(away + ".unplugged", away);
      EXPECT_TRUE(fs::exists(r.x.path)) << "nothing removed while the drive was away";
    }
  }
  // An unknown id is an error, unlike an already deleted one.
  EXPECT_TRUE(svc_->delete_recording(ctx_, "nobody", false).error().is(kRecordingNotFound));
}

// The cases build on each other and must run in this order: b is the last recording of its season
// only because a was deleted before it.
TEST_F(DvrLibraryFiles, DeletingTheLastRecordingOfAFolderRemovesTheFoldersLeftEmpty) {
  // In a folder of their own below the show's, as a series is filed.
  auto in = [&](std::string id, const std::string& dir) {
    // finished() files the recording under Show, so it is moved and its row rewritten to match the
    // new place.
    Record r = finished(id);
    const std::string path = dir + "/" + id + ".ts";
    fs::create_directories(dir);
    fs::rename(r.x.path, path);
    r.x.path = path;
    r.x.file_mtime_nano = mtime_of(path);
    store(r);
    return r;
  };
  const std::string show = tv_dir_ + "/Harbour";
  const std::string season = show + "/Season 01";
  const std::string other = tv_dir_ + "/Kept";
  const Record a = in("a", season), b = in("b", season), c = in("c", other);
  // No row knows this file, so rmdir fails on the folder and the climb ends there.
  std::ofstream(other + "/c.en.srt") << "a person's own subtitles";
  const struct {
    std::string_view what;
    std::string id;
    // Deleting b removes "Season 01", then "Harbour", and stops at the library root, which is
    // never removed.
    std::vector<std::pair<std::string, bool>> exists;  // after the delete
  } cases[] = {
      {"another recording is left beside it", a.rec.id, {{season, true}, {show, true}}},
      {"the last one of its folders", b.rec.id, {{season, false}, {show, false}, {tv_dir_, true}}},
      {"a file of someone else's is left", c.rec.id, {{other, true}, {other + "/c.en.srt", true}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(svc_->delete_recording(ctx_, k.id, false).has_value());
    for (const auto& [path, kept] : k.exists) EXPECT_EQ(fs::exists(path), kept) << path;
  }
}

// Covers both calls that take paths: owned_paths, which only reports, and delete_paths, which
// leaves out paths that aren't a finished recording's but stops when a delete fails.
TEST_F(DvrLibraryFiles, DeletingByPathTakesOnlyExactRowsAndStopsAtTheFirstError) {
  const Record a = finished("a");
  const Record failed = finished("failed", "failed");
  Record touched = finished("touched");
  // Makes this the recording whose delete fails: its row is found and finished, but the file no
  // longer matches it.
  touched.x.file_mtime_nano += 1;
  store(touched);
  const Record b = finished("b");
  const std::string stray = tv_dir_ + "/Show/stray.ts";
  std::ofstream(stray) << "not recorded";

  auto owned = svc_->owned_paths(ctx_, std::vector<std::string>{a.x.path, failed.x.path, stray,
                                                                tv_dir_ + "/Show/../Show/a.ts"});
  ASSERT_TRUE(owned.has_value());
  ASSERT_EQ(owned->size(), 1u) << "only the finished recording's exact path";
  EXPECT_EQ(owned->front().path, a.x.path);

  // Only the stored text counts: the same file spelt another way is no row.
  const std::string respelt = tv_dir_ + "/Show/../Show/b.ts";
  // The order is the test. The first three are passed over without an error, a is deleted, touched
  // fails, and b is never reached.
  const std::vector<std::string> paths{stray,    failed.x.path,  respelt,
                                       a.x.path, touched.x.path, b.x.path};
  const DeletedRecordings out = svc_->delete_paths(ctx_, paths, false);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->is(kInvalidRecordingRequest));
  // What was done before the failure is still reported next to the error: one file, a's 14 bytes.
  EXPECT_EQ(out.count, 1);
  EXPECT_EQ(out.bytes, a.rec.bytes);
  EXPECT_FALSE(fs::exists(a.x.path));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(failed.x.path));
  EXPECT_TRUE(fs::exists(touched.x.path));
  EXPECT_TRUE(fs::exists(b.x.path)) << "nothing after the failure";
  EXPECT_EQ(state("a"), "deleted");
  EXPECT_EQ(state("b"), "done");
  // What was deleted before the failure is in the log, by name.
  EXPECT_EQ(lines_->with("recording deleted"),
            std::vector<std::string>{"recording deleted id=a file=Show/a.ts"});

  // Finding nothing to delete is a success with zero counts.
  const DeletedRecordings none = svc_->delete_paths(ctx_, std::vector<std::string>{stray}, true);
  EXPECT_FALSE(none.error.has_value());
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.bytes, 0);
}

// Retention is reached through tick(), when the newest recording's file turns up in the library.
// Each pass has its own rule, so recordings left by an earlier pass belong to another series.
TEST_F(DvrLibraryFiles, RetentionKeepsTheNewestWhenARecordingJoinsTheLibrary) {
  const struct {
    int64_t keep;
    std::vector<std::string> left;  // of the five finished ones, oldest first
  } cases[] = {
      {0, {"r0", "r1", "r2", "r3", "r4"}},
      {1, {"r4"}},
      {3, {"r2", "r3", "r4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    const std::string rule_id = rule(c.keep);
    auto id = [&](std::string_view n) { return fmt::format("{}-{}", rule_id, n); };
    // Oldest: one still being published, which never counts.
    Record pending = finished(id("pending"), "partial", 20, rule_id);
    // A partial state still makes it a candidate for retention, but the delete is refused and it
    // uses up one turn. With keep 3 there are six candidates and three turns: this one is passed
    // over, r0 and r1 go, and r2 to r4 stay.
    pending.rec.reason = "finish_pending";
    store(pending);
    // An in-between failure does not count either.
    finished(id("failed"), "failed", 15, rule_id);
    // Started 10, 9, 8, 7 and 6 hours before the clock, so r0 is the oldest and r4 the newest.
    std::vector<Record> five;
    for (int i = 0; i < 5; ++i)
      five.push_back(finished(id(fmt::format("r{}", i)), "done", 10 - i, rule_id));
    // Only the newest is not in the library yet; its file joins now.
    for (int i = 0; i < 4; ++i) {
      five[i].rec.media_file_id = media_file(five[i].x.path);
      store(five[i]);
    }
    // The file is known to the library, but r4's row doesn't name it yet; tick() has to make that
    // link.
    media_file(five[4].x.path);
    svc_->tick(ctx_, clock_.now());
    // Without the link, retention might not have run, and the keep 0 case would pass for the wrong
    // reason.
    ASSERT_TRUE(stored(five[4].rec.id).rec.media_file_id.has_value());
    std::vector<std::string> left;
    // A recording counts as left only if its row and its file both survived.
    for (int i = 0; i < 5; ++i)
      if (state(five[i].rec.id) == "done" && fs::exists(five[i].x.path))
        left.push_back(fmt::format("r{}", i));
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(state(pending.rec.id), "partial");
    EXPECT_TRUE(fs::exists(pending.x.path));
    EXPECT_EQ(state(id("failed")), "failed");
  }
}

// Four recordings and one plain file cover the possible answers: ads found, analysed without ads,
// not analysed yet, deleted, and not a recording.
TEST_F(DvrLibraryFiles, ProvenanceOfRecordedFilesComesInOneRead) {
  Record found = finished("found", "done", 5, rule(0));
  Record analysed = finished("analysed", "done", 4);
  Record waiting = finished("waiting", "partial", 3);
  Record gone = finished("gone", "done", 2);
  Record* with_files[] = {&found, &analysed, &waiting, &gone};
  for (Record* r : with_files) {
    r->rec.media_file_id = media_file(r->x.path);
    store(*r);
  }
  // Marked deleted only after it got its media file id, so the row still names a file and
  // metadata() has to skip it by state.
  gone.rec.state = "deleted";
  store(gone);
  const int64_t plain = media_file(tv_dir_ + "/Show/plain.mkv");
  // The version 2 written here equals kAdAnalysisVersion, so these two files count as analysed;
  // waiting gets no such row.
  for (int64_t file : {*found.rec.media_file_id, *analysed.rec.media_file_id}) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO segment_analyses (media_file_id, source, algo_version, "
                         "file_mtime, file_size) VALUES (?, 'blackframe', 2, 'x', 14)",
                         file)
                    .has_value());
  }
  // Only found gets a break. Analysed without one, the other file reads "none".
  ASSERT_TRUE(q_->exec(ctx_,
                       "INSERT INTO media_segments (media_file_id, kind, start_ms, end_ms, source) "
                       "VALUES (?, 'commercial', 1000, 31000, 'blackframe')",
                       *found.rec.media_file_id)
                  .has_value());
  const int64_t ids[] = {*found.rec.media_file_id, *analysed.rec.media_file_id,
                         *waiting.rec.media_file_id, *gone.rec.media_file_id, plain};
  // The setting changes only the answer for waiting: "finding" while the search is on, "none" when
  // it is off.
  for (bool find_ads : {true, false}) {
    SCOPED_TRACE(find_ads ? "finding ads" : "not finding ads");
    auto s = svc_->settings(ctx_);
    ASSERT_TRUE(s.has_value());
    // Changes a copy of the current settings, so the others keep their values.
    s->find_ads = find_ads;
    ASSERT_TRUE(svc_->set_settings(ctx_, *s).has_value());
    auto got = svc_->metadata(ctx_, ids);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 3u) << "deleted recordings and other files have none";
    EXPECT_EQ(got->at(*found.rec.media_file_id).ad_breaks, "found");
    EXPECT_EQ(got->at(*analysed.rec.media_file_id).ad_breaks, "none");
    EXPECT_EQ(got->at(*waiting.rec.media_file_id).ad_breaks, find_ads ? "finding" : "none");
    const Provenance& p = got->at(*found.rec.media_file_id);
    EXPECT_EQ(p.channel, "Five");
    EXPECT_EQ(p.number, "5.1");
    EXPECT_EQ(p.started_at.unix(), found.rec.started_at->unix());
    EXPECT_EQ(p.rule_id, found.rec.rule_id);
    const json::value j = json::to_value(got->at(*waiting.rec.media_file_id));
    // waiting has no rule and no gaps: the empty rule id is left out of the JSON, while gaps is
    // still written as an array.
    EXPECT_FALSE(j.as_object().contains("ruleId"));
    EXPECT_TRUE(j.at("gaps").is_array());
  }
  // No ids gives an empty map before any query is made.
  auto none = svc_->metadata(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vc::dvr
