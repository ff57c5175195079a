/*
 * Resolves the trailers of a movie library to movies by way of the files the catalogue knows
 * beside them. Each trailer path, taken below its library root, is parsed into a folder and a
 * title, and Linker turns that pair into a movie id or none. A titled trailer goes by files of
 * exactly that name, an untitled one needs the whole folder to agree. A row is written when the
 * result differs from the stored extra_of, so a second run over unchanged data writes nothing.
 */
#include "scanner/trailers.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "library/library.h"
#include "parser/parser.h"

namespace vc::scanner {
namespace {

// Most ids one target query gets: 150 ids go out as 64, 64 and 22.
constexpr size_t kTargetSlice = 64;

class Linker {
 public:
  explicit Linker(const Context& ctx, const db::MediaFileQueries& q) : ctx_(ctx), q_(q) {}
  // Must be set for the trailer at hand before movie_for, which joins the folder to it and uses it
  // to recognise extras.
  std::string root;

  Result<std::optional<int64_t>> movie_for(const std::string& folder, const std::string& title) {
    const std::string dir = folder.empty() ? root : path::join(root, folder);
    // A NUL cannot occur in a path, so no two pairs of folder and title share a key.
    const std::string key = dir + '\0' + title;
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto found = title.empty() ? only(dir) : named(dir, title);
    // "No movie" is cached as well; a failed query is not, since it has no answer to keep.
    if (found) cache_[key] = *found;
    return found;
  }

 private:
  // The movie of the files in dir named exactly like the trailer's title.
  Result<std::optional<int64_t>> named(const std::string& dir, const std::string& title) {
    const std::string base = path::join(dir, title);
    // On POSIX '/' directly follows '.', so the bounds enclose what starts with the title and a
    // dot: for "Heat" that is "Heat.mkv", but also "Heat.cut.mkv" and files below a folder
    // "Heat.old", which the loop drops.
    auto rows = TRY(q_.list_paths_under(ctx_, base + ".", base + std::string(1, path::kSep)));
    std::vector<int64_t> ids;
    for (const auto& r : rows) {
      const auto name = path::base(r.path);
      if (path::dir(r.path) != dir || !parser::is_video(name)) continue;
      const auto dot = name.rfind('.');
      if (name.substr(0, dot) == title) ids.push_back(r.id);
    }
    return single(ids, false);
  }
  // The one movie of the files directly in dir.
  Result<std::optional<int64_t>> only(const std::string& dir) {
    auto rows = TRY(q_.list_paths_under(ctx_, path::range_start(dir), path::range_end(dir)));
    std::vector<int64_t> ids;
    for (const auto& r : rows) {
      if (path::dir(r.path) != dir) continue;
      auto b = library::below(root, r.path);
      // Trailers and other extras lie in the same folder; an unmatched one would turn the strict
      // answer below into none.
      if (b.ok && parser::parse_extra(b.rest).ok) continue;
      ids.push_back(r.id);
    }
    return single(ids, true);
  }
  // Movies 7 and 7 give 7, and 7 and 9 give none. A file without a movie makes the answer none
  // when strict and is passed over otherwise, so 7 and unmatched gives 7 only for a titled
  // trailer.
  Result<std::optional<int64_t>> single(const std::vector<int64_t>& ids, bool strict) {
    std::optional<int64_t> answer;
    for (size_t i = 0; i < ids.size(); i += kTargetSlice) {
      const size_t n = std::min(kTargetSlice, ids.size() - i);
      auto targets = TRY(q_.list_link_targets(ctx_, std::span<const int64_t>(ids.data() + i, n)));
      for (const auto& t : targets) {
        if (!t.movie_id) {
          if (strict) return std::optional<int64_t>();
          continue;
        }
        if (!answer)
          answer = t.movie_id;
        else if (*answer != *t.movie_id)
          return std::optional<int64_t>();
      }
    }
    return answer;
  }

  const Context& ctx_;
  const db::MediaFileQueries& q_;
  std::map<std::string, std::optional<int64_t>> cache_;
};

}  // namespace

Result<int64_t> link_trailers(const Context& ctx,
                              db::Statements<db::LibraryQueries, db::MediaFileQueries> statements,
                              const db::Library& lib) {
  if (lib.type != "movie") return 0;
  const db::MediaFileQueries& q = statements;
  auto trailers = TRY(q.list_library_trailers(ctx, lib.id));
  if (trailers.empty()) return 0;
  auto roots = TRY(library::roots(ctx, statements, lib));
  Linker linker(ctx, q);
  int64_t changed = 0;
  for (const auto& t : trailers) {
    linker.root = library::root_of(roots, t.path);
    std::optional<int64_t> movie;
    auto b = library::below(linker.root, t.path);
    if (b.ok) {
      auto extra = parser::parse_extra(b.rest);
      if (extra.ok) {
        auto found = linker.movie_for(extra.folder, extra.title);
        if (!found) return fail(found.error());
        movie = *found;
      }
    }
    if (!movie && !t.extra_of) continue;
    // A trailer that had a movie and now resolves to none differs here, so its link is cleared.
    if (movie == t.extra_of) continue;
    TRY(q.set_media_file_extra_of(ctx, movie, t.id));
    ++changed;
  }
  return changed;
}

}  // namespace vc::scanner
