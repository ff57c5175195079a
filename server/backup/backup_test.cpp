/*
 * Runs the backup code on a real SQLite database in a temporary data folder and checks what it
 * writes. The fixture plants recognisable secrets in the database and files beside it; tests then
 * write an archive to memory or to disk, unpack it with libarchive and open its database entry as
 * a database again. Other tests cover leftovers and their locks, file modes, a failed write and
 * the nightly schedule on a fake clock. The umask, the file size limit and the signal handler
 * belong to the whole process, so the tests that change them put them back before checking the
 * backup's result.
 */
#include "backup/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/io.h"
#include "base/log_handlers.h"
#include "base/path.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "testing/testing.h"

namespace vc::backup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Entry {
  std::string name;
  std::string data;
  int mode = 0;
  int64_t mtime = 0;
};

// Returns the entries in archive order, which the tests rely on when they index them. Any header
// result but ARCHIVE_OK ends the loop, the end of the archive included, so a damaged archive shows
// as missing or short entries.
std::vector<Entry> read_archive(const std::string& bytes) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused by the next header, so its fields are copied
    // out at once.
    Entry x{archive_entry_pathname(e), "", int(archive_entry_perm(e)), archive_entry_mtime(e)};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) x.data.append(buf, n);
    out.push_back(std::move(x));
  }
  archive_read_free(a);
  return out;
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, closed
// at the end of the statement, so the data can be read back as soon as this returns.
void put(const std::string& p, std::string_view data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Returns the first column of the first row, or -1 when the query fails, a value no real count can
// match.
int64_t count(db::Pool& pool, const std::string& sql) {
  auto rows = pool.query_row_context({}, sql);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? rows->row().int64(0) : -1;
}

class BackupTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The pool stays open afterwards, so
  // archives are taken from a database in use.
  void SetUp() override {
    auto p = db::open_busy(dir_.file("vellumcast.db"), 5s);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
    ASSERT_TRUE(db::migrate({}, *pool_));
    // Each secret is a distinct text that can be searched for in raw bytes. The user and
    // 'server.name' are the counterpart: rows that must survive the scrubbing.
    for (const char* sql : {
             "INSERT INTO users (id, name, password_hash, is_admin) VALUES (1, 'ann', 'h', 1)",
             "INSERT INTO sessions (token_hash, user_id, expires_at) VALUES "
             "('SESSIONSECRETAAAA', 1, '2099-01-01T00:00:00Z')",
             "INSERT INTO settings (key, value) VALUES ('auth.media_token_key', "
             "'MEDIAKEYSECRETBBBB'), ('push.vapid_key', 'VAPIDSECRETCCCC'), "
             "('server.name', 'Den')",
             "INSERT INTO ai_keys (whose, key_ref, provider, model, model_name, added_at) VALUES "
             "('server', 'AIKEYREFSECRETDDDD', 'anthropic', 'm', 'M', 'x')",
             "INSERT INTO plex_connections (machine_identifier, origin, credential_ref, "
             "owner_plex_id, sync_enabled) VALUES ('mid', 'http://p', 'PLEXCREDSECRETEEEE', 5, 1)",
         }) {
      auto r = pool_->exec_context({}, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    put(dir_.file("config.yaml"), "port: 27587\n");
    // Written in the reverse of the expected order, so the archive's order has to come from
    // sorting the names.
    put(dir_.file("subtitles-downloaded/b/2.srt"), "two");
    put(dir_.file("subtitles-downloaded/a.srt"), "one");
    put(dir_.file("artwork/p.jpg"), "jpeg");
    // Outside the two folders that write() walks, so it must not show up among the entries.
    put(dir_.file("images/cached.jpg"), "not archived");
  }

  // The empty config path makes write() fall back to config.yaml in the data folder.
  std::string write_archive() {
    io::StringWriter w;
    auto st = write({}, *pool_, dir_.path(), "", w);
    EXPECT_TRUE(st) << st.error().message();
    return w.take();
  }

  // Declared before the pool, so it is destroyed after it: the database closes while its folder
  // object still exists.
  testing::TempDir dir_;
  std::unique_ptr<db::Pool> pool_;
};

TEST_F(BackupTest, ArchiveHoldsTheScrubbedCopyAndTheFilesInOrder) {
  auto entries = read_archive(write_archive());
  std::vector<std::string> names;
  for (auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.mode, 0600) << e.name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"vellumcast.db", "config.yaml", "subtitles-downloaded/a.srt",
                                      "subtitles-downloaded/b/2.srt", "artwork/p.jpg"}));
  // The name check above lets the test go on after a mismatch; this one stops it before the
  // indexing below.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].data, "port: 27587\n");
  EXPECT_EQ(entries[3].data, "two");

  // The database entry alone must carry the scrubbed state: no secret text
  // anywhere in its bytes, the scrubbed tables empty, the rest kept.
  const std::string& db_bytes = entries[0].data;
  // Queries alone would miss a deleted row whose bytes linger in a free page. Searching the raw
  // file covers that, and is why snapshot() turns secure_delete on before its deletes.
  for (const char* secret : {"SESSIONSECRETAAAA", "MEDIAKEYSECRETBBBB", "VAPIDSECRETCCCC",
                             "AIKEYREFSECRETDDDD", "PLEXCREDSECRETEEEE"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(db_bytes.find(secret), std::string::npos);
  }
  testing::TempDir out;
  put(out.file("restored.db"), db_bytes);
  auto restored = db::open_busy(out.file("restored.db"), 5s);
  ASSERT_TRUE(restored) << restored.error().message();
  // count() gives -1 for a missing table, so a 0 also shows that the table is still there.
  struct Case {
    const char* sql;
    int64_t want;
  } cases[] = {
      {"SELECT count(*) FROM sessions", 0},
      {"SELECT count(*) FROM ai_keys", 0},
      {"SELECT count(*) FROM push_subscriptions", 0},
      {"SELECT count(*) FROM restore_keys", 0},
      {"SELECT count(*) FROM restore_key_sessions", 0},
      {"SELECT count(*) FROM settings WHERE key IN ('auth.media_token_key','push.vapid_key')", 0},
      {"SELECT count(*) FROM settings WHERE key = 'server.name'", 1},
      {"SELECT count(*) FROM users", 1},
      {"SELECT count(*) FROM plex_connections WHERE credential_ref IS NULL AND sync_enabled = 0 "
       "AND problem = 'restored_from_backup'",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(count(**restored, c.sql), c.want);
  }
  // The live database is untouched.
  EXPECT_EQ(count(*pool_, "SELECT count(*) FROM sessions"), 1);
  // No scratch folder is left behind.
  for (auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".backup-"));
}

