// A process killed outright in the middle of a large merge or a folder
// removal leaves the database as it was before or as it is after, never a
// mix, and never damaged. The work runs in a child process on its own
// connections, as the server runs it, and is killed with SIGKILL.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "db/catalogue_test_db.h"
#include "db/pool.h"
#include "library/folder_moves.h"

namespace vc::library {
namespace {

namespace fs = std::filesystem;

class FolderCrash : public db::testing::CatalogueDb {
 protected:
  // Two movie libraries of n titles each, a fifth of them in both, with
  // three people's marks on every shared title's copies.
  void fill(int n) {
    target_ = library("movie", "/t");
    source_ = library("movie", "/s");
    extra_folder_ = q_->create_library_folder(ctx_, target_, "/t2")->id;
    ASSERT_TRUE(q_->transaction(ctx_, [&](const db::Queries& tx) -> Status {
      std::vector<int64_t> users;
      for (int u = 0; u < 3; ++u)
        users.push_back(TRY(tx.create_user(ctx_, fmt::format("p{}", u), "x", false)).id);
      for (int side = 0; side < 2; ++side) {
        const int64_t lib = side == 0 ? target_ : source_;
        for (int i = 0; i < n; ++i) {
          const int64_t tmdb = side == 1 && i % 5 != 0 ? 1000000 + i : i + 1;
          db::UpsertMovieParams m;
          m.library_id = lib;
          m.tmdb_id = tmdb;
          m.title = fmt::format("Movie {}", tmdb);
          const db::Movie movie = TRY(tx.upsert_movie(ctx_, m));
          db::UpsertMediaFileParams p;
          p.library_id = lib;
          // Half the target's files sit in its second folder, to remove.
          p.path = side == 0 ? fmt::format("/t{}/M{}/m.mkv", i % 2 ? "2" : "", i)
                             : fmt::format("/s/M{}/m.mkv", i);
          p.size = 100;
          p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
          const db::MediaFile f = TRY(tx.upsert_media_file(ctx_, p));
          TRY(tx.exec(ctx_, "UPDATE media_files SET movie_id = ? WHERE id = ?", movie.id, f.id));
          if (i % 5 == 0)
            for (int64_t u : users)
              TRY(tx.upsert_watch_state(
                  ctx_, {u, "movie", movie.id, std::nullopt, (i + side) * 1000, 0, side != 0}));
        }
      }
      return ok();
    }));
  }

  // A clean copy of the database as it stands now.
  std::string snapshot(std::string_view name) {
    const std::string p = dir_.file(std::string(name));
    EXPECT_TRUE(q_->exec(ctx_, fmt::format("VACUUM INTO '{}'", p)));
    return p;
  }

  struct Opened {
    std::unique_ptr<db::Pool> pool;
    std::unique_ptr<db::Queries> q;
  };
  Opened open(const std::string& path) {
    auto p = db::open_busy(path, std::chrono::seconds(5));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    Opened o{std::move(*p), nullptr};
    o.q = std::make_unique<db::Queries>(*o.pool);
    return o;
  }

  using Work = std::function<Status(const Context&, const db::Queries&)>;

  // Runs work on the file in a child process and kills it delay after it
  // reports that it has started; true when the work ended first.
  bool run_killed(const std::string& path, const Work& work, std::chrono::microseconds delay) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      auto o = open(path);
      const char go = 'g';
      if (write(ready[1], &go, 1) != 1) _exit(3);
      const Context ctx = Context::background();
      _exit(work(ctx, *o.q) ? 0 : 2);
    }
    close(ready[1]);
    char got = 0;
    EXPECT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(delay);  // the kill point, not a wait for anything
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The dump with every stored time blanked: the finished run and a killed
  // one stamp their own times.
  static std::string timeless(const std::string& dump) {
    static const std::regex stamp(R"('\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z')");
    return std::regex_replace(dump, stamp, "'T'");
  }

  // Kills the work at random points and checks each outcome.
  void kill_at_random(const std::string& before_path, const Work& work, int rounds) {
    const std::string before = [&] {
      auto o = open(before_path);
      return timeless(db::testing::dump_tables(ctx_, *o.q));
    }();
    // The finished work, timed to spread the kill points over it.
    const std::string done_path = dir_.file("done.db");
    fs::copy_file(before_path, done_path, fs::copy_options::overwrite_existing);
    std::string after;
    std::chrono::microseconds span{0};
    {
      auto o = open(done_path);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(work(ctx_, *o.q));
      span = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      after = timeless(db::testing::dump_tables(ctx_, *o.q));
    }
    ASSERT_NE(before, after);
    std::mt19937 rng(37);
    std::uniform_int_distribution<int64_t> at(0, span.count() * 3 / 2);
    int interrupted = 0;
    for (int r = 0; r < rounds; ++r) {
      SCOPED_TRACE(fmt::format("round {}", r));
      const std::string path = dir_.file(fmt::format("round{}.db", r));
      fs::copy_file(before_path, path, fs::copy_options::overwrite_existing);
      const bool finished = run_killed(path, work, std::chrono::microseconds(at(rng)));
      interrupted += !finished;
      auto o = open(path);
      EXPECT_EQ(*o.q->query_one<std::string>(ctx_, "PRAGMA integrity_check"), "ok");
      const std::string now = timeless(db::testing::dump_tables(ctx_, *o.q));
      EXPECT_TRUE(now == before || now == after) << "a mix of before and after";
      if (finished) {
        EXPECT_EQ(now, after);
      }
    }
    // Not a promise of timing: only that the test did kill work under way.
    RecordProperty("interrupted", interrupted);
  }

  int64_t target_ = 0, source_ = 0, extra_folder_ = 0;
};

TEST_F(FolderCrash, AKilledMergeLeavesBeforeOrAfter) {
  fill(1500);
  const std::string before = snapshot("before.db");
  const int64_t source_folder =
      *q_->query_one<int64_t>(ctx_, "SELECT id FROM library_folders WHERE library_id = ?", source_);
  kill_at_random(
      before,
      [&](const Context& ctx, const db::Queries& q) -> Status {
        const int64_t ids[] = {source_folder};
        TRY(move(ctx, q, target_, ids));
        return ok();
      },
      5);
}

TEST_F(FolderCrash, AKilledRemovalLeavesBeforeOrAfter) {
  fill(1500);
  const std::string before = snapshot("before.db");
  kill_at_random(
      before,
      [&](const Context& ctx, const db::Queries& q) -> Status {
        TRY(remove_folder(ctx, q, extra_folder_));
        return ok();
      },
      3);
}

}  // namespace
}  // namespace vc::library
