/*
 * Checks the scanner and its helpers against real files, a real catalogue database and real
 * FFprobe runs. The ScanTest fixture supplies the media clip, a fake clock, an event bus and a
 * wrapper script that counts probes and can hold them back. Most folder tests call scan_folder on
 * the test's own thread and compare its counts, the stored rows and the published events. Queue
 * and hold tests go through enqueue and wait_idle, and watcher tests run run_watcher on a second
 * thread with a scripted, queued or real notifier. Path collapsing, listing, debouncing, path
 * spelling and trailer links are also tested directly.
 */
#include "scanner/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cmd/server/test_log.h"
#include "db/catalogue_test_db.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "library/library.h"
#include "scanner/listing.h"
#include "testing/unprivileged.h"

namespace vc::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Five paths go in and three come out. "/m/B//x.mkv" cleans to the same text as "/m/B/x.mkv", and
// the episode lies below "/m/Show". "/m/Show2/a.mkv" stays, because a shared prefix makes a
// descendant only when it ends at a separator.
TEST(Collapse, CleansDropsDescendantsSorts) {
  EXPECT_EQ(collapse({"/m/Show/Season 1/a.mkv", "/m/Show", "/m/B//x.mkv", "/m/B/x.mkv",
                      "/m/Show2/./a.mkv"}),
            (std::vector<std::string>{"/m/B/x.mkv", "/m/Show", "/m/Show2/a.mkv"}));
}

// Pins the edge of kMaxScopePaths: 256 paths stay a path scope, while 257 turn it whole with the
// list emptied. Merging into a whole scope leaves it whole and without paths, and merging two path
// scopes gives their union without duplicates.
TEST(Scope, MergeRules) {
  std::vector<std::string> many;
  // The paths differ and none lies below another, so collapsing removes none and the counts of 256
  // and 257 reach the limit check as they are.
  for (int i = 0; i < 257; ++i) many.push_back("/m/f" + std::to_string(i) + ".mkv");
  Scope s256 = Scope::of({many.begin(), many.begin() + 256});
  EXPECT_FALSE(s256.full);
  EXPECT_EQ(s256.paths.size(), 256u);
  Scope s257 = Scope::of(many);
  EXPECT_TRUE(s257.full);
  EXPECT_TRUE(s257.paths.empty());
  Scope full = Scope::whole();
  full.merge(Scope::of({"/m/a.mkv"}));
  EXPECT_TRUE(full.full);
  EXPECT_TRUE(full.paths.empty());
  Scope p = Scope::of({"/m/a.mkv"});
  p.merge(Scope::of({"/m/a.mkv", "/m/b.mkv"}));
  EXPECT_EQ(p.paths, (std::vector<std::string>{"/m/a.mkv", "/m/b.mkv"}));
}

// A short real clip, made once with FFmpeg's test sources.
const std::string& clip() {
  static vc::testing::TempDir* dir = new vc::testing::TempDir();  // lives for the test program
  static const std::string path = [] {
    const std::string p = dir->file("clip.mkv");
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=5 "
        "-f lavfi -i sine -t 1 -c:v mpeg4 -c:a mp2 '" +
        p + "'";
    // An empty path stands for a failed FFmpeg run. The static keeps that answer too, so FFmpeg is
    // not tried again, and SetUp turns it into a failure before any test body runs.
    if (std::system(cmd.c_str()) != 0) return std::string();
    return p;
  }();
  return path;
}

