/*
 * Runs TempStorage against real folders in a temporary directory, with sparse files standing for
 * gigabytes. The Storage fixture joins it to a fake clock, a recording session owner and a
 * free-space figure the test chooses. A test fills folders, calls one operation and compares the
 * recorded stops, the error text or what is left on disk. The fakes only record a stop and delete
 * nothing, so a stopped folder is still there at the next check.
 */
#include "playback/sessions/temp_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

// Keeps the text of log records at every level. lines() hands out a copy made under the lock, so
// the caller can search it without holding the mutex.
class Messages final : public log::Handler {
 public:
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(r.message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The manager's side, recorded.
class FakeSessions final : public StorageSessions {
 public:
  OnDisk sessions_on_disk() override { return on_disk; }
  void catch_up(const std::string& id) override {
    caught_up.push_back(id);
    // Lets a test change the files between the first measurement and the second scan in check().
    if (on_catch_up) on_catch_up(id);
  }
  // Follows the contract of the interface: the first stop is recorded and answers true, a repeated
  // one answers false and records nothing.
  bool stop_for_storage(const std::string& id, const Error& err) override {
    // at() throws for an id without a session, so a wrong stop of such a folder fails the test.
    auto& s = on_disk.by_folder.at(id);
    if (s.storage_failed) return false;
    s.storage_failed = true;
    stopped.push_back(id);
    errors.push_back(err.message());
    EXPECT_TRUE(err.is(kErrStorageUnavailable));
    return true;
  }
  OnDisk on_disk;
  std::function<void(const std::string&)> on_catch_up;
  std::vector<std::string> caught_up;
  std::vector<std::string> stopped;
  std::vector<std::string> errors;
};

// A transcode folder with a sessions root whose folders hold sparse files
// of chosen sizes.
class Storage {
 public:
  explicit Storage(ResourceLimits limits, uint64_t free = 100 * kGiB)
      : root(dir.file("vellumcast-sessions")), free_space(free) {
    // The probe reads the fixture's fields at the time of the call, so a test may set free_error
    // after construction. It captures this, so the fixture must stay where it was built.
    limits.free = [this](const std::string& folder) -> Result<uint64_t> {
      asked = folder;
      if (free_error) return fail(Error::internal("statvfs failed"));
      return free_space;
    };
    storage = std::make_unique<TempStorage>(root, std::move(limits), sessions, clock,
                                            log::Logger(messages));
  }
  // Adds a folder (a session id, or "live/<id>") of one file of `bytes`.
  void folder(const std::string& name, int64_t bytes) {
    std::string d = path::join(root, name);
    fs::create_directories(d);
    std::string f = path::join(d, "seg00000.m4s");
    { std::ofstream(f).put('x'); }
    // The stream above has closed by now. Extending the file leaves a hole: the length is the
    // requested size while almost no disk space is used.
    fs::resize_file(f, static_cast<uintmax_t>(bytes));
  }
  // Makes the folder and also tells the fake owner about it; folder() alone leaves a folder that
  // belongs to no session.
  void session(const std::string& id, int64_t bytes, bool vod = false) {
    folder(id, bytes);
    sessions.on_disk.by_folder[id] = StoredSession{.id = id, .vod = vod};
  }
  // The live folder is placed inside the sessions root, so these tests also cover its being left
  // out of the "file" entries.
  void live(const std::string& id, int64_t bytes) {
    folder("live/" + id, bytes);
    storage->set_live_cache(path::join(root, "live"),
                            [this](const std::string& id) { live_stopped.push_back(id); });
  }

  testing::TempDir dir;
  std::string root;
  uint64_t free_space;
  bool free_error = false;
  std::string asked;
  testing::FakeClock clock;
  std::shared_ptr<Messages> messages = std::make_shared<Messages>();
  FakeSessions sessions;
  std::vector<std::string> live_stopped;
  // Declared last, so it is destroyed first, while the session owner and the clock it refers to
  // still exist.
  std::unique_ptr<TempStorage> storage;
};

TEST(TempStorage, Admission) {
  struct Case {
    std::string name;
    int64_t max_cache, min_free;
    int64_t cached;
    uint64_t free;
    bool free_fails;
    std::string want;  // empty: admitted
  };
  // The pairs around each limit pin the comparisons: 4 GiB cached under a 4 GiB limit is refused,
  // exactly 1 GiB free with a 1 GiB reserve is admitted, and one byte less is refused. With both
  // limits 0 even 50 GiB cached and nothing free pass, yet a failed measurement still refuses.
  const Case cases[] = {
      {"below the limits", 4 * kGiB, kGiB, 3 * kGiB, 2 * kGiB, false, ""},
      {"at the cache limit", 4 * kGiB, kGiB, 4 * kGiB, 2 * kGiB, false,
       "playback temporary storage unavailable: cache byte limit"},
      {"below the free-space reserve", 4 * kGiB, kGiB, kGiB, kGiB - 1, false,
       "playback temporary storage unavailable: free-space reserve"},
      {"exactly the reserve left", 4 * kGiB, kGiB, kGiB, kGiB, false, ""},
      {"limits switched off", 0, 0, 50 * kGiB, 0, false, ""},
      {"free space cannot be measured", 0, 0, 0, 0, true,
       "playback temporary storage unavailable: measure temporary volume: statvfs failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage s(
        {.max_cache_bytes = c.max_cache, .max_session_bytes = 0, .min_free_bytes = c.min_free},
        c.free);
    s.free_error = c.free_fails;
    // With nothing cached the sessions root is not even created; the measurement must still get as
    // far as the free-space query.
    if (c.cached > 0) s.folder("0123456789abcdef", c.cached);
    Status st = s.storage->admit();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_TRUE(st.error().is(kErrStorageUnavailable));
    }
  }
}

TEST(TempStorage, CheckStopsLargestFirst) {
  struct Case {
    std::string name;
    ResourceLimits limits;
    uint64_t free;
    std::function<void(Storage&)> setup;
    std::vector<std::string> stopped;
    std::vector<std::string> live_stopped;
  };
  const Case cases[] = {
      {"a session at its byte limit stays",
       {.max_cache_bytes = 0, .max_session_bytes = 512 * kMiB, .min_free_bytes = 0},
       0,
       [](Storage& s) {
         // The limit is exclusive: 512 MiB stays and one byte more goes. The other two limits are
         // off, so nothing else can cause a stop.
         s.session("aaaaaaaaaaaaaaaa", 512 * kMiB);
         s.session("bbbbbbbbbbbbbbbb", 512 * kMiB + 1);
       },
       {"bbbbbbbbbbbbbbbb"},
       {}},
      {"only as many as bring the cache under its limit",
       {.max_cache_bytes = 4 * kGiB, .max_session_bytes = 0, .min_free_bytes = 0},
       0,
       [](Storage& s) {
         // The total is 0.5 + 2 + 2.5 = 5 GiB against 4. Stopping the 2 GiB session leaves 3, so
         // the small one stays.
         s.session("aaaaaaaaaaaaaaaa", kGiB / 2);
         s.session("bbbbbbbbbbbbbbbb", 2 * kGiB);
         s.folder("cccccccccccccccc", 5 * kGiB / 2);  // no session: counted, never stopped
       },
       {"bbbbbbbbbbbbbbbb"},
       {}},
      {"a folder of nobody is never stopped",
       {.max_cache_bytes = kGiB, .max_session_bytes = 0, .min_free_bytes = 0},
       0,
       [](Storage& s) { s.folder("cccccccccccccccc", 5 * kGiB); },
       {},
       {}},
      {"equal sizes go in measured order, files before live",
       {.max_cache_bytes = 0, .max_session_bytes = 0, .min_free_bytes = 10 * kGiB},
       8 * kGiB,
       [](Storage& s) {
         // 8 GiB are free and 10 wanted, so the first two stops of 1 GiB are enough and the live
         // output stays. The folders are made in reverse to show that the order comes from the
         // sort.
         s.live("a", kGiB);
         s.session("bbbbbbbbbbbbbbbb", kGiB);
         s.session("aaaaaaaaaaaaaaaa", kGiB);
       },
       {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"},
       {}},
      {"live output goes once the files are not enough",
       {.max_cache_bytes = 0, .max_session_bytes = 0, .min_free_bytes = 10 * kGiB},
       7 * kGiB,
       [](Storage& s) {
         // With 7 GiB free the two sessions bring it only to 9, so the live output has to go as
         // well to reach 10.
         s.live("a", kGiB);
         s.session("aaaaaaaaaaaaaaaa", kGiB);
         s.session("bbbbbbbbbbbbbbbb", kGiB);
       },
       {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"},
       {"a"}},
      {"bytes on their way out count as released",
       {.max_cache_bytes = 4 * kGiB, .max_session_bytes = 0, .min_free_bytes = 0},
       0,
       [](Storage& s) {
         // The total of 5 GiB is over the limit of 4, but 2 GiB belong to a session already
         // stopped and 2 GiB to a folder being removed. That leaves 1 GiB, so the remaining
         // session is not touched.
         s.session("aaaaaaaaaaaaaaaa", kGiB);
         s.session("bbbbbbbbbbbbbbbb", 2 * kGiB);
         s.sessions.on_disk.by_folder["bbbbbbbbbbbbbbbb"].storage_failed = true;
         s.folder("cccccccccccccccc", 2 * kGiB);
         s.sessions.on_disk.removing.insert("cccccccccccccccc");
       },
       {},
       {}},
      {"a vod session that catches up under its limit stays",
       {.max_cache_bytes = 0, .max_session_bytes = 512 * kMiB, .min_free_bytes = 0},
       0,
       [](Storage& s) {
         // 600 MiB is above the limit at the first measurement; the callback cuts the file to 100
         // MiB, which the second scan must notice.
         s.session("aaaaaaaaaaaaaaaa", 600 * kMiB, true);
         s.sessions.on_catch_up = [&s](const std::string& id) {
           fs::resize_file(path::join(path::join(s.root, id), "seg00000.m4s"), 100 * kMiB);
         };
       },
       {},
       {}},
      {"a vod session still above its limit after catching up goes",
       {.max_cache_bytes = 0, .max_session_bytes = 512 * kMiB, .min_free_bytes = 0},
       0,
       [](Storage& s) { s.session("aaaaaaaaaaaaaaaa", 600 * kMiB, true); },
       {"aaaaaaaaaaaaaaaa"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage s(c.limits, c.free);
    c.setup(s);
    s.storage->check();
    EXPECT_EQ(s.sessions.stopped, c.stopped);
    EXPECT_EQ(s.live_stopped, c.live_stopped);
    // Accepts either reason, since the table says who is stopped but not why.
    for (const std::string& e : s.sessions.errors)
      EXPECT_TRUE(e == "playback temporary storage unavailable: session byte limit" ||
                  e == "playback temporary storage unavailable: cache byte limit or free-space "
                       "reserve")
          << e;
  }
}

TEST(TempStorage, StoppedLiveOutputIsNotPickedTwice) {
  Storage s({.max_cache_bytes = kGiB, .max_session_bytes = 0, .min_free_bytes = 0});
  s.live("a", 2 * kGiB);
  // The callback leaves the folder in place, so the second check sees the same 2 GiB over a 1 GiB
  // limit. Only the remembered id keeps it from being stopped again.
  s.storage->check();
  s.storage->check();
  EXPECT_EQ(s.live_stopped, (std::vector<std::string>{"a"}));
  // Once its folder is gone the id is forgotten; a new output of that name
  // is a new candidate.
  fs::remove_all(path::join(s.root, "live/a"));
  // This check is what drops the id, as it finds the folder gone. Without it the new output "a"
  // would still pass for the one already stopped.
  s.storage->check();
  s.live("a", 2 * kGiB);
  s.storage->check();
  EXPECT_EQ(s.live_stopped, (std::vector<std::string>{"a", "a"}));
}

// Limits of one byte would stop the session at once if the reading were used. The walk succeeds
// and only the free-space query fails, which must be enough to leave everyone running.
TEST(TempStorage, MeasurementErrorsStopNobody) {
  Storage s({.max_cache_bytes = 1, .max_session_bytes = 1, .min_free_bytes = 0});
  s.session("aaaaaaaaaaaaaaaa", kGiB);
  s.free_error = true;
  s.storage->check();
  EXPECT_TRUE(s.sessions.stopped.empty());
  auto lines = s.messages->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cannot measure playback temporary storage"),
            lines.end());
}

TEST(TempStorage, FileLimitOfAWalk) {
  Storage s({});
  std::string d = path::join(s.root, "aaaaaaaaaaaaaaaa");
  fs::create_directories(d);
  // The bound is inclusive, which makes one file more than the limit. They are empty, as the limit
  // is on the number of files and not on bytes.
  for (int i = 0; i <= kMaxScanFiles; ++i) std::ofstream(path::join(d, std::to_string(i)));
  ResourceReading r = s.storage->resources();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "playback cache scan file limit reached");
  EXPECT_FALSE(r.snapshot.scan_complete);
  // The file that breaks the limit is not counted, so the partial snapshot stops exactly at the
  // limit.
  EXPECT_EQ(r.snapshot.temporary_files, kMaxScanFiles);
}

TEST(TempStorage, Measurement) {
  Storage s({});
  s.session("bbbbbbbbbbbbbbbb", 10);
  // The file lies one level down, yet its 5 bytes are credited to the top folder, whose name is
  // the entry's id.
  s.folder("aaaaaaaaaaaaaaaa/sub", 5);
  s.live("x", 7);
  fs::create_symlink("/etc/passwd", path::join(s.root, "bbbbbbbbbbbbbbbb/link"));
  ResourceReading r = s.storage->resources();
  ASSERT_FALSE(r.err) << r.err->message();
  const ResourceSnapshot& snap = r.snapshot;
  EXPECT_TRUE(snap.scan_complete);
  // 10 + 5 + 7 bytes in three files: the link adds neither to the bytes nor to the count.
  EXPECT_EQ(snap.temporary_bytes, 22);
  EXPECT_EQ(snap.temporary_files, 3);
  EXPECT_EQ(snap.sessions, (std::vector<SessionResources>{{"file", "aaaaaaaaaaaaaaaa", 5, 1},
                                                          {"file", "bbbbbbbbbbbbbbbb", 10, 1},
                                                          {"live", "x", 7, 1}}));
  // The encoded keys are in camel case. 32000 is the default of 32 s in milliseconds and
  // 4294967296 the default cache limit of 4 GiB.
  std::string json = json::encode(snap);
  for (std::string_view key : {"\"temporaryBytes\":22", "\"scanComplete\":true",
                               "\"eventAheadMs\":32000", "\"maxCacheBytes\":4294967296"})
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;

  // Free space of a root not made yet is asked of its nearest existing folder.
  Storage missing({});
  // Changed after the fixture built its own storage, so only the second object below uses this
  // path.
  missing.root = missing.dir.file("not/made/yet");
  TempStorage later(missing.root, {.free = [&](const std::string& f) -> Result<uint64_t> {
                      missing.asked = f;
                      return 1;
                    }},
                    missing.sessions, missing.clock, log::Logger(missing.messages));
  ResourceReading empty = later.resources();
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.snapshot.sessions.empty());
  // None of the three path parts exists, so the climb ends at the temporary directory itself.
  EXPECT_EQ(missing.asked, missing.dir.path());
}

TEST(TempStorage, LastResourcesServesAFreshReading) {
  Storage s({});
  ResourceReading first = s.storage->last_resources();
  s.clock.advance(4s);
  ResourceReading second = s.storage->last_resources();
  EXPECT_EQ(second.snapshot.at, first.snapshot.at);
  // Brings the age to exactly 5 s, the first moment at which a reading is no longer fresh.
  s.clock.advance(1s);
  ResourceReading third = s.storage->last_resources();
  EXPECT_NE(third.snapshot.at, first.snapshot.at);
}

TEST(TempStorage, Clean) {
  Storage s({});
  s.folder("0123456789abcdef", 10);  // inside the root: everything goes
  // Makes a folder next to the sessions root with one-byte files; a name ending in a slash becomes
  // a subfolder.
  auto beside = [&](const std::string& name, std::vector<std::string> files) {
    std::string d = s.dir.file(name);
    fs::create_directories(d);
    for (const auto& f : files) {
      if (f.ends_with("/"))
        fs::create_directories(path::join(d, f));
      else
        std::ofstream(path::join(d, f)).put('x');
    }
    return d;
  };
  // Covers the playlist, init and segment names, with and without the "r" prefix, and the ".tmp"
  // ending. The folder goes only if all of them are recognised.
  std::string old = beside("00112233445566aa", {"index.m3u8", "seg00000.m4s", "r3-00012.m4s.tmp",
                                                "init.mp4", "r3.m3u8", "r3-init.mp4.tmp"});
  std::string empty = beside("00112233445566bb", {});
  // From here on each folder breaks one condition: a foreign file, a subfolder, capitals in the
  // folder name, extra text after a known file name, and a folder name that is not hex. One breach
  // is enough for the folder to be kept.
  std::string other = beside("00112233445566cc", {"index.m3u8", "notes.txt"});
  std::string sub = beside("00112233445566dd", {"index.m3u8", "keep/"});
  std::string upper = beside("00112233445566AA", {"index.m3u8"});
  std::string snapshot = beside("00112233445566ee", {"index.m3u8.snapshot-0123456789abcdef"});
  std::string named = beside("movies", {"index.m3u8"});

  ASSERT_TRUE(s.storage->clean());
  EXPECT_TRUE(fs::is_directory(s.root));
  EXPECT_TRUE(fs::is_empty(s.root));
  struct stat st {};
  ASSERT_EQ(::stat(s.root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(empty));
  for (const auto& kept : {other, sub, upper, snapshot, named})
    EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST(TempStorage, RemoveOutputDirStaysInsideTheRoot) {
  Storage s({});
  s.folder("0123456789abcdef", 10);
  std::string outside = s.dir.file("library.mkv");
  std::ofstream(outside).put('x');
  fs::create_symlink(outside, path::join(s.root, "0123456789abcdef/link.mkv"));

  // The root itself, its parent, and a path that begins with the root but leaves it through "..".
  // The last shows that a comparison of prefixes would not do.
  for (const std::string& bad : {s.root, s.dir.path(), s.root + "/../library.mkv"}) {
    SCOPED_TRACE(bad);
    Status st = s.storage->remove_output_dir(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
  }
  // The folder contains a link to the outside file, so the removal has to delete the link without
  // following it.
  ASSERT_TRUE(s.storage->remove_output_dir(path::join(s.root, "0123456789abcdef")));
  EXPECT_FALSE(fs::exists(path::join(s.root, "0123456789abcdef")));
  EXPECT_TRUE(fs::exists(outside));  // the link went, not what it named
}

}  // namespace
}  // namespace vc::playback
