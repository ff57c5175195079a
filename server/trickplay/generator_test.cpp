/*
 * Tests the generator against a catalogue database, a temporary folder and a fake clock whose
 * recorded sleeps show the waits without spending them. Most tests replace the sheet maker with a
 * function that writes small JPEG headers and notes its calls, so the order of work can be
 * compared exactly; a few run the real FFmpeg and look at the pictures. Tests of the loop start
 * run() on a worker and poll for the outcome, while the others call run_once or sweep directly.
 * Generators from the fixture's helper share one folder, bus and log recorder, so a second one in
 * a test sees what the first left on disk.
 */
#include "trickplay/generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <fmt/format.h>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "base/worker.h"
#include "db/catalogue_test_db.h"
#include "db/time_text.h"
#include "events/events.h"
#include "ffexec/ffexec.h"
#include "trickplay/trickplay_testing.h"

namespace vc::trickplay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::jpeg_head;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The decibels of PSNR, in grey, between tile `tile` of a sheet and a
// reference picture FFmpeg reads from `ref`, scaled to the tile; "inf"
// counts as 100.
double tile_psnr(const std::string& sheet, int64_t tile, const std::vector<std::string>& ref) {
  // Tiles lie row by row, ten to a row, each 320 × 180. Tile 57 is in column 7 of row 5, so x is
  // 2240 and y is 900.
  const int64_t x = (tile % 10) * 320, y = (tile / 10) * 180;
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-i", sheet};
  a.insert(a.end(), ref.begin(), ref.end());
  a.insert(a.end(), {"-lavfi",
                     fmt::format("[0:v]crop=320:180:{}:{},format=gray[a];"
                                 "[1:v]scale=320:180,format=gray[b];[a][b]psnr",
                                 x, y),
                     "-frames:v", "1", "-f", "null", "-"});
  auto cmd = ffexec::command(Context{}, "ffmpeg", a);
  EXPECT_TRUE(cmd->run());
  // The psnr filter reports its average in FFmpeg's log, so the number is picked out of the kept
  // end of that output.
  const std::string tail = cmd->tail().string();
  std::smatch m;
  if (!std::regex_search(tail, m, std::regex("average:([0-9.]+|inf)"))) {
    ADD_FAILURE() << tail;
    // The failure is already noted; 0 lets the caller's comparisons go on.
    return 0;
  }
  return m[1] == "inf" ? 100.0 : std::stod(m[1]);
}

// The clip is made once for the suite and shared by its tests; the clock, bus, log and library are
// new for each test.
class GeneratorTest : public db::testing::CatalogueDb {
 protected:
  static void SetUpTestSuite() { clip = new fixtures::Clip(); }
  static void TearDownTestSuite() {
    delete clip;
    clip = nullptr;
  }

  void SetUp() override {
    // The base comes first, because library() writes to the database it sets up.
    CatalogueDb::SetUp();
    lib_ = library("movie", "/m");
  }

  // Adds only a database row; nothing is created at path, so just the tests that pass a real file
  // can run FFmpeg on it. Size and modification time are the same for each file, which lets a test
  // work out the version by itself.
  int64_t video(std::string path, int64_t duration_ms, std::string first_seen = "2026-01-01",
                std::string hdr = "") {
    db::UpsertMediaFileParams p;
    p.library_id = lib_;
    p.path = std::move(path);
    p.size = 1234;
    p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
    p.duration_ms = duration_ms;
    p.video_codec = "h264";
    p.hdr = std::move(hdr);
    const int64_t id = q_->upsert_media_file(ctx_, p)->id;
    // Set by a separate update, since the parameters above carry no first-seen time. It decides
    // the order in which a pass takes the files.
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET first_seen_at = ? WHERE id = ?",
                         first_seen + "T00:00:00.000Z", id));
    return id;
  }

  // Folder, clock, change counters and log are overwritten whatever the caller gave. Free space is
  // replaced only when absent: 100 GiB is far above the limit, so the disk of the machine running
  // the tests plays no part.
  std::unique_ptr<Generator> generator(GeneratorOptions o = {}) {
    o.dir = dir_.file("trickplay");
    o.clock = &clock_;
    o.changes = &pool_->changes();
    o.log = log_;
    if (!o.free) o.free = [](const std::string&) -> Result<uint64_t> { return 100ull << 30; };
    return std::make_unique<Generator>(*q_, &bus_, std::move(o));
  }

  // A sheet maker that writes a small picture header and notes each call.
  SheetMaker fake_sheets(std::vector<int64_t>& made, int64_t fail_at = -1) {
    // Writes only job.out, one sheet a call, even when the job asks for more. The generator then
    // starts another run for the next missing sheet, so made gets one entry for each sheet. The
    // default fail_at of -1 matches no sheet, and made must outlive the generator.
    return [&made, fail_at](const Context&, const SheetJob& job) -> Status {
      made.push_back(job.sheet);
      if (job.sheet == fail_at) return fail(ErrorKind::Invalid, "ffmpeg: broken frame");
      // The generator reads just the picture's size from the first sheet, so a header is enough.
      // 3200 × 1800 gives tiles of 320 × 180.
      return io::write_file_atomic(job.out, jpeg_head(3200, 1800));
    };
  }

  Result<db::Trickplay> row(int64_t id) { return q_->get_trickplay(ctx_, id); }

  static fixtures::Clip* clip;
  vc::testing::FakeClock clock_;
  events::Bus bus_;
  int64_t lib_ = 0;
  std::pair<log::Logger, std::shared_ptr<vc::testing::LogRecorder>> recorder_ =
      vc::testing::LogRecorder::make();
  // Initialised from recorder_, so it must stay declared after it.
  log::Logger log_ = recorder_.first;
};
fixtures::Clip* GeneratorTest::clip = nullptr;