// Sets access and modification time down to the nanosecond, which the sub-millisecond steps below
// depend on. It returns void because ASSERT_EQ needs that; a failure here leaves only this
// function, not the calling test.
void set_mtime(const std::string& p, Time t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.unix());
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(t.unix_nano() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// Gives each test its own library root, probe wrapper, bus, sidecar index and log on top of the
// catalogue database.
class ScanTest : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    ASSERT_FALSE(clip().empty()) << "ffmpeg could not make the test clip";
    root_ = tmp_.file("films");
    fs::create_directories(root_);
    counter_ = tmp_.file("probes");
    flag_ = tmp_.file("go");
    // The flag file exists from the start, so probes run straight through. A test that wants a
    // scan caught in the middle removes the file and writes it again to let the probes go on.
    std::ofstream(flag_) << "";
    const std::string wrapper = tmp_.file("ffprobe.sh");
    // The script adds its line to the counter before it waits for the flag. A count above 0
    // therefore proves that a probe has started, even while it is still held back. The final exec
    // replaces the shell, so FFprobe runs as the very process the scanner started.
    std::ofstream(wrapper) << "#!/bin/sh\necho x >> '" << counter_ << "'\n"
                           << "while [ ! -f '" << flag_ << "' ]; do sleep 0.02; done\n"
                           << "exec ffprobe \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    prober_ = probe::Prober(wrapper);
  }

  // Fills in what a test left open. A stable_for of zero becomes 10 s, so a test that wants
  // practically no waiting must pass a tiny value such as 1ns. The sidecar index and the timer
  // hook are replaced whatever the caller set.
  std::unique_ptr<Scanner> make(Options o = {}) {
    if (!o.clock) o.clock = &clock_;
    if (o.stable_for == Duration::zero()) o.stable_for = 10s;
    // Records the delay and drops the function, so a postponed request never fires by itself and a
    // test can check the exact delay asked for.
    o.after = [this](Duration d, std::function<void()>) { delays_.push_back(d); };
    o.sidecars = &index_;
    return std::make_unique<Scanner>(*q_, prober_, bus_, log_.logger, std::move(o));
  }

  // Puts a copy of the clip below the root. The time is set after the copy, since writing the file
  // would otherwise leave it with the present time, and the scanner would skip it as still being
  // written.
  std::string put(std::string_view rel, Time mtime) {
    const std::string p = root_ + "/" + std::string(rel);
    fs::create_directories(fs::path(p).parent_path());
    fs::copy_file(clip(), p, fs::copy_options::overwrite_existing);
    set_mtime(p, mtime);
    return p;
  }

  // Counts the probes started since SetUp, one line each. Before the first probe the counter file
  // does not exist, the read fails at once and the result is 0.
  int probes() const {
    std::ifstream in(counter_);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  // Scans the library's first folder on the calling thread, past the queue. Once it returns, the
  // scan's rows and events are in place and can be read without waiting. No other roots are
  // passed, so a test about several folders calls Scanner::scan instead.
  Result<ScanFinished> scan(Scanner& s, int64_t lib_id, const Scope& scope = Scope::whole()) {
    auto lib = TRY(q_->get_library(ctx_, lib_id));
    auto folders = TRY(library::folders(ctx_, *q_, lib));
    return s.scan_folder(ctx_, {}, scope, lib, folders.front());
  }

  // What the library's folder was last named under, if anything.
  std::optional<std::string> folder_naming(int64_t lib) {
    // The inner optional carries SQL NULL, which means that no naming is recorded. A failed query
    // also gives nullopt, but fails the expectation below first.
    auto r = q_->query_one<std::optional<std::string>>(
        ctx_, "SELECT parsed_with FROM library_folders WHERE library_id = ?", lib);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  // Falls back to an empty row when the path is not stored, so the test goes on and its own
  // expectations fail with readable values.
  db::MediaFile row(const std::string& p) {
    auto r = q_->query_one<db::MediaFile>(ctx_, "SELECT * FROM media_files WHERE path = ?", p);
    EXPECT_TRUE(r.has_value()) << p;
    return r ? *r : db::MediaFile{};
  }

  // The scanners that make() returns refer to the members below, so a test's scanner must end
  // before the fixture does. A local unique_ptr in the test body ensures that.
  vc::testing::TempDir tmp_;
  vc::testing::FakeClock clock_{Time::now()};
  std::string root_, counter_, flag_;
  probe::Prober prober_;
  events::Bus bus_;
  sidecars::Index index_;
  cmd::testing::TestLogger log_;
  std::vector<Duration> delays_;
};

// Runs one folder through a chain of changes. Each step starts from the files and rows the
// previous one left, so the steps can't be reordered or run alone.
TEST_F(ScanTest, OutcomesOfAFolderScan) {
  const int64_t lib = library("movie", root_);
  const Time now = clock_.now();
  // Cut to a whole millisecond plus 100 us. Adding 700 us later gives 800 us within the same
  // millisecond, so the scanner, which compares times by the millisecond, must take the file as
  // unchanged.
  const Time last_year = now.add(-std::chrono::hours(24 * 300)).truncate_to_millis().add(100us);
  const std::string a =
      put("Iron Coast (1999)/Iron.Coast.1999.1080p.BluRay.x264-GRP.mkv", last_year);
  // A time one hour ahead must not count as "changed recently": the first scan adds this file
  // along with the other one instead of leaving it for later.
  const std::string future = put("Later (2020)/Later.2020.mkv", now.add(1h));
  auto s = make();

  auto first = scan(*s, lib);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->added, 2);
  EXPECT_EQ(probes(), 2);
  auto ra = row(a);
  EXPECT_EQ(ra.status, "present");
  EXPECT_EQ(ra.video_codec.value_or(""), "mpeg4");
  EXPECT_EQ(ra.width.value_or(0), 64);
  // The clip is cut at one second, but its audio and video frames need not end exactly there,
  // hence the tolerance of 150 ms.
  EXPECT_NEAR(static_cast<double>(ra.duration_ms.value_or(0)), 1000, 150);
  EXPECT_NE(ra.parsed.find("Iron Coast"), std::string::npos) << ra.parsed;
  EXPECT_EQ(ra.added_at, db::format_time(last_year));     // first scan: its own time
  EXPECT_EQ(row(future).added_at, db::format_time(now));  // a future time counts as now

  // The counts are those of one scan, while probes_after is the running total for the whole test,
  // which stands at 2 after the first scan.
  struct Step {
    std::string name;
    std::function<void()> change;
    int64_t unchanged, updated, skipped, missing, restored;
    int probes_after;
  };
  const std::string fresh = root_ + "/New (2021)/New.2021.mkv";
  // Traced through: the probe total rises from 2 to 3 only at the Dolby Vision step. The new file
  // is skipped and never stored, so deleting both files gives one missing, not two. A file already
  // missing is not counted again, and one put back with its old size and millisecond is both
  // restored and unchanged, without a probe.
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, 2, 0, 0, 0, 0, 2},
      {"sub-millisecond change", [&] { set_mtime(a, last_year.add(700us)); }, 2, 0, 0, 0, 0, 2},
      {"Dolby Vision without profile",
       [&] {
         // Marks the row as Dolby Vision while it holds no profile. That alone makes the scanner
         // probe an unchanged file again, and the fresh result replaces the mark, so the next step
         // does not probe it once more.
         ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET hdr = 'dolbyvision' WHERE path = ?", a)
                         .has_value());
       },
       1, 1, 0, 0, 0, 3},
      {"file still being written", [&] { put("New (2021)/New.2021.mkv", now.add(-3s)); }, 2, 0, 1,
       0, 0, 3},
      {"deleted", [&] { fs::remove(fresh), fs::remove(a); }, 1, 0, 0, 1, 0, 3},
      {"still gone", [] {}, 1, 0, 0, 0, 0, 3},
      {"put back unchanged",
       [&] {
         put("Iron Coast (1999)/Iron.Coast.1999.1080p.BluRay.x264-GRP.mkv", last_year.add(700us));
       },
       2, 0, 0, 0, 1, 3},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    auto r = scan(*s, lib);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->unchanged, st.unchanged);
    EXPECT_EQ(r->updated, st.updated);
    EXPECT_EQ(r->skipped, st.skipped);
    EXPECT_EQ(r->missing, st.missing);
    EXPECT_EQ(r->restored, st.restored);
    EXPECT_EQ(r->added, 0);
    EXPECT_EQ(probes(), st.probes_after);
  }
  // The file 3 s old is asked about again when it has been still for 10 s.
  ASSERT_EQ(delays_.size(), 1u);
  // The file was 3 s old and has to be still for 10 s, which leaves 7 s; the request comes 250 ms
  // after that, so 7250 ms in all.
  EXPECT_EQ(delays_[0], 7250ms);
  EXPECT_EQ(row(a).status, "present");
}

// A file FFprobe can't read is still added, with its error stored in place of probe data, and
// counts in both added and failed. The file never changes here, so the second probe is due to the
// age of the stored result alone.
TEST_F(ScanTest, FailedProbeIsStoredAndRetriedWhenOld) {
  const int64_t lib = library("movie", root_);
  const std::string bad = root_ + "/Broken (2001)/Broken.2001.mkv";
  fs::create_directories(fs::path(bad).parent_path());
  std::ofstream(bad) << "not a video";
  // An hour is well past the 10 s of stable_for; a file just written would be skipped rather than
  // probed.
  set_mtime(bad, clock_.now().add(-1h));
  auto s = make();
  auto r = scan(*s, lib);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->added, 1);
  EXPECT_EQ(r->failed, 1);
  EXPECT_TRUE(row(bad).probe_error.has_value());
  EXPECT_FALSE(row(bad).probe.has_value());
  // The same day: not probed again.
  ASSERT_TRUE(scan(*s, lib).has_value());
  EXPECT_EQ(probes(), 1);
  // A day after its last write a whole-folder scan tries once more.
  clock_.advance(25h);
  auto again = scan(*s, lib);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->updated, 1);
  EXPECT_EQ(probes(), 2);
}