// Covers the sqlite_master lookup in snapshot(): without it, the first scrub step on a table this
// schema lacks would fail the whole backup. Tables that do exist, such as sessions, are still
// scrubbed.
TEST(Backup, ADatabaseOfAnOlderVersionIsArchivedWithItsSchema) {
  testing::TempDir dir;
  auto pool = db::open_busy(dir.file("vellumcast.db"), 5s);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(db::migrate_to({}, **pool, 30));  // before AI keys, push and restore keys
  ASSERT_TRUE((*pool)->exec_context(
      {}, "INSERT INTO users (id, name, password_hash) VALUES (1, 'ann', 'h')"));
  ASSERT_TRUE((*pool)->exec_context(
      {},
      "INSERT INTO sessions (token_hash, user_id, expires_at) VALUES ('OLDSESSIONSECRET', 1, "
      "'2099-01-01T00:00:00Z')"));
  io::StringWriter w;
  auto st = write({}, **pool, dir.path(), "", w);
  ASSERT_TRUE(st) << st.error().message();
  auto entries = read_archive(w.str());
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].data.find("OLDSESSIONSECRET"), std::string::npos);
  testing::TempDir out;
  put(out.file("r.db"), entries[0].data);
  auto restored = db::open_busy(out.file("r.db"), 5s);
  ASSERT_TRUE(restored);
  // The copy keeps the schema version of its source; archiving does not migrate it.
  EXPECT_EQ(*db::current_version({}, **restored), 30);
  EXPECT_EQ(count(**restored, "SELECT count(*) FROM sessions"), 0);
}