TEST_F(GeneratorTest, MakesTheSheetsOfARealClip) {
  // 1,010 s at one tile every 10 s is 101 tiles: sheet 0 is full with 100 and sheet 1 holds one.
  const int64_t id = video(clip->path, 1'010'000);
  // Subscribed before the pass, so the announcement is waiting when it is looked for below.
  auto sub = bus_.subscribe();
  auto g = generator();
  ASSERT_TRUE(g->run_once(ctx_));

  auto r = row(id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, "done") << r->error;
  // The last argument is the tone, empty for a file that is not HDR.
  EXPECT_EQ(r->version, version(1234, "2026-01-01T00:00:00.000Z", ""));
  EXPECT_EQ(r->algo_version, 1);
  EXPECT_EQ(r->tiles, 101);
  EXPECT_EQ(r->sheets, 2);
  EXPECT_EQ(r->width, 320);
  EXPECT_EQ(r->height, 180);
  EXPECT_EQ(r->interval_ms, 10000);
  const std::string set = file_dir(g->dir(), id, r->version);
  // The row's byte count covers the sheets only, not the manifest beside them.
  EXPECT_EQ(r->bytes, static_cast<int64_t>(fs::file_size(set + "/000.jpg") +
                                           fs::file_size(set + "/001.jpg")));
  EXPECT_EQ(
      *io::read_file(set + "/manifest.json"),
      R"({"intervalMs":10000,"width":320,"height":180,"columns":10,"rows":10,"count":101,"sheets":2})");
  // The building folder was renamed into place, not copied, so it is gone.
  EXPECT_FALSE(fs::exists(tmp_dir(g->dir(), id, r->version)));
  EXPECT_TRUE(g->done(ctx_, id, 1234, "2026-01-01T00:00:00.000Z").second);
  // Owner-only like the rest of the data folder, whatever the umask.
  for (const auto& e : fs::recursive_directory_iterator(g->dir())) {
    SCOPED_TRACE(e.path().string());
    const auto perms = e.status().permissions() & fs::perms::all;
    EXPECT_EQ(perms, e.is_directory() ? fs::perms::owner_all
                                      : fs::perms::owner_read | fs::perms::owner_write);
  }

  // Tile k shows the frame at k × 10 s: it is closer to that frame than to
  // its neighbour's.
  for (int64_t k : {3, 57}) {
    SCOPED_TRACE(k);
    auto at = [&](int64_t s) {
      return std::vector<std::string>{"-ss", std::to_string(s), "-i", clip->path};
    };
    const double right = tile_psnr(set + "/000.jpg", k, at(k * 10));
    // For tile 3 the neighbours are the frames at 20 s and 40 s, against its own at 30 s. The
    // margin of 1 dB keeps a near tie from passing.
    for (int64_t other : {k * 10 - 10, k * 10 + 10})
      EXPECT_GT(right, tile_psnr(set + "/000.jpg", k, at(other)) + 1) << other;
  }
  // Sheet 1 holds the last picture, then black.
  const std::vector<std::string> black = {"-f", "lavfi", "-i", "color=black:size=320x180"};
  // Low PSNR against black means there is a real picture; the unused tiles 1 and 99 must come
  // close to black, with room left for JPEG losses.
  EXPECT_LT(tile_psnr(set + "/001.jpg", 0, black), 20);
  EXPECT_GT(tile_psnr(set + "/001.jpg", 1, black), 30);
  EXPECT_GT(tile_psnr(set + "/001.jpg", 99, black), 30);

  // One announcement, to admins only.
  auto ev = sub.try_next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, events::kTrickplayReady);
  EXPECT_EQ(json::serialize(*ev->data), fmt::format(R"({{"fileId":{}}})", id));
  ASSERT_TRUE(ev->to);
  EXPECT_EQ(ev->to->user_id, 0);
  EXPECT_FALSE(ev->to->private_);
  EXPECT_FALSE(ev->to->anywhere);
  EXPECT_EQ(recorder_.second->count("seek thumbnails made"), 1);

  // Nothing is left to do.
  ASSERT_TRUE(g->run_once(ctx_));
  // Still one, because a pass that finds no file to work on logs no such line.
  EXPECT_EQ(recorder_.second->count("seek thumbnails made"), 1);
}

TEST_F(GeneratorTest, ResumesAnInterruptedFileAndReplacesOtherVersions) {
  // 5,700 s is 570 tiles, which fill five sheets and put 70 on a sixth.
  const int64_t id = video("/m/long.mkv", 5'700'000);
  const std::string ver = version(1234, "2026-01-01T00:00:00.000Z", "");
  std::vector<int64_t> made;
  auto g = generator({.make_sheet = fake_sheets(made)});
  // Sheets 000 and 001 of this version wait in the building folder; an
  // older version's finished set is in the bucket.
  const std::string building = tmp_dir(g->dir(), id, ver);
  fs::create_directories(building);
  // Sheet 000 needs a real header, since the tile size is read from it at the end.
  ASSERT_TRUE(io::write_file_atomic(building + "/000.jpg", jpeg_head(3200, 1800)));
  // One byte is enough for a later sheet: it is kept when it is a regular file that is not empty,
  // and its content is not looked at.
  ASSERT_TRUE(io::write_file_atomic(building + "/001.jpg", "x"));
  ASSERT_TRUE(io::write_file_atomic(building + "/002.jpg", ""));  // empty: made again
  const std::string old = file_dir(g->dir(), id, "00000000");
  fs::create_directories(old);
  // Adding 256 leaves the bucket unchanged, so this folder lies beside the first file's sets and
  // only the id in its name tells them apart.
  const std::string other_file = file_dir(g->dir(), id + 256, "00000000");
  fs::create_directories(other_file);

  ASSERT_TRUE(g->run_once(ctx_));
  // Sheets 0 and 1 are taken as they are, and the empty 002 is made again along with the rest.
  EXPECT_THAT(made, ElementsAre(2, 3, 4, 5));
  auto r = row(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "done");
  EXPECT_EQ(r->tiles, 570);
  EXPECT_EQ(r->sheets, 6);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(other_file));  // another file in the same bucket
  EXPECT_TRUE(fs::exists(file_dir(g->dir(), id, ver) + "/manifest.json"));
}