// The reason must reach both the caller and the library's row. A missing root has a system error
// to quote, whereas a plain file can be looked up without one, so its message ends after the
// general part.
TEST_F(ScanTest, AnUnreachableRootGivesTheSystemsReasonWithItsPath) {
  const std::string gone = tmp_.file("gone");
  const std::string plain = tmp_.file("plain");
  std::ofstream(plain) << "not a folder";
  struct Case {
    const char* name;
    std::string root;
    std::string want;
  };
  const Case cases[] = {
      {"missing", gone,
       "library root is not accessible: stat " + gone + ": No such file or directory"},
      {"not a folder", plain, "library root is not accessible"},
  };
  auto s = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t lib = library("movie", c.root);
    auto r = scan(*s, lib);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    auto l = q_->get_library(ctx_, lib);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->last_scan_error.value_or(""), c.want);
  }
}

// An empty root looks the same as a disk that is not mounted. With rows stored for it, the scan
// has to fail and leave them present, or one missing mount would mark the whole library missing.
TEST_F(ScanTest, EmptyMountPointMarksNothingMissing) {
  const int64_t lib = library("movie", root_);
  put("A (2000)/A.2000.mkv", clock_.now().add(-1h));
  auto s = make();
  ASSERT_TRUE(scan(*s, lib).has_value());
  // Removes only the film's folder, so the root itself still exists and can be listed, but holds
  // nothing.
  fs::remove_all(root_ + "/A (2000)");
  auto r = scan(*s, lib);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "library root is not accessible: the folder is empty");
  EXPECT_EQ(row(root_ + "/A (2000)/A.2000.mkv").status, "present");
  auto l = q_->get_library(ctx_, lib);
  EXPECT_EQ(l->last_scan_error.value_or(""), "library root is not accessible: the folder is empty");
}

// A sub-folder that can't be listed says nothing about its files. The scan succeeds, marks none of
// them missing and leaves its complaint in the folder's last_scan_error.
TEST_F(ScanTest, UnreadableSubFolderKeepsItsRows) {
  const int64_t lib = library("movie", root_);
  put("A (2000)/A.2000.mkv", clock_.now().add(-1h));
  put("B (2001)/B.2001.mkv", clock_.now().add(-1h));
  auto s = make();
  ASSERT_TRUE(scan(*s, lib).has_value());
  // The listing runs on this thread: without root's rights here, the
  // closed folder is refused as it is to anyone else.
  for (const std::string& d : {tmp_.path(), root_, root_ + "/B (2001)"})
    vc::testing::give_to_unprivileged(d);
  fs::permissions(root_ + "/B (2001)", fs::perms::none);
  // The inner scope limits the reduced rights to the scan itself; they end before the folder is
  // opened up again and the results are read.
  auto r = [&] {
    vc::testing::FileRightsOfUnprivileged rights;
    return scan(*s, lib);
  }();
  // Opened again before the assertions, so that the folder can be read and removed even when one
  // of them ends the test early.
  fs::permissions(root_ + "/B (2001)", fs::perms::owner_all);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->missing, 0);
  EXPECT_EQ(row(root_ + "/B (2001)/B.2001.mkv").status, "present");
  auto f = q_->list_library_folders(ctx_, lib);
  EXPECT_EQ(f->front().last_scan_error.value_or(""), "couldn't read the folder B (2001)");
}

// Kept.mkv exists only as a row, with no file behind it, so it would turn missing as soon as a
// scan treated it as part of a folder it had listed completely.
TEST_F(ScanTest, OtherFoldersRowsAndMovedDates) {
  const int64_t lib = library("movie", root_);
  const std::string other = tmp_.file("more");
  fs::create_directories(other);
  ASSERT_TRUE(q_->create_library_folder(ctx_, lib, other).has_value());
  const Time old = clock_.now().add(-48h);
  const std::string a = put("A (2000)/A.2000.mkv", old);
  const std::string b = put("B (2001)/B.2001.mkv", old);
  const std::string kept = file(lib, other + "/Kept.mkv").path;
  auto s = make();
  auto lib_row = *q_->get_library(ctx_, lib);
  ASSERT_TRUE(s->scan(ctx_, Scope::whole(), lib_row).has_value());
  const std::string date_a = row(a).added_at, date_b = row(b).added_at;
  // Two files move; the new rows keep the two old dates.
  fs::rename(root_ + "/A (2000)", root_ + "/A2 (2000)");
  fs::rename(root_ + "/B (2001)", root_ + "/B2 (2001)");
  clock_.advance(1h);
  ASSERT_TRUE(s->scan(ctx_, Scope::whole(), lib_row).has_value());
  // Both files are copies of one clip with one modification time, so neither size nor time tells
  // which old row belongs to which new path. The multiset accepts the two dates in either order.
  // As the clock moved on an hour, a date taken from the second scan would show.
  std::multiset<std::string> dates = {row(root_ + "/A2 (2000)/A.2000.mkv").added_at,
                                      row(root_ + "/B2 (2001)/B.2001.mkv").added_at};
  EXPECT_EQ(dates, (std::multiset<std::string>{date_a, date_b}));
  // The other folder's row: the listing of the first never touched it.
  EXPECT_EQ(row(kept).status, "present");
}

// A whole scan reports progress before scan.started as well as after it, and library.changed comes
// last. Path scans that change nothing publish nothing, so small watcher scans stay silent for
// clients.
TEST_F(ScanTest, EventsOfWholeAndSmallScans) {
  const int64_t lib = library("movie", root_);
  const std::string a = put("A (2000)/A.2000.mkv", clock_.now().add(-1h));
  auto s = make();
  auto sub = bus_.subscribe();
  ASSERT_TRUE(scan(*s, lib).has_value());
  std::vector<std::string> topics;
  std::optional<events::Event> finished;
  // Draining without a wait is enough, because the scan ran on this thread and has already
  // published its events.
  while (auto ev = sub.try_next()) {
    topics.push_back(ev->type);
    if (ev->type == kScanFinished) finished = *ev;
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"scan.progress", "scan.started", "scan.progress",
                                              "scan.finished", "library.changed"}));
  ASSERT_TRUE(finished);
  // Compares the full text, so an added, renamed or reordered field shows. The duration varies and
  // is taken from the in-process record. "announced" must be absent from the text and is read from
  // that record below.
  EXPECT_EQ(json::serialize(finished->payload()),
            fmt::format("{{\"libraryId\":{},\"added\":1,\"updated\":0,\"unchanged\":0,"
                        "\"reparsed\":0,\"missing\":0,\"skipped\":0,\"failed\":0,\"restored\":0,"
                        "\"partial\":false,\"durationMs\":{}}}",
                        lib, finished->local_as<ScanFinished>()->duration_ms));
  EXPECT_TRUE(finished->local_as<ScanFinished>()->announced);

  // A small path scan where nothing changed: no event at all.
  auto quiet = scan(*s, lib, Scope::of({a}));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->partial);
  EXPECT_FALSE(sub.try_next().has_value());
  // A path outside the folder narrows to nothing.
  auto outside = scan(*s, lib, Scope::of({"/elsewhere/x.mkv"}));
  ASSERT_TRUE(outside.has_value());
  EXPECT_TRUE(outside->partial);
  EXPECT_FALSE(sub.try_next().has_value());
}