// Only the database is required: a config file that cannot be found by stat is skipped, and
// add_tree() treats a missing folder as empty.
TEST_F(BackupTest, MissingConfigAndFoldersAreLeftOut) {
  fs::remove(dir_.file("config.yaml"));
  fs::remove_all(dir_.file("artwork"));
  fs::remove_all(dir_.file("subtitles-downloaded"));
  auto entries = read_archive(write_archive());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "vellumcast.db");
}

TEST_F(BackupTest, ConfigElsewhereIsArchivedAsConfigYaml) {
  put(dir_.file("other/my.yaml"), "host: x\n");
  io::StringWriter w;
  // The data folder still has its own config.yaml with a port line, so the content checked below
  // shows that the given path replaces it.
  ASSERT_TRUE(write({}, *pool_, dir_.path(), dir_.file("other/my.yaml"), w));
  auto entries = read_archive(w.str());
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "config.yaml");
  EXPECT_EQ(entries[1].data, "host: x\n");
  EXPECT_EQ(config_elsewhere(dir_.path(), dir_.file("other/my.yaml")), dir_.file("other/my.yaml"));
  // Both paths are cleaned before they are compared, so the doubled slash still counts as the
  // default file.
  EXPECT_EQ(config_elsewhere(dir_.path(), dir_.path() + "//config.yaml"), "");
  EXPECT_EQ(config_elsewhere(dir_.path(), ""), "");
}

TEST_F(BackupTest, SaveNamesPrunesAndNeverSharesATemporaryFile) {
  // 123000000 nanoseconds divided by 1000000 give the 123 milliseconds that end the name.
  const Time t = Time::from_civil(2026, 3, 5, 7, 8, 9, 123000000);
  EXPECT_EQ(archive_name(t), "vellumcast-backup-20260305-070809-123.tar.gz");
  std::vector<std::string> paths;
  for (int i = 0; i < 3; i++) {
    // The same time on each turn forces a clash: the second save finds the plain name taken and
    // uses -1, the third skips both and uses -2. With keep at 0 nothing is pruned.
    auto p = save({}, *pool_, dir_.path(), "", 0, t);
    ASSERT_TRUE(p) << p.error().message();
    paths.push_back(*p);
  }
  EXPECT_EQ(path::base(paths[0]), "vellumcast-backup-20260305-070809-123.tar.gz");
  EXPECT_EQ(path::base(paths[1]), "vellumcast-backup-20260305-070809-123-1.tar.gz");
  EXPECT_EQ(path::base(paths[2]), "vellumcast-backup-20260305-070809-123-2.tar.gz");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto first = io::read_file(paths[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_archive(*first).size(), 5u);

  // A leftover temporary file is never listed nor pruned as an archive; the
  // next save removes it as the leftover it is.
  put(dir_.file("backups/vellumcast-backup-20200101-000000-000.tar.gz.tmp"), "x");
  EXPECT_EQ(list(dir_.path()).size(), 3u);
  // This makes a fourth archive, and with keep at 2 the entries at index 2 and 3 of the
  // newest-first list are removed. The list goes by the file's modification time rather than t,
  // with the name deciding ties.
  auto kept = save({}, *pool_, dir_.path(), "", 2, t.add(1s));
  ASSERT_TRUE(kept);
  auto listed = list(dir_.path());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, path::base(*kept));
  EXPECT_FALSE(fs::exists(dir_.file("backups/vellumcast-backup-20200101-000000-000.tar.gz.tmp")));
}

// Holds an exclusive lock on a file or folder, as a backup still running in
// another process does.
struct HeldLock {
  io::Fd fd;
  // flock ties a lock to the open file description, so a second open of the same path conflicts
  // even within one process. That lets the test play the other process; the lock ends when fd
  // closes.
  explicit HeldLock(const std::string& p, int flags) : fd(::open(p.c_str(), flags | O_CLOEXEC)) {
    EXPECT_TRUE(fd) << p;
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << p;
  }
};

