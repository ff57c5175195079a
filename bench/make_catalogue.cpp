// Writes the benchmark catalogue (50,000 movies, 2,000 shows with 100,000
// episodes, 150,000 files, five people and a viewing history) into a data
// folder's database, so the real server can be measured over HTTP:
//   bench/make-catalogue DATA_DIR
// The folder must not hold a database yet. The first person becomes an admin
// with a new random password, printed at the end; the libraries' folders do
// not exist, so scans leave the titles as they are.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "auth/password.h"
#include "base/path.h"
#include "crypto/crypto.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/optimize.h"
#include "db/queries.h"

namespace {

vc::Status make(const std::string& data_dir) {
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
  auto c = TRY(vc::db::build_catalogue(ctx, q, vc::db::CatalogueSize{}));
  TRY(vc::db::build_history(ctx, q, c, vc::Time::now()));
  const std::string password = vc::crypto::base64url_encode(TRY(vc::crypto::random_bytes(12)),
                                                            vc::crypto::Padding::Unpadded);
  const std::string hash = TRY(vc::auth::hash_password(password));
  TRY(q.update_user_password(ctx, hash, c.people.front()));
  TRY(q.exec(ctx, "UPDATE users SET is_admin = 1 WHERE id = ?", c.people.front()));
  // As the server leaves its database after the scans that filled it.
  TRY(vc::db::optimize(ctx, *pool));
  TRY(vc::db::merge_search_indexes(ctx, *pool));
  fmt::print("{} movies, {} shows, {} episodes, {} files in {}\n", c.movies.size(), c.shows.size(),
             c.episodes.size(), c.files, file);
  fmt::print("sign in as person0 with the password {}\n", password);
  return vc::ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make-catalogue DATA_DIR\n", stderr);
    return 2;
  }
  if (auto st = make(argv[1]); !st) {
    std::fprintf(stderr, "make-catalogue: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