// Exactly one side announces a change. When the scan leaves nothing to match, the scanner
// publishes library.changed itself and sets announced; when files were added and matching follows,
// it does neither.
TEST_F(ScanTest, WhoAnnouncesTheChange) {
  // A movie library whose scan only found a file missing announces it.
  const int64_t movies = library("movie", root_);
  const std::string a = put("A (2000)/A.2000.mkv", clock_.now().add(-1h));
  put("B (2001)/B.2001.mkv", clock_.now().add(-1h));
  Options o;
  o.matches_after = [] { return true; };
  auto s = make(o);
  ASSERT_TRUE(scan(*s, movies).has_value());
  fs::remove(a);
  // Subscribed only after the first scan, so its events are not mistaken for those of the scan
  // that finds the file missing.
  auto sub = bus_.subscribe();
  ASSERT_TRUE(scan(*s, movies).has_value());
  bool changed = false, announced = false;
  while (auto ev = sub.try_next()) {
    if (ev->type == events::kLibraryChanged) changed = true;
    if (ev->type == kScanFinished) announced = ev->local_as<ScanFinished>()->announced;
  }
  EXPECT_TRUE(changed);
  EXPECT_TRUE(announced);

  // A TV library that added files with matching to follow leaves it to the matcher.
  const std::string shows = tmp_.file("shows");
  fs::create_directories(shows + "/Show");
  fs::copy_file(clip(), shows + "/Show/Show.S01E01.mkv");
  // The copy carries the present time and would be skipped as still being written; an hour back
  // makes it count as added.
  set_mtime(shows + "/Show/Show.S01E01.mkv", clock_.now().add(-1h));
  const int64_t tv = library("tv", shows);
  auto sub2 = bus_.subscribe();
  auto r = scan(*s, tv);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->added, 1);
  while (auto ev = sub2.try_next()) {
    EXPECT_NE(ev->type, events::kLibraryChanged);
    if (ev->type == kScanFinished) {
      EXPECT_FALSE(ev->local_as<ScanFinished>()->announced);
    }
  }
}

// Requests that arrive during a scan merge into one waiting scope. Eleven are made here and two
// scans finish: the first, and one for the ten that came while it ran.
TEST_F(ScanTest, QueueFoldsRequestsDuringAScan) {
  const int64_t lib = library("movie", root_);
  put("A (2000)/A.2000.mkv", clock_.now().add(-1h));
  fs::remove(flag_);  // probes wait until the flag comes back
  auto s = make();
  auto sub = bus_.subscribe();
  s->enqueue(lib, Scope::whole());
  // The first scan is probing; ten more requests fold into one.
  ASSERT_TRUE(vc::testing::eventually([&] { return probes() > 0; }));
  // Whole and path scopes alternate, five of each. One whole scope swallows the paths, so the
  // waiting scope ends up whole and is run once.
  for (int i = 0; i < 10; ++i) s->enqueue(lib, i % 2 ? Scope::whole() : Scope::of({root_ + "/x"}));
  EXPECT_TRUE(s->progress(lib).second);
  std::ofstream(flag_) << "";
  ASSERT_TRUE(s->wait_idle(ctx_));
  int finished = 0;
  while (auto ev = sub.try_next())
    if (ev->type == kScanFinished) ++finished;
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(s->progress(lib).second);

  // A deleted library: a debug line, no event.
  s->enqueue(9999, Scope::whole());
  ASSERT_TRUE(s->wait_idle(ctx_));
  EXPECT_EQ(log_.lines->messages_with("scan: library no longer exists").size(), 1u);
  EXPECT_FALSE(sub.try_next().has_value());
}

// Follows a hold from start to end: it stops the running scan, keeps later requests waiting, and
// lets them run as one scan after release.
TEST_F(ScanTest, HoldStopsTheRunningScanAndQueuesRequestsUntilReleased) {
  const int64_t lib = library("movie", root_);
  put("A (2000)/A.2000.mkv", clock_.now().add(-1h));
  fs::remove(flag_);
  auto s = make();
  auto sub = bus_.subscribe();
  s->enqueue(lib, Scope::whole());
  ASSERT_TRUE(vc::testing::eventually([&] { return probes() > 0; }));
  // The flag is still absent, so the probe can't end by itself. That hold returns at all shows
  // that it cancelled the scan instead of waiting for it to complete.
  ASSERT_TRUE(s->hold(ctx_, lib));  // returns only once the running scan has ended
  EXPECT_FALSE(s->progress(lib).second);
  s->enqueue(lib, Scope::whole());
  // A library that is held with a request waiting counts as idle; wait_idle looks only at scans
  // that are running.
  ASSERT_TRUE(s->wait_idle(ctx_));
  EXPECT_FALSE(s->progress(lib).second);  // held: the request waits
  // The stopped scan had not stored the file it was probing, so the table is still empty.
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_files"), 0);

  std::ofstream(flag_) << "";
  s->release(lib);
  ASSERT_TRUE(s->wait_idle(ctx_));
  int finished = 0;
  while (auto ev = sub.try_next())
    if (ev->type == kScanFinished) ++finished;
  // Only the scan after the release finishes; the stopped one must not publish scan.finished.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_files"), 1);

  // A hold whose context ends first holds nothing.
  CancelSource gone(ctx_);
  gone.cancel();
  EXPECT_FALSE(s->hold(gone.context(), lib).has_value());
  s->enqueue(lib, Scope::whole());
  ASSERT_TRUE(s->wait_idle(ctx_));
  // Keeps counting on from 1, so the expected 2 means that this request ran at once: the failed
  // hold left nothing that would need a release.
  while (auto ev = sub.try_next())
    if (ev->type == kScanFinished) ++finished;
  EXPECT_EQ(finished, 2);
}

// The flag never comes back, so stop() can return only by ending the probe. The second request
// must not start afterwards, and a scan ended this way is not logged as failed.
TEST_F(ScanTest, StopDropsTheQueuedScope) {
  const int64_t lib = library("movie", root_);
  put("A (2000)/A.2000.mkv", clock_.now().add(-1h));
  fs::remove(flag_);
  auto s = make();
  auto sub = bus_.subscribe();
  s->enqueue(lib, Scope::whole());
  ASSERT_TRUE(vc::testing::eventually([&] { return probes() > 0; }));
  s->enqueue(lib, Scope::whole());
  s->stop();  // ends the running probe; the queued scope is dropped
  int started = 0;
  while (auto ev = sub.try_next())
    if (ev->type == kScanStarted) ++started;
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(log_.lines->messages_with("scan failed").empty());
}