TEST_F(GeneratorTest, AFileThatFailsIsRecordedAndThePassGoesOn) {
  const int64_t bad = video("/m/bad.mkv", 5'700'000, "2026-02-01");
  // 600 s is 60 tiles on one sheet, so the maker that fails at sheet 2 never fails for this file.
  const int64_t good = video("/m/good.mkv", 600'000, "2026-01-01");
  std::vector<int64_t> made;
  auto g = generator({.make_sheet = fake_sheets(made, 2)});
  ASSERT_TRUE(g->run_once(ctx_));
  EXPECT_THAT(made, ElementsAre(0, 1, 2, 0));  // newest first; the second file goes on

  auto r = row(bad);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->error, "ffmpeg: broken frame");
  // Tiles and width are filled in only once a set is finished, so a failed row keeps zeros.
  EXPECT_EQ(r->tiles, 0);
  EXPECT_EQ(r->width, 0);
  EXPECT_FALSE(fs::exists(tmp_dir(g->dir(), bad, r->version)));
  EXPECT_EQ(row(good)->status, "done");
  EXPECT_EQ(recorder_.second->count("could not make seek thumbnails"), 1);
  EXPECT_EQ(recorder_.second->count("seek thumbnails made"), 1);

  // Not tried again until the file changes.
  made.clear();
  // The failed row stands for this size and modification time, so the file is not listed again.
  ASSERT_TRUE(g->run_once(ctx_));
  EXPECT_TRUE(made.empty());
  // A new size no longer matches the row and gives a new version, so the work starts over at sheet
  // 0.
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET size = 99 WHERE id = ?", bad));
  ASSERT_TRUE(g->run_once(ctx_));
  EXPECT_THAT(made, ElementsAre(0, 1, 2));
}

