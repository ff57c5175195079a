#include "cmd/server/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <set>

#include "base/json.h"
#include "db/pool.h"
#include "db/queries.h"
#include "library/library.h"

namespace vc::cmd {
namespace {

struct Folder {
  std::string path;
  std::string library;
  bool write = false;
  static constexpr json::FieldOption json_options[] = {
      {"write", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Folder, (), (path, library, write))

std::string own_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

hwdevice::Scanner new_adapter_scanner() {
  return hwdevice::new_scanner(own_executable());
}

Status gpu_adapters_command(const Context& ctx, std::span<const std::string> args, io::Writer& out,
                            const hwdevice::Scanner* scanner) {
  if (args.size() == 2 && args[0] == "--native") {
    auto listing = TRY(hwdevice::write_native(args[1]));
    return out.write(listing + "\n");
  }
  if (!args.empty()) return fail(Error::invalid("gpu-adapters takes no flags"));
  hwdevice::Inventory inv;
  if (scanner && *scanner) inv = (*scanner)(ctx);
  TRY(out.write(json::serialize_indented(json::to_value(inv)) + "\n"));
  return ctx.check();
}

Status folders_command(const Context& ctx, const config::Env& env, io::Writer& out) {
  auto cfg = TRY(config::load(env));
  const std::string db_path = cfg.layout().database();
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "stat " + db_path).wrap("no server in " + cfg.data_dir));
  auto pool = TRY(db::open_busy(db_path, std::chrono::seconds(5)));
  db::Queries q(*pool);
  auto entries = library::each_folder(ctx, q);
  if (!entries) {
    pool->close();
    return fail(entries.error());
  }
  std::set<int64_t> recording;
  if (auto raw = q.get_setting(ctx, "livetv.recording.settings"); raw && !raw->empty()) {
    if (auto v = json::parse(*raw); v && v->is_object()) {
      for (const char* key : {"tvLibraryId", "movieLibraryId"}) {
        if (const auto* id = v->as_object().if_contains(key)) {
          if (id->is_int64())
            recording.insert(id->as_int64());
          else if (id->is_uint64())
            recording.insert(static_cast<int64_t>(id->as_uint64()));
          else if (id->is_double())
            recording.insert(static_cast<int64_t>(id->as_double()));
        }
      }
    }
  }
  pool->close();
  std::vector<Folder> list;
  for (const auto& e : *entries) {
    if (e.path.empty()) continue;
    list.push_back({e.path, e.name, recording.contains(e.id)});
  }
  return out.write(json::serialize_indented(json::to_value(list)) + "\n");
}

Status probe_command(const Context&, std::span<const std::string>, io::Writer&, io::Writer&) {
  return fail(ErrorKind::Unsupported,
              "probe-transcoder: the transcoder test is not available in this build yet");
}

}  // namespace vc::cmd