// The listing leaves out hidden folders, symbolic links, samples and files that are not media, and
// gives sorted relative paths. A video below "Trailers" is kept but marked as a trailer.
TEST(Listing, OrderSkipsAndSidecars) {
  vc::testing::TempDir dir;
  const std::string root = dir.file("lib");
  fs::create_directories(root + "/Film (2010)/Trailers");
  fs::create_directories(root + "/.hidden");
  for (const char* f :
       {"/Film (2010)/Film.mkv", "/Film (2010)/Film.en.srt", "/Film (2010)/Trailers/teaser.mkv",
        "/Film (2010)/sample.mkv", "/.hidden/x.mkv", "/B.mkv", "/notes.txt"})
    std::ofstream(root + f) << "x";
  // The link points to a real film at the root, so its absence from the result shows that links
  // are skipped, not that the target was unsuitable.
  fs::create_symlink(root + "/B.mkv", root + "/Link.mkv");
  sidecars::Index idx;
  auto c = collect(Context{}, root, root, &idx);
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> rels, extras;
  for (const auto& e : c->entries) {
    rels.push_back(e.rel);
    extras.push_back(e.extra);
  }
  EXPECT_EQ(rels, (std::vector<std::string>{"B.mkv", "Film (2010)/Film.mkv",
                                            "Film (2010)/Trailers/teaser.mkv"}));
  EXPECT_EQ(extras, (std::vector<std::string>{"", "", "trailer"}));
  EXPECT_EQ(idx.names(root + "/Film (2010)").first, (std::vector<std::string>{"Film.en.srt"}));
  // The second value tells a folder that was listed and has no sidecars, as here, from one the
  // index knows nothing about.
  EXPECT_EQ(idx.names(root + "/Film (2010)/Trailers"),
            (std::pair<std::vector<std::string>, bool>{{}, true}));
  // Path listings: a deleted folder is handled with nothing listed; a text
  // file is handled; a folder in an ignored one is neither.
  auto p = collect_paths(Context{}, root, {root + "/Gone", root + "/notes.txt", root + "/.hidden"},
                         &idx);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->entries.empty());
  EXPECT_EQ(p->handled, (std::vector<std::string>{root + "/Gone", root + "/notes.txt"}));
}

}  // namespace
}  // namespace vc::scanner

#include "scanner/debounce.h"

namespace vc::scanner {
namespace {

// Passes the times in by hand, so nothing really waits. A burst ends after 5 s without a new path,
// or 60 s after it began when paths keep arriving.
TEST(Debouncer, BurstsEndAfterQuietOrMaxWait) {
  using Steady = Debouncer::SteadyTime;
  const Steady t0{};
  {
    SCOPED_TRACE("ten files within a few seconds: one burst 5 s after the last");
    Debouncer d(5s);
    // The last file comes at 9 x 300 = 2700 ms, so the burst is due at 7700 ms: nothing yet at
    // 7699 ms, all ten paths one millisecond later.
    for (int i = 0; i < 10; ++i) d.add(1, "/m/f" + std::to_string(i) + ".mkv", t0 + i * 300ms);
    EXPECT_TRUE(d.take_due(t0 + 2700ms + 4999ms).empty());
    auto due = d.take_due(t0 + 2700ms + 5s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].second.size(), 10u);
    EXPECT_FALSE(d.next_due().has_value());
  }
  {
    SCOPED_TRACE("a two-minute stream: one burst per 60 s");
    Debouncer d(5s);
    int bursts = 0;
    for (auto t = 0s; t < 120s; t += 1s) {
      d.add(1, "/m/big.mkv", t0 + t);
      // Looks just before each next second. At 59.999 s the first burst is not yet due, and at
      // 60.999 s it is taken. The next path, at 61 s, opens a second burst, which is still waiting
      // at the loop's last look at 119.999 s.
      bursts += static_cast<int>(d.take_due(t0 + t + 999ms).size());
    }
    EXPECT_EQ(bursts, 1);  // at 60 s; the second ends 5 s after the stream
    EXPECT_EQ(d.take_due(t0 + 125s).size(), 1u);
  }
  {
    SCOPED_TRACE("two libraries: two bursts");
    Debouncer d(5s);
    d.add(1, "/a/x.mkv", t0);
    d.add(2, "/b/y.mkv", t0 + 1s);
    // The bursts are due at 5 s and 6 s, so by 10 s both are ready, and they stay apart by
    // library.
    auto due = d.take_due(t0 + 10s);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].first, 1);
    EXPECT_EQ(due[1].first, 2);
  }
}

// The scanner's watcher on a thread of its own, stopped and joined when
// this ends.
class RunningWatcher {
 public:
  // The thread starts in the initializer list and reads run_ at once, so run_ has to be declared
  // before thread_.
  RunningWatcher(Scanner& s, const Context& ctx)
      : run_(ctx), thread_([this, &s] { s.run_watcher(run_.context()); }) {}
  // Without this cancel the jthread's join would wait for ever, since run_watcher returns only
  // when its context ends. Declare the object after the scanner it uses, so that it is destroyed
  // first.
  ~RunningWatcher() { run_.cancel(); }

 private:
  CancelSource run_;
  std::jthread thread_;  // joined before run_ goes
};

// A notifier that accepts a fixed number of watches and delivers what the
// test hands it.
class ScriptedNotifier final : public platform::Notifier {
 public:
  explicit ScriptedNotifier(int room, std::vector<std::string>* added)
      : room_(room), added_(added) {}
  Status add(const std::string& dir) override {
    // ENOSPC is the error inotify gives when the user's watch limit is reached, so the watcher
    // sees what a full system would show it. Each call uses up one place, refused ones included.
    if (room_-- <= 0) return fail(Error::from_errno(ENOSPC, "watch " + dir));
    added_->push_back(dir);
    return ok();
  }
  Status remove(const std::string&) override { return ok(); }
  std::optional<std::variant<platform::FsEvent, Error>> next(Duration timeout) override {
    // Reports no events. The short sleep keeps the watcher from spinning, yet lets it see the end
    // of its context within about 10 ms.
    std::this_thread::sleep_for(std::min<Duration>(timeout, 10ms));
    return std::nullopt;
  }

 private:
  int room_;
  std::vector<std::string>* added_;
};

