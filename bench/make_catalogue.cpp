// Writes the benchmark catalogue (50,000 movies, 2,000 shows with 100,000
// episodes, 150,000 files, five people and a viewing history) into a data
// folder's database, so the real server can be measured over HTTP:
//   bench/make-catalogue DATA_DIR
//   vc_make_catalogue DATA_DIR [MOVIES [pending]]
// MOVIES sizes it (a show for every 25 movies); "pending" leaves the episode
// files waiting for a match, as a library is while its first scan's
// matching runs.
// The folder must not hold a database yet. The first person becomes an admin
// with a new random password, printed at the end; the libraries' folders do
// not exist, so scans leave the titles as they are.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "auth/password.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/optimize.h"
#include "db/queries.h"

namespace {

vc::Status make(const std::string& data_dir, const vc::db::CatalogueSize& size) {
  using namespace std::chrono_literals;
  const vc::Context ctx;
  const std::string file = vc::path::join(data_dir, "vellumcast.db");
  if (std::filesystem::exists(file))
    return vc::fail(vc::ErrorKind::Conflict, file + " exists; give an empty data folder");
  std::filesystem::create_directories(data_dir);
  ::chmod(data_dir.c_str(), 0700);
  auto pool = TRY(vc::db::open_busy(file, 5s));
  TRY(vc::db::migrate(ctx, *pool));
  vc::db::Queries q(*pool);
  std::fputs("writing the catalogue (a minute or two)...\n", stderr);
  auto c = TRY(vc::db::build_catalogue(ctx, q, size));
  // The viewing history reaches across 150 shows: a smaller catalogue has
  // none.
  if (size.shows >= vc::db::HistorySize{}.shows)
    TRY(vc::db::build_history(ctx, q, c, vc::Time::now()));
  const std::string password = vc::crypto::base64url_encode(TRY(vc::crypto::random_bytes(12)),
                                                            vc::crypto::Padding::Unpadded);
  const std::string hash = TRY(vc::auth::hash_password(password));
  TRY(q.update_user_password(ctx, hash, c.people.front()));
  TRY(q.exec(ctx, "UPDATE users SET is_admin = 1 WHERE id = ?", c.people.front()));
  // As the server leaves its database after the scans that filled it: its
  // optimize passes an empty table by, where the catalogue's full ANALYZE
  // wrote a row for each (the recordings of a server that never recorded).
  TRY(q.exec(ctx, "DELETE FROM sqlite_stat1 WHERE stat = '0' OR stat LIKE '0 %'"));
  TRY(vc::db::optimize(ctx, *pool));
  TRY(vc::db::merge_search_indexes(ctx, *pool));
  fmt::print("{} movies, {} shows, {} episodes, {} files in {}\n", c.movies.size(), c.shows.size(),
             c.episodes.size(), c.files, file);
  fmt::print("sign in as person0 with the password {}\n", password);
  return vc::ok();
}

}  // namespace

int main(int argc, char** argv) {
  vc::db::CatalogueSize size;
  const bool pending = argc == 4 && std::string_view(argv[3]) == "pending";
  if (argc < 2 || argc > 4 || (argc == 4 && !pending)) {
    std::fputs("usage: make-catalogue DATA_DIR [MOVIES [pending]]\n", stderr);
    return 2;
  }
  if (argc >= 3) {
    const int movies = std::atoi(argv[2]);
    if (movies < 25) {
      std::fputs("make-catalogue: MOVIES is a number of at least 25\n", stderr);
      return 2;
    }
    size.movies = movies;
    size.shows = movies / 25;
  }
  size.episode_files_matched = !pending;
  if (auto st = make(argv[1], size); !st) {
    std::fprintf(stderr, "make-catalogue: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