TEST_F(BackupTest, LeftoversOfABackupThatDiedAreRemovedAndARunningOneIsLeftAlone) {
  // What a backup killed half-way leaves: its scrubbed copy and a partial archive.
  put(dir_.file(".backup-0123456789abcdef/vellumcast.db"), std::string(4096, 'd'));
  put(dir_.file("backups/vellumcast-backup-20200101-000000-000.tar.gz.tmp"), "partial");
  // A backup that is still writing holds locks on both of its files.
  put(dir_.file(".backup-fedcba9876543210/vellumcast.db"), "live");
  put(dir_.file("backups/vellumcast-backup-20200102-000000-000.tar.gz.tmp"), "live");
  // The folder itself is locked, not the database in it, since that is what the sweep tries to
  // lock.
  HeldLock live_dir(dir_.file(".backup-fedcba9876543210"), O_RDONLY | O_DIRECTORY);
  HeldLock live_file(dir_.file("backups/vellumcast-backup-20200102-000000-000.tar.gz.tmp"),
                     O_RDONLY);
  // Names that only look alike are not ours to remove.
  put(dir_.file(".backup-notes"), "a file, not a folder");
  put(dir_.file("elsewhere/keep.txt"), "outside");
  // The link has the scratch prefix and leads to a folder, so is_directory() alone would accept
  // it; the sweep also tests for symlinks and opens with O_NOFOLLOW.
  fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file(".backup-link"));
  put(dir_.file("backups/notes.tar.gz.tmp"), "not an archive of ours");

  // One scratch folder, counted once whatever it holds, and one partial archive.
  EXPECT_EQ(remove_leftovers(dir_.path()), 2u);
  const struct {
    const char* name;
    bool kept;
  } cases[] = {
      {".backup-0123456789abcdef", false},
      {"backups/vellumcast-backup-20200101-000000-000.tar.gz.tmp", false},
      {".backup-fedcba9876543210/vellumcast.db", true},
      {"backups/vellumcast-backup-20200102-000000-000.tar.gz.tmp", true},
      {".backup-notes", true},
      {".backup-link", true},
      {"elsewhere/keep.txt", true},
      {"backups/notes.tar.gz.tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // symlink_status looks at the link itself, so .backup-link is judged by its own presence and
    // not by its target's.
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_.file(c.name), ec)), c.kept);
  }
}

// Stats the backup's own scratch files while the archive is being written.
class ModeProbe final : public io::Writer {
 public:
  explicit ModeProbe(std::string dir) : dir_(std::move(dir)) {}
  // The first bytes arrive after the snapshot is finished and before the scratch folder is
  // removed, so the first call can see both. Later calls find modes filled and return; the data is
  // dropped.
  Status write(std::string_view) override {
    if (!modes.empty()) return ok();
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".backup-")) continue;
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      modes[name + "/"] = st.st_mode & 0777;
      for (const auto& f : fs::directory_iterator(e.path())) {
        ::stat(f.path().c_str(), &st);
        modes[f.path().filename().string()] = st.st_mode & 0777;
      }
    }
    return ok();
  }
  // Folders are keyed with a trailing slash and files by bare name, which is how the test picks
  // the expected mode.
  std::map<std::string, int> modes;

 private:
  std::string dir_;
};

TEST_F(BackupTest, TheScrubbedCopyIsOwnerOnlyWhileItExists) {
  // Under 022 a file created with 0666 would come out as 0644, so owner-only modes have to come
  // from the backup code.
  const mode_t old_mask = ::umask(022);
  ModeProbe probe(dir_.path());
  auto st = write({}, *pool_, dir_.path(), "", probe);
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(probe.modes.size(), 2u);  // the folder and the copy alone
  for (const auto& [name, mode] : probe.modes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode, name.ends_with("/") ? 0700 : 0600);
  }
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".backup-"));
}

