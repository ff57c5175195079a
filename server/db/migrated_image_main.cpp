// Writes the database the embedded scripts make, compacted, to the file
// named: the image a new data folder's database takes (db/migrated_image.h).
// Run by the build whenever a script changes.
//   vc_migrated_image OUT_FILE
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/context.h"
#include "db/migrate.h"
#include "db/pool.h"

namespace {

using namespace std::chrono_literals;

vc::Status write_image(const std::string& out) {
  const std::filesystem::path work = out + ".work";
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  std::filesystem::create_directories(work, ec);
  if (ec) return vc::fail(vc::ErrorKind::Internal, "make " + work.string() + ": " + ec.message());
  const vc::Context ctx;
  vc::Status st = [&]() -> vc::Status {
    auto pool = TRY(vc::db::open_busy((work / "image.db").string(), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    std::filesystem::remove(out, ec);
    // VACUUM INTO writes a compact copy in the rollback journal's format;
    // the database that takes it keeps its own journal mode.
    const vc::db::Arg into[] = {out};
    TRY(pool->exec_context(ctx, "VACUUM INTO ?", into));
    pool->close();
    return vc::ok();
  }();
  std::filesystem::remove_all(work, ec);
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vc_migrated_image OUT_FILE\n", stderr);
    return 2;
  }
  if (auto st = write_image(argv[1]); !st) {
    std::fprintf(stderr, "vc_migrated_image: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