TEST_F(GeneratorTest, AFirstSheetThatIsNoPictureFailsTheFileWithoutALogLine) {
  // 60 s is six tiles, so there is a single sheet to make.
  const int64_t id = video("/m/a.mkv", 60'000);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The cases fail at different points. The first two get through the sheet loop and are refused
  // when the set is measured, one for its header and one because 9 / 10 is 0; the empty file is
  // already refused in the loop.
  const Case cases[] = {
      {"not a JPEG", "GIF89a......", "read the first sheet: "},
      {"narrower than the grid", jpeg_head(9, 1800), "first sheet is 9 × 1800"},
      // A run that says it made its sheets is not started again forever.
      {"an empty file", "", "ffmpeg made no picture for sheet 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failed row of the case before would otherwise keep the file out of the pass.
    ASSERT_TRUE(q_->delete_all_trickplay(ctx_));
    auto g = generator({.make_sheet = [&](const Context&, const SheetJob& job) {
      return io::write_file_atomic(job.out, c.bytes);
    }});
    ASSERT_TRUE(g->run_once(ctx_));
    auto r = row(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "failed");
    EXPECT_THAT(r->error, HasSubstr(c.want));
    EXPECT_FALSE(fs::exists(tmp_dir(g->dir(), id, r->version)));
  }
  // Here the reason is kept in the row alone; the log line belongs to runs that report a failure
  // themselves.
  EXPECT_EQ(recorder_.second->count("could not make seek thumbnails"), 0);
}

TEST_F(GeneratorTest, FfmpegThatCannotRunEndsThePassWithoutARow) {
  const int64_t a = video("/m/a.mkv", 60'000, "2026-02-01");
  video("/m/b.mkv", 60'000, "2026-01-01");
  int calls = 0;
  auto g = generator({.make_sheet = [&](const Context&, const SheetJob&) -> Status {
    ++calls;
    // The changed message does not hide the error's identity: is() still matches it below.
    return fail(Error(kErrCouldNotRun).with_message("could not run ffmpeg: no such file: "));
  }});
  Status st = g->run_once(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrCouldNotRun));
  // The pass ended at the first file, so the second was not tried.
  EXPECT_EQ(calls, 1);
  // Without a row the next pass lists the file again, and the building folder is there to resume
  // from.
  EXPECT_FALSE(row(a));
  EXPECT_TRUE(fs::exists(tmp_dir(g->dir(), a, version(1234, "2026-01-01T00:00:00.000Z", ""))));
}

TEST_F(GeneratorTest, WaitsWhilePlayingAndWhileTheDiskIsLowAndSaysSo) {
  const int64_t id = video("/m/a.mkv", 2'500'000);  // three sheets
  ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET size = 1234 WHERE id = ?", id));
  std::vector<int64_t> made;
  int busy_checks = 0;
  int free_checks = 0;
  std::vector<TrickplayStatus> making, low;
  // The callbacks need the generator that is built from them, so the pointer is filled in
  // afterwards. They run only inside run_once, when it is set.
  Generator* self = nullptr;
  // The first two checks answer yes. This maker never calls go_on, so the checks counted here all
  // come from the wait before each run.
  GeneratorOptions o{.busy = [&] { return ++busy_checks <= 2; },
                     .free = [&](const std::string& at) -> Result<uint64_t> {
                       // The thumbnail folder's parent when it is not there yet.
                       EXPECT_TRUE(at == dir_.file("trickplay") || at == dir_.path()) << at;
                       ++free_checks;
                       if (free_checks == 1) return fail(ErrorKind::Internal, "statvfs failed");
                       // Asked during the third reading, when the pause set after the second one
                       // still stands.
                       if (free_checks == 3) low.push_back(*self->status(ctx_));
                       // One byte under 5 GiB is too little; the value returned after it, exactly
                       // 5 GiB, is enough.
                       if (free_checks == 2 || free_checks == 3) return 5'368'709'119ull;
                       return 5'368'709'120ull;
                     }};
  o.make_sheet = [&](const Context&, const SheetJob& job) {
    made.push_back(job.sheet);
    // The maker can ask for the status because no lock that status needs is held while it runs.
    making.push_back(*self->status(ctx_));
    return io::write_file_atomic(job.out, jpeg_head(3200, 1800));
  };
  auto g = generator(std::move(o));
  self = g.get();
  ASSERT_TRUE(g->run_once(ctx_));
  // Two checks busy (15 s each), then 2 minutes after the last of them in
  // steps of at most 15 s; a failing free-space read counts as enough;
  // then the low disk twice before the second sheet, 60 s each.
  std::vector<Duration> want(10, 15s);
  want.push_back(60s);
  want.push_back(60s);
  // Ten sleeps of 15 s: two while busy, then eight for the 2 minutes. Those count from the third
  // check, since a play seen at the check before is taken to have lasted until then.
  EXPECT_EQ(clock_.sleeps(), want);
  EXPECT_THAT(made, ElementsAre(0, 1, 2));

  ASSERT_EQ(making.size(), 3u);
  EXPECT_TRUE(making[1].running);
  EXPECT_TRUE(making[1].paused.empty());
  ASSERT_TRUE(making[1].current);
  EXPECT_EQ(making[1].current->file_id, id);
  EXPECT_EQ(making[1].current->title, "a.mkv");  // no title: the file's name
  EXPECT_EQ(making[1].current->sheet, 2);
  EXPECT_EQ(making[1].current->sheets, 3);
  // A pass that is not paused leaves the field out of the JSON instead of sending an empty text.
  EXPECT_EQ(json::serialize(json::to_value(making[1])).find("paused"), std::string::npos);

  ASSERT_EQ(low.size(), 1u);
  EXPECT_TRUE(low[0].running);
  EXPECT_EQ(low[0].paused, "lowDisk");
  EXPECT_EQ(low[0].free_bytes, 5'368'709'119);
  // The progress of the first sheet is not cleared between sheets, so it is the status that holds
  // it back during a pause.
  EXPECT_FALSE(low[0].current);  // not while paused

  // Once the pass returns, everything that described it is cleared and only the counts remain.
  const auto after = *g->status(ctx_);
  EXPECT_FALSE(after.running);
  EXPECT_TRUE(after.paused.empty());
  EXPECT_FALSE(after.current);
  EXPECT_EQ(after.done, 1);
  EXPECT_EQ(after.files, 1);
}

TEST_F(GeneratorTest, APlayDuringARunStopsItAndTheNextRunStartsAfterItsSheets) {
  const int64_t id = video("/m/a.mkv", 2'500'000);  // 250 tiles on three sheets
  int playing = 0;                                  // busy checks still to answer yes
  std::vector<std::pair<int64_t, int64_t>> runs;
  std::vector<int64_t> shown;
  Generator* self = nullptr;
  // Each yes uses up one of playing, and the count does not go below zero.
  GeneratorOptions o{.busy = [&] { return playing > 0 && playing-- > 0; }};
  o.make_sheet = [&](const Context&, const SheetJob& job) -> Status {
    runs.emplace_back(job.sheet, job.sheets);
    // Sheets already made are taken off: the second run starts at sheet 1 and gets 150 tiles.
    EXPECT_EQ(job.tiles, 250 - job.sheet * 100);
    const std::string folder(path::dir(job.out));
    // Unlike the fixture's fake maker, this one writes all the sheets of its job in one call, as
    // one FFmpeg run does, and asks after each whether to go on.
    for (int64_t k = 0; k < job.sheets; ++k) {
      EXPECT_TRUE(io::write_file_atomic(path::join(folder, sheet_name(job.sheet + k)),
                                        jpeg_head(3200, 1800)));
      // Two yes answers: go_on takes the first and stops the run, and the wait before the next run
      // takes the second.
      if (runs.size() == 1) playing = 2;  // a play begins once the first sheet is made
      if (!job.go_on(k + 1)) return fail(kErrSheetsStopped);
      // The second run starts at sheet index 1. After its first sheet the status shows 1 + 1 + 1 =
      // 3, and after its second 4 is held down to 3.
      shown.push_back(self->status(ctx_)->current->sheet);
    }
    return ok();
  };
  auto g = generator(std::move(o));
  self = g.get();
  ASSERT_TRUE(g->run_once(ctx_));
  // Sheet 0 was finished before the stop and is kept, so the second run is asked for the other
  // two.
  EXPECT_THAT(runs,
              ElementsAre(std::pair<int64_t, int64_t>{0, 3}, std::pair<int64_t, int64_t>{1, 2}));
  // The sheet being made, as each of the second run's is finished.
  EXPECT_THAT(shown, ElementsAre(3, 3));
  // The play seen during the run, then once more: 15 s, then 2 minutes
  // after the last sign in steps of 15 s.
  EXPECT_EQ(clock_.sleeps(), std::vector<Duration>(9, 15s));
  auto r = row(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "done") << r->error;
  EXPECT_EQ(r->sheets, 3);
  // A run stopped for a play is not a failure and leaves no warning.
  EXPECT_EQ(recorder_.second->count("could not make seek thumbnails"), 0);
}

TEST_F(GeneratorTest, TheSwitchStopsAPassQuietlyAndStartsOneAtOnce) {
  const int64_t id = video("/m/a.mkv", 60'000);
  std::promise<void> started;
  // Atomic, because the maker runs on the pass's thread while the test reads the count.
  std::atomic<int> calls = 0;
  // Without a delay the first pass starts as soon as the loop runs.
  GeneratorOptions o{.timings = {.delay = 0s}};
  o.make_sheet = [&](const Context& ctx, const SheetJob& job) -> Status {
    // Only the first call blocks and sets the promise; setting a promise twice would throw.
    if (calls++ == 0) {
      started.set_value();
      ctx.wait();  // as FFmpeg is killed when the context ends
      return fail(ctx.err().value_or(Error(kCanceled)));
    }
    return io::write_file_atomic(job.out, jpeg_head(3200, 1800));
  };
  auto g = generator(std::move(o));
  Worker w = Worker::start(ctx_, [&](const Context& c) { g->run(c); });
  // Waits until the maker is at work, so the switch goes off in the middle of a sheet and not
  // before the pass.
  started.get_future().wait();
  g->set_enabled(false);
  ASSERT_TRUE(vc::testing::eventually([&] { return !g->status(ctx_)->running; }));
  // An interrupted file has no outcome yet: there is no row, and its building folder stays for the
  // next pass.
  EXPECT_FALSE(row(id));
  const std::string ver = version(1234, "2026-01-01T00:00:00.000Z", "");
  EXPECT_TRUE(fs::exists(tmp_dir(g->dir(), id, ver)));
  EXPECT_EQ(recorder_.second->count("seek thumbnails stopped"), 0);
  EXPECT_EQ(recorder_.second->count("could not make seek thumbnails"), 0);

  // Going from off to on wakes the loop, which starts the pass that finishes the file.
  g->set_enabled(true);
  ASSERT_TRUE(vc::testing::eventually([&] {
    auto r = row(id);
    return r && r->status == "done";
  }));
  // One call was cut short and one made the only sheet.
  EXPECT_EQ(calls.load(), 2);
  // The loop uses g and the locals above by reference, so it has to end before they go out of
  // scope. The bound of 20 s is real time, not the fake clock's.
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + 20s));
}

TEST_F(GeneratorTest, APlayAnnouncedOnTheBusHoldsTheNextSheetForTwoMinutes) {
  const int64_t id = video("/m/a.mkv", 60'000);
  std::vector<int64_t> made;
  auto g =
      generator({.timings = {.delay = std::chrono::hours(1)}, .make_sheet = fake_sheets(made)});
  Worker w = Worker::start(ctx_, [&](const Context& c) { g->run(c); });
  // An event published before the loop has subscribed would not reach it.
  ASSERT_TRUE(vc::testing::eventually([&] { return bus_.subscriber_count() == 1; }));
  // Published before wake. The loop handles the events of a round before it starts a pass, so the
  // play is noted by the time the pass asks for its turn.
  bus_.publish(events::kActivityStarted, json::object{});
  g->wake();
  ASSERT_TRUE(vc::testing::eventually([&] {
    auto r = row(id);
    return r && r->status == "done";
  }));
  // Nothing played at the check itself: 2 minutes from the announcement,
  // in steps of 15 s.
  EXPECT_EQ(clock_.sleeps(), std::vector<Duration>(8, 15s));
  EXPECT_TRUE(w.join_until(std::chrono::steady_clock::now() + 20s));
}

TEST_F(GeneratorTest, SweepKeepsWhatCanStillBeUsed) {
  std::vector<int64_t> made;
  auto g = generator({.make_sheet = fake_sheets(made)});
  const std::string mtime = "2026-01-01T00:00:00.000Z";
  // The generator runs on the fake clock, so the ages below must be counted from it too.
  const Time now = clock_.now();
  auto set_missing = [&](int64_t id, std::string updated_at) {
    ASSERT_TRUE(q_->exec(ctx_,
                         "UPDATE media_files SET status = 'missing', updated_at = ? WHERE id = ?",
                         updated_at, id));
  };
  // Writes a finished row and an empty folder for it; no sheets are needed, as the sweep is
  // expected to go by rows and folder names.
  auto finished = [&](int64_t id, std::string ver) {
    db::UpsertTrickplayParams p{.media_file_id = id,
                                .version = ver,
                                .algo_version = 1,
                                .file_size = 1234,
                                .file_mtime = mtime,
                                .status = "done"};
    ASSERT_TRUE(q_->upsert_trickplay(ctx_, p));
    fs::create_directories(file_dir(g->dir(), id, ver));
  };
  // Both versions are of the same unchanged file and differ only in the tone.
  const std::string cur = version(1234, mtime, "");
  const std::string zs = version(1234, mtime, "zscale");

  const int64_t kept = video("/m/kept.mkv", 60'000);
  finished(kept, cur);
  const int64_t days29 = video("/m/29.mkv", 60'000);
  finished(days29, cur);
  // 29 and 31 days lie on either side of the 30-day limit.
  set_missing(days29, db::format_time(now.add(-std::chrono::hours(24 * 29))));
  const int64_t days31 = video("/m/31.mkv", 60'000);
  finished(days31, cur);
  set_missing(days31, db::format_time(now.add(-std::chrono::hours(24 * 31))));
  const int64_t no_time = video("/m/notime.mkv", 60'000);
  finished(no_time, cur);
  // With an empty time nobody can tell how long the file has been missing, so its set is expected
  // to stay.
  set_missing(no_time, "");
  const int64_t gone = video("/m/gone.mkv", 60'000);  // its folder deleted by hand
  finished(gone, cur);
  // Leaves a finished row without its folder.
  fs::remove_all(file_dir(g->dir(), gone, cur));
  const int64_t upper = video("/m/upper.mkv", 60'000);
  {
    db::UpsertTrickplayParams p{.media_file_id = upper,
                                .version = cur,
                                .algo_version = 1,
                                .file_size = 1234,
                                .file_mtime = mtime,
                                .status = "done"};
    ASSERT_TRUE(q_->upsert_trickplay(ctx_, p));
  }
  std::string upper_ver = cur;
  // The same version in capitals names a different folder where case matters. The row's own
  // spelling is the one that stays.
  for (auto& c : upper_ver) c = static_cast<char>(std::toupper(c));
  fs::create_directories(file_dir(g->dir(), upper, upper_ver));
  fs::create_directories(file_dir(g->dir(), upper, cur));
  // Building folders: resumable, of the finished version, of a changed
  // file, of no file, unreadable; a stray file in tmp and one at the top.
  const int64_t building = video("/m/building.mkv", 60'000);
  const int64_t changed = video("/m/changed.mkv", 60'000);
  // This version is not finished and still fits the file as it is, so a pass could go on with it.
  fs::create_directories(tmp_dir(g->dir(), building, zs));
  // The set of this version is already finished, so the building folder has no more use.
  fs::create_directories(tmp_dir(g->dir(), kept, cur));
  // Built for a size of 99 while the file's row says 1234, so no pass would pick it up again.
  fs::create_directories(tmp_dir(g->dir(), changed, version(99, mtime, "")));
  fs::create_directories(tmp_dir(g->dir(), 9999, cur));
  fs::create_directories(g->dir() + "/tmp/junk");
  ASSERT_TRUE(io::write_file_atomic(g->dir() + "/tmp/stray", "x"));
  ASSERT_TRUE(io::write_file_atomic(g->dir() + "/stray", "x"));
  // An old version of a file, in a bucket whose name is not hexadecimal,
  // and a link under a bucket that must go as a link.
  fs::create_directories(g->dir() + "/zz/" + std::to_string(kept) + "-00000000");
  const std::string outside = dir_.file("outside");
  fs::create_directories(outside + "/keep");
  // The link's name reads like another old version of the kept file, so the sweep has to remove
  // it. What it points to must survive.
  fs::create_directory_symlink(outside, g->dir() + "/zz/" + std::to_string(kept) + "-11111111");

  auto n = g->sweep(ctx_);
  ASSERT_TRUE(n) << n.error().message();
  struct Case {
    const char* name;
    std::string path;
    bool stays;
  };
  const Case cases[] = {
      {"finished", file_dir(g->dir(), kept, cur), true},
      {"missing 29 days", file_dir(g->dir(), days29, cur), true},
      {"missing 31 days", file_dir(g->dir(), days31, cur), false},
      {"missing without a time", file_dir(g->dir(), no_time, cur), true},
      {"upper case", file_dir(g->dir(), upper, upper_ver), false},
      {"row's own", file_dir(g->dir(), upper, cur), true},
      {"resumable", tmp_dir(g->dir(), building, zs), true},
      {"of the finished version", tmp_dir(g->dir(), kept, cur), false},
      {"of a changed file", tmp_dir(g->dir(), changed, version(99, mtime, "")), false},
      {"of no file", tmp_dir(g->dir(), 9999, cur), false},
      {"unreadable name", g->dir() + "/tmp/junk", false},
      {"stray in tmp", g->dir() + "/tmp/stray", false},
      {"stray at the top", g->dir() + "/stray", true},
      {"old version", g->dir() + "/zz/" + std::to_string(kept) + "-00000000", false},
      {"link", g->dir() + "/zz/" + std::to_string(kept) + "-11111111", false},
      {"what the link named", outside + "/keep", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself; following it would judge the folder outside
    // instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays);
  }
  // The nine paths marked false above, with the stray file in tmp and the link counted like
  // folders.
  EXPECT_EQ(*n, 9);
  EXPECT_TRUE(row(kept));
  EXPECT_TRUE(row(days29));
  EXPECT_FALSE(row(days31));
  EXPECT_TRUE(row(no_time));
  // Without the row the file is listed as needing thumbnails.
  EXPECT_FALSE(row(gone));  // made again by the next pass
  EXPECT_TRUE(row(upper));

  // Deleting the whole folder by hand: every finished row goes.
  fs::remove_all(g->dir());
  ASSERT_TRUE(g->sweep(ctx_));
  // The rows that outlived the first sweep have now lost their folders as well.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM trickplay"), 0);
}

TEST_F(GeneratorTest, DoneSheetPathAndStatusOfAPlainSet) {
  const std::string mtime = "2026-01-01T00:00:00.000Z";
  const int64_t id = video("/m/hdr.mkv", 60'000, "2026-01-01", "hdr10");
  // The options capture this by reference, so the test can change the server's abilities while the
  // generator lives.
  bool cpu = false;
  std::vector<int64_t> made;
  auto g = generator(
      {.tone_mapping = [&] { return ToneMapping{.cpu = cpu}; }, .make_sheet = fake_sheets(made)});
  ASSERT_TRUE(g->run_once(ctx_));
  auto r = row(id);
  ASSERT_TRUE(r);
  // An HDR file on a server that cannot tone-map still gets a set, made without mapping and marked
  // as such.
  EXPECT_EQ(r->tone_map, "plain");
  const std::string ver = r->version;
  EXPECT_TRUE(g->done(ctx_, id, 1234, mtime).second);
  EXPECT_FALSE(g->done(ctx_, id, 1235, mtime).second);
  EXPECT_FALSE(g->done(ctx_, id, 1234, "2026-01-01T00:00:00Z").second);  // exact text
  EXPECT_FALSE(g->done(ctx_, id + 1, 1234, mtime).second);
  EXPECT_EQ(g->status(ctx_)->done, 1);

  // The server gains tone mapping: pending, though still offered.
  cpu = true;
  auto s = *g->status(ctx_);
  // The counts compare the tone with what the server can do now, while done() looks only at size
  // and modification time.
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.pending, 1);
  EXPECT_TRUE(g->done(ctx_, id, 1234, mtime).second);
  // Counts read once are read again after a write to either table.
  const int64_t other = video("/m/other.mkv", 60'000);
  // The count was read before this file was added, so the change to media_files must make the
  // status read it again.
  EXPECT_EQ(g->status(ctx_)->files, 2);
  // Written past the generator, so only the database's change counters can tell it that its counts
  // are old.
  ASSERT_TRUE(q_->upsert_trickplay(ctx_, {.media_file_id = other,
                                          .version = "00000000",
                                          .algo_version = 1,
                                          .file_size = 1234,
                                          .file_mtime = mtime,
                                          .status = "failed"}));
  EXPECT_EQ(g->status(ctx_)->failed, 1);
  ASSERT_TRUE(q_->delete_trickplay(ctx_, other));
  // Leaves just the HDR file for the pass further down.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM media_files WHERE id = ?", other));
  EXPECT_EQ(g->status(ctx_)->files, 1);

  std::string upper = ver;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    std::string version;
    int64_t sheet;
    bool found;
  };
  // 60 s fill one sheet, so 0 is the only valid index. The path text is exactly eight characters
  // long, so its length alone does not rule it out. A version without letters looks the same in
  // capitals, and the upper-case entry then falls back to text that is not hexadecimal.
  const Case cases[] = {
      {"sheet 0", ver, 0, true},
      {"sheet = count", ver, 1, false},
      {"negative", ver, -1, false},
      {"seven characters", ver.substr(0, 7), 0, false},
      {"nine characters", ver + "0", 0, false},
      {"upper case", upper == ver ? "ZZZZZZZZ" : upper, 0, false},
      {"not hexadecimal", "../../..", 0, false},
      {"another version", "00000000", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = g->sheet_path(ctx_, id, c.version, c.sheet);
    EXPECT_EQ(p.has_value(), c.found);
    if (p) {
      EXPECT_EQ(*p, file_dir(g->dir(), id, ver) + "/000.jpg");
    }
  }

  // The new set replaces the plain one.
  ASSERT_TRUE(g->run_once(ctx_));
  r = row(id);
  EXPECT_EQ(r->tone_map, "zscale");
  EXPECT_FALSE(fs::exists(file_dir(g->dir(), id, ver)));
  // An address that still names the replaced version no longer finds a sheet.
  EXPECT_FALSE(g->sheet_path(ctx_, id, ver, 0));

  // A finished row whose folder went: not done.
  fs::remove_all(file_dir(g->dir(), id, r->version));
  // The row still says done, so the answer must come from looking at the folder as well.
  EXPECT_FALSE(g->done(ctx_, id, 1234, mtime).second);
}

TEST_F(GeneratorTest, DeleteAllEmptiesRowsAndFolderWithoutFollowingLinks) {
  std::vector<int64_t> made;
  auto g = generator({.make_sheet = fake_sheets(made)});
  const int64_t id = video("/m/a.mkv", 60'000);
  // Never created: rows still go.
  ASSERT_TRUE(g->run_once(ctx_));
  ASSERT_TRUE(row(id));
  const std::string outside = dir_.file("outside");
  fs::create_directories(outside + "/keep");
  // The entry is a link to a folder outside; deleting must take the link and leave the folder it
  // names.
  fs::create_directory_symlink(outside, g->dir() + "/link");
  fs::create_directories(g->dir() + "/tmp/1-00000000");
  ASSERT_TRUE(g->delete_all(ctx_));
  EXPECT_FALSE(row(id));
  // The thumbnail folder itself stays and is empty.
  EXPECT_TRUE(fs::is_empty(g->dir()));
  EXPECT_TRUE(fs::exists(outside + "/keep"));

  GeneratorOptions o;
  // This folder is never created, and there is no bus either; the reset must cope with both.
  o.dir = dir_.file("never");
  Generator never(*q_, nullptr, std::move(o));
  // Inserted by hand because no pass has run for this generator. The id is free again, since the
  // reset above deleted its row.
  ASSERT_TRUE(
      q_->exec(ctx_,
               "INSERT INTO trickplay (media_file_id, version, algo_version, "
               "file_size, file_mtime, tone_map, status) VALUES (?, 'v', 1, 1, '', '', 'done')",
               id));
  ASSERT_TRUE(never.delete_all(ctx_));
  EXPECT_FALSE(row(id));
}

TEST_F(GeneratorTest, IFrameTrackFromTheSheets) {
  const int64_t id = video(clip->path, 1'010'000);
  // FFmpeg through a script that counts its runs.
  const std::string runs = dir_.file("runs");
  const std::string ffmpeg = dir_.file("ffmpeg");
  // The script adds a line to the file for each start and then becomes the real ffmpeg found on
  // the path, with the same arguments. It needs mode 0755 to be started at all.
  ASSERT_TRUE(io::write_file_atomic(
      ffmpeg, fmt::format("#!/bin/sh\necho run >> {}\nexec ffmpeg \"$@\"\n", runs), 0755));
  auto count_runs = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  auto g = generator({.ffmpeg = ffmpeg});
  ASSERT_TRUE(g->run_once(ctx_));
  // Making the sheets has its own runs, so later counts are compared with this one.
  const int sheet_runs = count_runs();
  auto [r, finished] = g->done(ctx_, id, 1234, "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(finished);

  // Before the track exists the offer estimates from the row.
  auto offer = g->iframe_stream(1'010'000, r);
  EXPECT_EQ(offer.codecs, "avc1.4D401E");
  EXPECT_EQ(offer.width, 320);
  EXPECT_EQ(offer.height, 180);
  // Twice the average bytes of a tile, turned into bits per second, with 8000 as the least. A row
  // of 1,010,000 bytes and 101 tiles gives 20,000 bytes a tile, and at 10 s each that is 16,000.
  EXPECT_EQ(offer.bandwidth, std::max<int64_t>(r.bytes * 2 / 101 * 8000 / 10000, 8000));

  // Making the offer ran no FFmpeg; the track is built by this call.
  auto track = offer.track(ctx_);
  ASSERT_TRUE(track) << track.error().message();
  const std::string path = file_dir(g->dir(), id, r.version) + "/iframes.mp4";
  EXPECT_EQ((*track)->path, path);
  EXPECT_EQ((*track)->frames.size(), 101u);
  EXPECT_EQ((*track)->interval_ms, 10000);
  // The build's working files must not be left beside the finished track.
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_FALSE(fs::exists(path + ".raw.part"));
  EXPECT_EQ(count_runs(), sheet_runs + 1);
  EXPECT_EQ(recorder_.second->count("seek thumbnails as an I-frame track"), 1);

  // Cached: no FFmpeg; the offer now measures the track.
  ASSERT_TRUE(g->iframes(ctx_, r));
  EXPECT_EQ(count_runs(), sheet_runs + 1);
  offer = g->iframe_stream(1'010'000, r);
  // Now that the track is known, the offer takes its bandwidth and codecs from it and no longer
  // estimates.
  EXPECT_EQ(offer.bandwidth, (*track)->bandwidth(1'010'000));
  EXPECT_EQ(offer.codecs, (*track)->codecs);

  // Every frame with the init decodes to one picture.
  const std::string file = *io::read_file(path);
  // Looks at frames 0, 25, 50, 75 and 100, so the first and the last are among them.
  for (size_t i = 0; i < (*track)->frames.size(); i += 25) {
    SCOPED_TRACE(i);
    const auto& f = (*track)->frames[i];
    const std::string one = dir_.file("one.mp4");
    // Each tile is a key frame in its own fragment, so the init part followed by one fragment is a
    // complete file that can be decoded alone.
    ASSERT_TRUE(io::write_file_atomic(
        one, file.substr(0, (*track)->init_size) + file.substr(f.offset, f.size)));
    auto cmd = ffexec::command(ctx_, "ffprobe",
                               {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", one});
    ffexec::Captured got = cmd->output();
    ASSERT_TRUE(got.status) << got.status.error().message();
    // ffprobe prints the bare number and a line break, which trim takes off.
    EXPECT_EQ(trim(got.out), "1");
  }

  // Deleted under the cache: made again. Damaged: made again in place.
  fs::remove(path);
  // The cached track is not enough by itself: its file must still be there.
  ASSERT_TRUE(g->iframes(ctx_, r));
  EXPECT_EQ(count_runs(), sheet_runs + 2);
  // A second generator starts with an empty cache, so it has to read the damaged file from disk.
  auto other = generator({.ffmpeg = ffmpeg});
  ASSERT_TRUE(io::write_file_atomic(path, "not a track"));
  ASSERT_TRUE(other->iframes(ctx_, r));
  EXPECT_EQ(count_runs(), sheet_runs + 3);

  // More tiles than the sheets hold: refused, nothing written.
  db::Trickplay wrong = r;
  // Two sheets of 100 cells can give at most 200 frames, fewer than the 250 this row claims.
  wrong.tiles = 250;
  fs::remove(path);
  auto bad = other->iframes(ctx_, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "made 200 frames for 250 tiles");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_FALSE(fs::exists(path + ".raw.part"));
}

TEST_F(GeneratorTest, AnHdr10FileIsToneMappedWithZscaleWhenTheServerCan) {
  // 70 s of HDR10 (10-bit, BT.2020 PQ) at one frame a second.
  const std::string path = dir_.file("hdr.mp4");
  // At one frame a second, a key frame every 10 frames falls on each tile's time, as tiles are 10
  // s apart.
  auto cmd = ffexec::command(ctx_, "ffmpeg",
                             ffexec::ffmpeg_args({"-y",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "testsrc2=size=640x360:rate=1:duration=70",
                                                  "-c:v",
                                                  "libx264",
                                                  "-preset",
                                                  "ultrafast",
                                                  "-g",
                                                  "10",
                                                  "-pix_fmt",
                                                  "yuv420p10le",
                                                  "-color_primaries",
                                                  "bt2020",
                                                  "-color_trc",
                                                  "smpte2084",
                                                  "-colorspace",
                                                  "bt2020nc",
                                                  path}));
  ASSERT_TRUE(cmd->run());
  // The file is treated as HDR10 because its row says so, which is why the label is given here.
  const int64_t id = video(path, 70'000, "2026-01-01", "hdr10");
  auto g = generator({.tone_mapping = [] { return ToneMapping{.cpu = true}; }});
  ASSERT_TRUE(g->run_once(ctx_));
  auto r = row(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "done") << r->error;
  EXPECT_EQ(r->tone_map, "zscale");
  // The tone goes into the version, so this set differs from one made without mapping.
  EXPECT_EQ(r->version, version(1234, "2026-01-01T00:00:00.000Z", "zscale"));
  EXPECT_EQ(r->tiles, 7);
  // Tiles are scaled to a width of 320, which for the 640 × 360 source gives a height of 180.
  EXPECT_EQ(r->width, 320);
  EXPECT_EQ(r->height, 180);
}

TEST(IFrameArgs, Golden) {
  // 570 tiles need six sheets of 10 × 10, so the last one has 30 cells without a picture.
  db::Trickplay row{.media_file_id = 7,
                    .version = "abcdef01",
                    .interval_ms = 10000,
                    .columns = 10,
                    .rows = 10,
                    .tiles = 570};
  // The filter cuts six sheets into 600 pictures, and the trim drops the 30 after the last tile.
  // setpts puts picture N at N × 10 s, from the interval of 10000 ms. With keyint=1 each picture
  // is a key frame, so one can be fetched without its neighbours.
  const std::vector<std::string> want = {
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "error",
      "-threads",
      "2",
      "-framerate",
      "1",
      "-start_number",
      "0",
      "-protocol_whitelist",
      "file",
      "-i",
      "/t/07/7-abcdef01/%03d.jpg",
      "-vf",
      "untile=10x10,trim=end_frame=570,setpts=N*10.000/TB,format=yuv420p",
      "-frames:v",
      "570",
      "-fps_mode",
      "passthrough",
      "-an",
      "-c:v",
      "libx264",
      "-preset",
      "veryfast",
      "-tune",
      "stillimage",
      "-crf",
      "26",
      "-profile:v",
      "main",
      "-level:v",
      "3.0",
      "-x264-params",
      "keyint=1:min-keyint=1:scenecut=0",
      "-bf",
      "0",
      "-video_track_timescale",
      "1000",
      "-movflags",
      "+frag_keyframe+empty_moov+default_base_moof+skip_trailer",
      "-f",
      "mp4",
      "-y",
      "/t/07/7-abcdef01/iframes.mp4.raw.part"};
  // Only the argument list is compared, order included; nothing runs, so the paths need not exist.
  EXPECT_EQ(iframe_args("/t/07/7-abcdef01", "/t/07/7-abcdef01/iframes.mp4.raw.part", row), want);
}

}  // namespace
}  // namespace vc::trickplay