// The root and three sub-folders need four watches and two are granted, hence "partial" with 2
// watched and 2 unwatched. Two refusals still give one warning.
TEST_F(ScanTest, WatchBudgetGivesPartialWithItsHint) {
  const int64_t lib = library("movie", root_);
  for (const char* d : {"/A", "/B", "/C"}) fs::create_directories(root_ + d);
  std::vector<std::string> added;
  Options o;
  o.notifier = [&]() -> Result<std::unique_ptr<platform::Notifier>> {
    return std::unique_ptr<platform::Notifier>(std::make_unique<ScriptedNotifier>(2, &added));
  };
  auto s = make(o);
  CancelSource run(ctx_);
  std::thread t([&] { s->run_watcher(run.context()); });
  ASSERT_TRUE(vc::testing::eventually([&] { return s->watch_status(lib).state != "off"; }));
  run.cancel();
  // The watcher's thread writes to added, so the list is read only after the join. The status
  // outlives the watcher's loop and can be checked afterwards.
  t.join();
  // The root is watched before its sub-folders, and these in name order, so it is the later ones
  // that go without when places run out.
  EXPECT_EQ(added, (std::vector<std::string>{root_, root_ + "/A"}));
  EXPECT_EQ(s->watch_status(lib), (WatchStatus{"partial", 2, 2}));
  // The trailing slash is cleaned away before the lookup; a folder that is not known gives the
  // default status, "off".
  EXPECT_EQ(s->folder_watch_status(root_ + "/"), (WatchStatus{"partial", 2, 2}));
  EXPECT_EQ(s->folder_watch_status("/nowhere"), WatchStatus{});
  auto warned = log_.lines->messages_with("cannot watch more folders");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("raise fs.inotify.max_user_watches on the host"), std::string::npos);
}

TEST_F(ScanTest, RealInotifySeesANewFolder) {
  const int64_t lib = library("movie", root_);
  Options o;
  o.debounce = 50ms;
  // Zero would not do here, since make() turns it into 10 s.
  o.stable_for = 1ns;             // the new file is probed at once
  o.clock = &vc::system_clock();  // real notices, real quiet time
  auto s = make(o);
  auto sub = bus_.subscribe();
  RunningWatcher watching(*s, ctx_);
  ASSERT_TRUE(vc::testing::eventually([&] { return s->watch_status(lib).state != "off"; }));
  // A folder made elsewhere and moved in, with its file already inside.
  const std::string staging = tmp_.file("staging");
  fs::create_directories(staging);
  fs::copy_file(clip(), staging + "/New.2022.mkv");
  // The move reports only the folder, not the file that was inside it before any watch existed.
  // The scan has to find that file by listing the folder.
  fs::rename(staging, root_ + "/New (2022)");
  std::optional<ScanFinished> fin;
  while (!fin) {
    auto ev = sub.next(ctx_, 30s);
    ASSERT_TRUE(ev.has_value()) << "no scan after the new folder";
    if (ev->type == kScanFinished) fin = *ev->local_as<ScanFinished>();
  }
  EXPECT_TRUE(fin->partial);
  EXPECT_EQ(fin->added, 1);
  // The library root and the folder moved into it.
  EXPECT_EQ(s->watch_status(lib).folders, 2);
}

}  // namespace
}  // namespace vc::scanner

#include "scanner/spelling.h"

namespace vc::scanner {
namespace {

// The same name can be written with one code point for the accented letter or with a plain letter
// and a combining accent. A reported path has to take the spelling already on disk or, when
// nothing is there, that of a stored row; otherwise it would not match the row byte for byte.
TEST_F(ScanTest, SpellingOfReportedPaths) {
  const int64_t lib = library("movie", root_);
  const std::string composed = "Am\xc3\xa9lie (2001)", decomposed = "Ame\xcc\x81lie (2001)";
  fs::create_directories(root_ + "/" + decomposed);
  // A stored row of a removed file, spelled decomposed.
  const std::string gone_stored = root_ + "/Caf\x65\xcc\x81 (1990)/Cafe\xcc\x81.mkv";
  file(lib, gone_stored);
  struct Case {
    std::string reported, want;
  };
  // In order: a path with nothing to correct stays as it is, a folder takes its spelling from the
  // disk, a removed one from the stored row, and a path outside the root becomes the root itself.
  const std::vector<Case> cases = {
      {root_ + "/Plain (2000)/p.mkv", root_ + "/Plain (2000)/p.mkv"},
      {root_ + "/" + composed, root_ + "/" + decomposed},
      {root_ + "/Caf\xc3\xa9 (1990)", root_ + "/Caf\x65\xcc\x81 (1990)"},
      {"/elsewhere/x.mkv", root_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(spell_paths(ctx_, *q_, log_.logger, lib, root_, {c.reported}),
              (std::vector<std::string>{c.want}));
  }
}

}  // namespace
}  // namespace vc::scanner

#include "scanner/trailers.h"

namespace vc::scanner {
namespace {

// A trailer without a title of its own belongs to the film of its folder while every other file
// there is matched to that film. One named "X-trailer" follows the file named "X" beside it, even
// when the folder holds several films.
TEST_F(ScanTest, TrailerLinks) {
  const int64_t lib = library("movie", "/m");
  const int64_t m7 = movie(lib, 7, "Film").id, m9 = movie(lib, 9, "Other").id;
  // Stores a file and, when an id is given, matches it to that movie; nullopt leaves it unmatched.
  auto matched = [&](const std::string& p, std::optional<int64_t> movie_id) {
    const int64_t id = file(lib, p).id;
    if (movie_id) {
      EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET movie_id = ? WHERE id = ?", *movie_id, id)
                      .has_value());
    }
    return id;
  };
  auto trailer = [&](const std::string& p) {
    const int64_t id = file(lib, p).id;
    EXPECT_TRUE(q_->exec(ctx_, "UPDATE media_files SET extra_kind = 'trailer' WHERE id = ?", id)
                    .has_value());
    return id;
  };
  // Reads the row afresh on each call, so it shows the link as the latest link_trailers run left
  // it.
  auto extra_of = [&](int64_t id) { return q_->get_media_file(ctx_, id)->extra_of; };
  auto lib_row = *q_->get_library(ctx_, lib);

  matched("/m/Film (2010)/Film.mkv", m7);
  const int64_t teaser = trailer("/m/Film (2010)/Trailers/teaser.mkv");
  matched("/m/Harbour (2011)/Harbour.mkv", m9);
  matched("/m/Harbour (2011)/Other.mkv", m7);
  const int64_t named = trailer("/m/Harbour (2011)/Harbour-trailer.mkv");
  matched("/m/Lost (2012)/harbour.mkv", m9);
  // The folder holds a single film, yet this trailer gets no link: once a trailer carries a title,
  // the folder's film is no fallback for it.
  const int64_t unnamed = trailer("/m/Lost (2012)/Harbour-trailer.mkv");

  auto first = link_trailers(ctx_, *q_, lib_row);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(extra_of(teaser), m7);
  EXPECT_EQ(extra_of(named), m9);
  EXPECT_EQ(extra_of(unnamed), std::nullopt);  // letter case differs
  // The result counts links that changed, so a second run over the same rows gives 0. A link taken
  // away counts as well, as the 1 below shows.
  EXPECT_EQ(*link_trailers(ctx_, *q_, lib_row), 0);

  // An unmatched file beside the movie: the untitled trailer's link goes.
  matched("/m/Film (2010)/Film.extended.mkv", std::nullopt);
  EXPECT_EQ(*link_trailers(ctx_, *q_, lib_row), 1);
  EXPECT_EQ(extra_of(teaser), std::nullopt);