// A failed write names the file being written, not an archive entry.
TEST_F(BackupTest, AFailedArchiveWriteNamesTheFile) {
  // Incompressible, so the archive outgrows the size cap below while the
  // database copy stays under it.
  std::string noise(8 << 20, '\0');
  // A xorshift generator with a fixed seed gives the same noise on every run. The seed must not be
  // zero, because zero only ever yields zero.
  uint32_t x = 2463534242u;
  for (auto& c : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  put(dir_.file("artwork/noise.bin"), noise);
  // The copy is as large as the database with its write-ahead log at most.
  struct stat db {
  }, wal{};
  ASSERT_EQ(::stat(dir_.file("vellumcast.db").c_str(), &db), 0);
  if (::stat(dir_.file("vellumcast.db-wal").c_str(), &wal) != 0) wal.st_size = 0;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The hard limit is kept as it was; once lowered, an unprivileged process could not raise it
  // again.
  rlimit cap = old;
  // The limit applies to each file separately: the copy fits with 1 MiB to spare, while the
  // archive has to hold 8 MiB of noise.
  cap.rlim_cur = static_cast<rlim_t>(db.st_size + wal.st_size) + (1 << 20);
  ASSERT_LT(cap.rlim_cur, noise.size());
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, the "File too
  // large" expected below.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  auto saved = save({}, *pool_, dir_.path(), "", 0, Time::from_civil(2026, 1, 2, 3, 4, 5, 0));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "write " + dir_.file("backups/vellumcast-backup-20260102-030405-000.tar.gz.tmp") +
                ": File too large");
  EXPECT_FALSE(fs::exists(dir_.file("backups/vellumcast-backup-20260102-030405-000.tar.gz.tmp")));
}

TEST_F(BackupTest, WriteFileReplacesOnlyOnSuccess) {
  const std::string target = dir_.file("out/x.tar.gz");
  fs::create_directories(dir_.file("out"));
  ASSERT_TRUE(write_file({}, *pool_, dir_.path(), "", target));
  auto good = io::read_file(target);
  ASSERT_TRUE(good);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A run that fails (the database is gone) leaves the earlier archive whole
  // and no temporary file beside it.
  pool_->close();
  // The temporary file is already created when the snapshot fails on the closed pool, so this
  // covers its removal as well as the skipped rename.
  auto failed = write_file({}, *pool_, dir_.path(), "", target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*io::read_file(target), *good);
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_.file("out"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(BackupTest, NightlySavesOnScheduleAndSkipsWhenKeepIsOff) {
  testing::FakeClock clock;
  CancelSource cancel(Context{});
  // keep() answers per round: off, a parse failure, then 1 twice; the run is
  // stopped at the fifth round.
  std::vector<Result<int64_t>> answers = {0, fail(Error::invalid("bad")), 1, 1};
  size_t round = 0;
  auto keep = [&]() -> Result<int64_t> {
    // Cancels from inside the round and answers 0, so no archive is written on the way out.
    if (round == answers.size()) {
      cancel.cancel();
      return 0;
    }
    return answers[round++];
  };
  io::StringWriter logs;
  // The handler takes a shared_ptr, but logs lives on the stack; the empty deleter keeps it from
  // being freed.
  auto sink = std::shared_ptr<io::Writer>(&logs, [](io::Writer*) {});
  log::Logger logger(std::make_shared<log::LineHandler>(log::Format::Text, 0, sink));
  run_nightly(cancel.context(), *pool_, dir_.path(), "", keep, logger, {}, clock);
  // Rounds fall at 5 minutes, then at 24, 48, 72 and 96 hours from the start, so the second wait
  // is 5 minutes short. Rounds that save nothing keep the same beat.
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{5min, 24h - 5min, 24h, 24h, 24h}));
  EXPECT_EQ(list(dir_.path()).size(), 1u);  // kept to one by the last round
  EXPECT_NE(logs.str().find("backup written"), std::string::npos);
}

}  // namespace
}  // namespace vc::backup