  db::Library tv = lib_row;
  tv.type = "tv";
  EXPECT_EQ(*link_trailers(ctx_, *q_, tv), 0);
}

}  // namespace
}  // namespace vc::scanner

namespace vc::scanner {
namespace {

// 1,200 rows whose names now read differently arrive at once: written in
// batches of 500, 500 and 200. The database rolls the second batch back by
// itself half-way; that batch then fails whole instead of committing the
// statements after the rollback one by one, and is not counted.
TEST_F(ScanTest, BatchesOfFiveHundredAndABatchTheDatabaseRolledBack) {
  const int64_t lib = library("movie", root_);
  const Time mtime = db::parse_time("2026-01-01T00:00:00.000Z");
  for (int i = 0; i < 1200; ++i) {
    // Four digits make name order equal to number order, so F0700 falls into the second batch,
    // which covers 500 to 999.
    const std::string p = fmt::format("{}/F{:04d}.mkv", root_, i);
    std::ofstream(p) << std::string(100, 'x');
    set_mtime(p, mtime);
    file(lib, p);  // stored with the same size and time, parsed "{}"
  }
  ASSERT_TRUE(
      q_->exec(ctx_, fmt::format("CREATE TRIGGER lost AFTER UPDATE OF parsed ON media_files "
                                 "WHEN NEW.path = '{}/F0700.mkv' "
                                 "BEGIN SELECT RAISE(ROLLBACK, 'disk I/O error'); END",
                                 root_))
          .has_value());
  auto s = make();
  auto r = scan(*s, lib);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->unchanged, 1200);
  // 500 from the first batch and 200 from the third; the second batch's 500 appear under failed
  // instead. All 1,200 are still unchanged as files, which is why nothing is probed.
  EXPECT_EQ(r->reparsed, 700);
  EXPECT_EQ(r->failed, 500);  // the lost batch, file for file
  EXPECT_EQ(probes(), 0);
  auto lost = log_.lines->messages_with("save scanned files");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("files=500"), std::string::npos) << lost[0];
  auto stale = q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_files WHERE parsed = '{}'");
  EXPECT_EQ(*stale, 500);

  // The lost guesses are not taken as named: the next scan names them again.
  EXPECT_EQ(folder_naming(lib), std::nullopt);
  ASSERT_TRUE(q_->exec(ctx_, "DROP TRIGGER lost").has_value());
  auto again = scan(*s, lib);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // All 1,200 files are named again, but only the 500 whose stored guess differs from the new one
  // count.
  EXPECT_EQ(again->reparsed, 500);
  EXPECT_EQ(*q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_files WHERE parsed = '{}'"),
            0);
  EXPECT_NE(folder_naming(lib), std::nullopt);
}

// An unchanged file keeps its guess without being named again while its
// folder was last named as this build names it. The stored guesses are
// replaced by a mark no name gives, so a file named again shows: only one
// whose folder was named under another parser or year, or never, or one
// back from missing, is.
TEST_F(ScanTest, AnUnchangedFileIsNamedAgainOnlyWhenItsNamingChanged) {
  const int64_t lib = library("movie", root_);
  const Time hour_ago = clock_.now().add(-1h);
  const std::vector<std::string> files = {put("Iron Coast (1999)/Iron.Coast.mkv", hour_ago),
                                          put("Later (2020)/Later.2020.mkv", hour_ago)};
  auto s = make();
  auto first = scan(*s, lib);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->added, 2);
  const std::optional<std::string> naming = folder_naming(lib);
  ASSERT_NE(naming, std::nullopt);
  // No file name yields this title, so a row that still holds it was not named again, and one that
  // lost it was.
  constexpr std::string_view kMark = R"({"title":"not named again"})";
  auto marked = [&] {
    return *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_files WHERE parsed = ?",
                                   kMark);
  };

  struct Case {
    const char* name;
    std::function<void()> change;
    int64_t reparsed;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, 0},
      {"another parser build or year",
       [&] {
         ASSERT_TRUE(
             q_->exec(ctx_, "UPDATE library_folders SET parsed_with = 'older build'").has_value());
       },
       2},
      {"never named",
       [&] {
         // The table holds a single folder in this test, so the update needs no condition.
         ASSERT_TRUE(q_->exec(ctx_, "UPDATE library_folders SET parsed_with = NULL").has_value());
       },
       2},
      {"back from missing",
       [&] {
         // The file itself stays on disk, so the scan finds it and restores it. It is named again
         // although the folder's recorded naming is current, while the other file keeps its mark.
         ASSERT_TRUE(
             q_->exec(ctx_, "UPDATE media_files SET status = 'missing' WHERE path = ?", files[0])
                 .has_value());
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks both rows afresh for each case and before its change, so a guess written in an earlier
    // case can't be taken for a new one.
    ASSERT_TRUE(q_->exec(ctx_, "UPDATE media_files SET parsed = ?", kMark).has_value());
    c.change();
    auto r = scan(*s, lib);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->unchanged, 2);
    EXPECT_EQ(r->reparsed, c.reparsed);
    EXPECT_EQ(marked(), 2 - c.reparsed);
    EXPECT_EQ(folder_naming(lib), naming);
    EXPECT_EQ(probes(), 2);
  }
}

// A database that refuses some writes (as a full disk does): every file not
// saved counts as failed, in the result, the log line and the event.
TEST_F(ScanTest, FilesTheDatabaseRefusedCountAsFailed) {
  // ABORT undoes only the refused insert, so the other two files are saved. ROLLBACK undoes the
  // batch, so all three fail although the trigger fires at the first.
  struct Case {
    const char* name;
    const char* folder;
    const char* refused;  // a LIKE pattern of paths the trigger refuses
    const char* raise;    // ABORT fails one statement, ROLLBACK the whole batch
    int64_t added;
    int64_t failed;
  };
  const Case cases[] = {
      {"one file refused", "one", "%/B (2001)/%", "ABORT", 2, 1},
      {"the batch rolled back", "all", "%", "ROLLBACK", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = root_ + "/" + c.folder;
    const int64_t lib = library("movie", root);
    for (const char* rel :
         {"/A (2000)/A.2000.mkv", "/B (2001)/B.2001.mkv", "/C (2002)/C.2002.mkv"}) {
      fs::create_directories(fs::path(root + rel).parent_path());
      fs::copy_file(clip(), root + rel);
      set_mtime(root + rel, clock_.now().add(-1h));
    }
    ASSERT_TRUE(
        q_->exec(ctx_, fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON media_files "
                                   "WHEN NEW.path LIKE '{}' "
                                   "BEGIN SELECT RAISE({}, 'database or disk is full'); END",
                                   c.refused, c.raise))
            .has_value());
    auto sub = bus_.subscribe();
    auto s = make();
    auto r = scan(*s, lib);
    // Dropped before the scan's result is checked, so the checks run without the trigger and the
    // next case can create one of the same name.
    ASSERT_TRUE(q_->exec(ctx_, "DROP TRIGGER refuse").has_value());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->added, c.added);
    EXPECT_EQ(r->failed, c.failed);
    auto saved =
        q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM media_files WHERE library_id = ?", lib);
    ASSERT_TRUE(saved.has_value());
    // Checks the count against the table itself: of three files, those not stored must be exactly
    // those reported as failed.
    EXPECT_EQ(3 - *saved, c.failed);
    std::optional<ScanFinished> finished;
    while (auto ev = sub.try_next())
      if (ev->type == kScanFinished) finished = *ev->local_as<ScanFinished>();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->failed, c.failed);
    auto line = log_.lines->messages_with("scan finished");
    ASSERT_FALSE(line.empty());
    // The log collects lines from both cases, so the last one belongs to this scan. The leading
    // space makes sure the key is exactly "failed".
    EXPECT_NE(line.back().find(fmt::format(" failed={}", c.failed)), std::string::npos)
        << line.back();
  }
}

}  // namespace
}  // namespace vc::scanner

namespace vc::scanner {
namespace {

// Hands out the notices the test queued, one per call.
class QueuedNotifier final : public platform::Notifier {
 public:
  // Guards queue, which the test fills on its own thread while the watcher takes from it on
  // another.
  std::mutex mu;
  std::condition_variable queued;  // notified after a push
  std::deque<std::variant<platform::FsEvent, Error>> queue;
  Status add(const std::string&) override { return ok(); }
  Status remove(const std::string&) override { return ok(); }
  std::optional<std::variant<platform::FsEvent, Error>> next(Duration timeout) override {
    std::unique_lock lock(mu);
    // As the system's notifier, waits for a notice; a short wait, so the
    // watcher still sees its context end soon.
    if (!queued.wait_for(lock, std::min<Duration>(timeout, 10ms), [&] { return !queue.empty(); }))
      return std::nullopt;
    auto v = std::move(queue.front());
    queue.pop_front();
    return v;
  }
};

// A subtitle needs no media scan, only a fresh listing of its folder for the sidecar index. After
// an overflow it is unknown what was missed, so every library is scanned.
TEST_F(ScanTest, SubtitleNoticeRefreshesTheIndexAndOverflowScansEverything) {
  const int64_t lib = library("movie", root_);
  fs::create_directories(root_ + "/Film (2010)");
  std::ofstream(root_ + "/Film (2010)/Film.en.srt") << "1";
  // The scanner takes ownership when it calls the factory, and the test keeps the bare pointer to
  // feed it. The factory may therefore run only once per notifier, and n must not be used after
  // the watcher has ended.
  auto* n = new QueuedNotifier();
  Options o;
  o.notifier = [n]() -> Result<std::unique_ptr<platform::Notifier>> {
    return std::unique_ptr<platform::Notifier>(n);
  };
  auto s = make(o);
  auto sub = bus_.subscribe();
  RunningWatcher watching(*s, ctx_);
  ASSERT_TRUE(vc::testing::eventually([&] { return s->watch_status(lib).state != "off"; }));
  // The lock is given up before the notification, so the woken watcher does not have to wait for
  // it.
  auto queue = [&](std::variant<platform::FsEvent, Error> v) {
    {
      std::lock_guard lock(n->mu);
      n->queue.push_back(std::move(v));
    }
    n->queued.notify_all();
  };
  // No scan has run, so only the notice can teach the index this folder.
  queue(platform::FsEvent{root_ + "/Film (2010)/Film.en.srt", platform::kFsCreated});
  ASSERT_TRUE(vc::testing::eventually([&] { return index_.names(root_ + "/Film (2010)").second; }));
  EXPECT_EQ(index_.names(root_ + "/Film (2010)").first, (std::vector<std::string>{"Film.en.srt"}));
  EXPECT_FALSE(s->progress(lib).second);
  queue(Error(platform::kFsOverflow));
  std::optional<events::Event> started;
  while (!started) {
    auto ev = sub.next(ctx_, 30s);
    ASSERT_TRUE(ev.has_value()) << "no scan after the overflow";
    if (ev->type == kScanStarted) started = *ev;
  }
  EXPECT_EQ(log_.lines->messages_with("watcher dropped events; scanning every library").size(), 1u);
  ASSERT_TRUE(s->wait_idle(ctx_));
}

// A library added while the watcher runs is scanned once: its own first
// scan lists it, and the watcher, which begins to watch it moments later,
// does not scan it again (that scan's "nothing new" replaced the first
// one's outcome). A folder that no scan listed lately is still scanned
// for what came before its watch.
TEST_F(ScanTest, TheWatcherScansANewFolderUnlessAScanListedItJustNow) {
  // Each case advances before_watch and then 61 s before the watcher meets the new folder. A walk
  // 66 s old makes a scan of the watcher's needless, while one 361 s old does not.
  struct Case {
    const char* name;
    bool scanned_first;
    Duration before_watch;
    int watcher_scans;
  };
  const Case cases[] = {
      {"scanned just now", true, 5s, 0},
      {"never scanned", false, 5s, 1},
      {"scanned five minutes before", true, 5min, 1},
  };
  const int64_t old = library("movie", root_);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* n = new QueuedNotifier();
    Options o;
    o.notifier = [n]() -> Result<std::unique_ptr<platform::Notifier>> {
      return std::unique_ptr<platform::Notifier>(n);
    };
    auto s = make(o);
    RunningWatcher watching(*s, ctx_);
    // The watcher's first look at the roots is over.
    ASSERT_TRUE(vc::testing::eventually([&] { return s->watch_status(old).state != "off"; }));

    const std::string root = tmp_.file(fmt::format("new{}", ++i));
    fs::create_directories(root + "/A (2000)");
    fs::copy_file(clip(), root + "/A (2000)/A.2000.mkv");
    set_mtime(root + "/A (2000)/A.2000.mkv", clock_.now().add(-1h));
    const int64_t lib = library("movie", root);
    if (c.scanned_first) {
      s->enqueue(lib, Scope::whole());
      ASSERT_TRUE(s->wait_idle(ctx_));
    }
    // Subscribed after the library's own first scan, so only scans the watcher asks for are
    // counted.
    auto sub = bus_.subscribe();
    clock_.advance(c.before_watch);
    clock_.advance(61s);  // the watcher's next look at the roots finds the new one
    ASSERT_TRUE(vc::testing::eventually([&] { return s->watch_status(lib).state != "off"; }));
    ASSERT_TRUE(s->wait_idle(ctx_));
    int scans = 0;
    // The older library shares the bus, so its scans are told apart by the library id.
    while (auto ev = sub.try_next())
      if (ev->type == kScanStarted && ev->payload().at("libraryId").to_number<int64_t>() == lib)
        ++scans;
    EXPECT_EQ(scans, c.watcher_scans);
  }
}

}  // namespace
}  // namespace vc::scanner
