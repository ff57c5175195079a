/*
 * Sorts a library's files that need a match into groups and gives each group a reason in words.
 * Each row the viewer may see gets a kind from its ignored mark, its match status and, in a tv
 * library, the show its folder already has; kind and folder, or the guessed title without one,
 * form the key that joins rows. FolderShows answers the folder question and remembers it for the
 * length of one call. The reasons are worked out after the last row, since they depend on all
 * files of a group, and then the groups are sorted.
 */
#include "catalogue/unmatched_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "access/viewer.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "db/queries.h"
#include "library/library.h"
#include "parser/guess.h"
#include "parser/parser.h"

namespace vc::catalogue {
namespace {

// Two names alike but for letter case, spaces and punctuation ("Marvel's
// Agents of S.H.I.E.L.D." and "Marvels Agents of SHIELD").
bool same_name(std::string_view a, std::string_view b) {
  // Bytes from 0x80 up are kept because they are parts of UTF-8 letters: without them two
  // different names in, say, Greek would both shrink to nothing and count as the same.
  auto letters = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s)
      if (std::isalnum(c) || c >= 0x80) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
  };
  return letters(a) == letters(b);
}

// The rank of a kind in the final sort. unmatched_split depends on "episodes" standing directly
// after "show" when it notes where the episode cards belong.
int kind_order(std::string_view kind) {
  if (kind == "show") return 0;
  if (kind == "episodes") return 1;
  if (kind == "lookup") return 2;
  return 3;
}

// A path that is not below the root is kept whole. Backslashes are turned first, so that the loop
// after it strips leading separators of both sorts.
std::string rel_path(std::string_view root, std::string_view p) {
  auto b = library::below(root, p);
  std::string rel = b.ok ? b.rest : std::string(p);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  return rel;
}

// The stored candidates; unreadable text is no candidates.
std::vector<GroupCandidate> decode_candidates(std::string_view text) {
  std::vector<GroupCandidate> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const json::value& c : v->get_array()) {
    if (!c.is_object()) continue;
    const json::object& o = c.get_object();
    GroupCandidate g;
    // A field that is missing or of another type keeps its default, and the candidate is still
    // listed: a year stored as the text "1999" reads as 0.
    if (auto* id = o.if_contains("tmdbId"); id && id->is_int64()) g.tmdb_id = id->get_int64();
    if (auto* t = o.if_contains("title"); t && t->is_string()) g.title = t->get_string();
    if (auto* y = o.if_contains("year"); y && y->is_int64()) g.year = y->get_int64();
    if (auto* t = o.if_contains("overview"); t && t->is_string()) g.overview = t->get_string();
    if (auto* p = o.if_contains("posterPath"); p && p->is_string()) g.poster_path = p->get_string();
    if (auto* s = o.if_contains("score"); s && s->is_number()) g.score = s->to_number<double>();
    if (auto* c = o.if_contains("country"); c && c->is_string()) g.country = c->get_string();
    out.push_back(std::move(g));
  }
  return out;
}

// The folder's show, looked up once per folder for the whole call.
class FolderShows {
 public:
  // The context, queries, library and roots are held by reference, so they must outlive this
  // object. The overrides are copied into a map, where the first one for a folder wins.
  FolderShows(const Context& ctx, const db::TitleQueries& q, const db::Library& lib,
              std::span<const std::string> roots, std::span<const db::MatchOverride> overrides)
      : ctx_(ctx), q_(q), lib_(lib), roots_(roots) {
    for (const auto& o : overrides) overrides_.emplace(o.folder, o.tmdb_id);
  }

  // A folder without a show is remembered too, as an empty optional, so its other files do not ask
  // the database again. An error is passed on and not remembered.
  Result<std::optional<GroupShowRef>> of(const std::string& folder) {
    if (auto it = found_.find(folder); it != found_.end()) return it->second;
    std::optional<GroupShowRef> show = TRY(look_up(folder));
    found_.emplace(folder, show);
    return show;
  }

 private:
  Result<std::optional<GroupShowRef>> look_up(const std::string& folder) {
    auto ref = [](const db::Show& s) {
      return GroupShowRef{s.id, s.tmdb_id, s.title, s.year, s.poster_path.value_or("")};
    };
    // An override settles the folder: if this library has no show with that TMDB id, the answer is
    // no show, and the roots are not searched for another.
    if (auto o = overrides_.find(folder); o != overrides_.end()) {
      auto s = q_.get_show_by_tmdb(ctx_, lib_.id, o->second);
      if (s) return std::optional<GroupShowRef>(ref(*s));
      if (s.error().is(db::kNoRows)) return std::optional<GroupShowRef>();
      return fail(std::move(s).error());
    }
    // The same folder may exist under several roots; the first root that gives a show wins. Only
    // "no rows" moves on to the next root, any other error ends the search.
    for (const std::string& root : roots_) {
      const std::string full = path::join(root, folder);
      auto s =
          q_.get_show_for_folder(ctx_, path::range_start(full), path::range_end(full), lib_.id);
      if (s) return std::optional<GroupShowRef>(ref(*s));
      if (!s.error().is(db::kNoRows)) return fail(std::move(s).error());
    }
    return std::optional<GroupShowRef>();
  }

  const Context& ctx_;
  const db::TitleQueries& q_;
  const db::Library& lib_;
  std::span<const std::string> roots_;
  std::map<std::string, int64_t> overrides_;
  std::map<std::string, std::optional<GroupShowRef>> found_;
};

bool has_air_date(const UnmatchedFile& f) {
  return !f.air_date.empty();
}

}  // namespace

Result<std::vector<UnmatchedGroup>> build_unmatched_groups(
    const Context& ctx, db::Statements<db::LibraryQueries, db::TitleQueries> q,
    std::span<const db::ListFilesNeedingMatchRow> rows,
    std::span<const db::MatchOverride> overrides, const db::Library& library,
    const access::Viewer& viewer) {
  const std::vector<std::string> roots = TRY(library::roots(ctx, q, library));
  FolderShows shows(ctx, q, library, roots, overrides);
  std::map<std::string, size_t> by_key;
  std::vector<UnmatchedGroup> groups;

  for (const auto& row : rows) {
    if (!viewer.file_allowed(row.path, row.height)) continue;
    parser::Guess guess;
    // A stored guess that cannot be decoded leaves a default one, so the file is still listed.
    if (auto g = json::decode<parser::Guess>(row.parsed)) guess = std::move(*g);
    const std::string rel = rel_path(library::root_of(roots, row.path), row.path);
    const std::string folder = parser::match_folder(library.type, rel);

    std::string kind = "lookup";
    std::optional<GroupShowRef> show;
    // The ignored mark outranks the status. Statuses other than "unmatched", such as "failed" or
    // "pending", stay "lookup".
    if (row.match_ignored == 1) {
      kind = "ignored";
    } else if (row.match_status == "unmatched") {
      kind = "show";
      if (library.type == "tv" && !folder.empty()) {
        show = TRY(shows.of(folder));
        if (show) kind = "episodes";
      }
    }
    // A file of a known show is judged by the show, any other by itself. This must come before the
    // group is created, or a viewer could get a group with no files in it.
    if (show ? !viewer.show(show->id) : !viewer.file(row.path, row.height, 0, 0)) continue;

    // Without a folder the guessed title joins files, and for movies the year too: an unmatched
    // "Heat" of 1995 gets the key "show:title:heat (1995)". As the kind is part of the key, one
    // folder can give both an "ignored" and a "show" group.
    std::string key_text = folder;
    if (key_text.empty()) {
      key_text = "title:" + to_lower_ascii(guess.title);
      if (library.type == "movie" && guess.year) key_text += fmt::format(" ({})", *guess.year);
    }
    const std::string key = kind + ":" + key_text;
    // The map holds positions rather than pointers, because groups moves its elements as it grows.
    // groups.size() is the new group's position only as long as the push_back below follows for
    // each key created.
    auto [at, created] = by_key.try_emplace(key, groups.size());
    if (created) {
      UnmatchedGroup g;
      g.key = key;
      g.kind = kind;
      g.folder = folder;
      // The first file of a group names it. An empty title here is what makes group_reason say
      // that the names do not tell what this is.
      g.title = guess.kind == parser::Kind::Unknown && folder.empty() ? "" : guess.title;
      if (guess.year) g.year = *guess.year;
      g.show = show;
      groups.push_back(std::move(g));
    }
    UnmatchedGroup& g = groups[at->second];
    // The candidates come from the first file that has readable ones; while the list is empty,
    // later files are still tried.
    if (g.candidates.empty() && row.match_candidates)
      g.candidates = decode_candidates(*row.match_candidates);
    if (guess.season &&
        std::find(g.seasons.begin(), g.seasons.end(), *guess.season) == g.seasons.end())
      g.seasons.push_back(*guess.season);
    UnmatchedFile f;
    f.id = row.id;
    f.relative_path = rel;
    if (guess.season) f.season = *guess.season;
    f.episodes.assign(guess.episodes.begin(), guess.episodes.end());
    f.air_date = guess.air_date;
    f.air_date_alt = guess.air_date_alt;
    f.match_status = row.match_status;
    f.match_error = row.match_error.value_or("");
    f.size = row.size;
    f.duration_ms = row.duration_ms.value_or(0);
    g.files.push_back(std::move(f));
  }

  for (UnmatchedGroup& g : groups) {
    std::sort(g.seasons.begin(), g.seasons.end());
    g.reason = group_reason(library.type, g);
  }
  // Title and folder are compared as one joined text. The sort has to be stable so that groups
  // with equal text stay in the order their first files came.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const UnmatchedGroup& a, const UnmatchedGroup& b) {
                     if (kind_order(a.kind) != kind_order(b.kind))
                       return kind_order(a.kind) < kind_order(b.kind);
                     return to_lower_ascii(a.title + a.folder) < to_lower_ascii(b.title + b.folder);
                   });
  return groups;
}

// The first reason that fits is returned, so the order of the checks is their priority. g needs
// all its files and seasons by now; its own reason is not read.
std::string group_reason(std::string_view library_type, const UnmatchedGroup& g) {
  const std::string_view word = library_type == "movie" ? "movie" : "show";
  const std::string show_title = g.show ? g.show->title : "";
  if (g.kind == "ignored") return "Ignored: left out of matching and of the unmatched count.";
  // Whatever the folder's show, files an undo put back are held by it.
  if (g.kind != "lookup" && std::any_of(g.files.begin(), g.files.end(), [](const auto& f) {
        return f.match_error == db::kHeldByUndo;
      }))
    return std::string(db::kHeldByUndo);
  if (g.kind == "episodes") {
    // A file needs an air date, or a season together with at least one episode number. Season 2
    // with no episode number and no date gives this answer for the whole group.
    for (const auto& f : g.files)
      if (!has_air_date(f) && !(f.season && !f.episodes.empty()))
        return "Some file names have no season and episode numbers.";
    // The case is known by how the stored error text ends, so that ending and the one written at
    // matching must stay the same.
    for (const auto& f : g.files)
      if (f.match_error.ends_with("pick the right one"))
        return "Some dates fit more than one episode, such as two that aired the same day. "
               "Pick the right one for each.";
    if (std::none_of(g.files.begin(), g.files.end(), has_air_date))
      return fmt::format("{} has no episodes with these numbers on TMDB.", show_title);
    return fmt::format(
        "TMDB lists no episode of {} on some of these air dates. It may not have them yet.",
        show_title);
  }
  if (g.kind == "lookup") {
    // One failed file decides for the group, even when a pending file with an error comes before
    // it.
    for (const auto& f : g.files)
      if (f.match_status == "failed") return "TMDB did not answer: " + f.match_error;
    for (const auto& f : g.files)
      if (f.match_status == "pending" && !f.match_error.empty()) return f.match_error;
    return "Not looked up on TMDB yet.";
  }
  if (g.title.empty())
    return fmt::format("Neither the folder nor the file names say which {} this is.", word);
  // One file with a season or an air date is enough to get past this check.
  if (library_type == "tv" && g.seasons.empty() &&
      std::none_of(g.files.begin(), g.files.end(), has_air_date))
    return "The file names have no season and episode numbers.";
  if (g.candidates.empty()) return fmt::format("TMDB has no results for \u201c{}\u201d.", g.title);
  // Two close answers that share a name tell of two titles with the
  // folder's name only when that name is the folder's.
  if (g.candidates.size() >= 2 && same_name(g.candidates[0].title, g.candidates[1].title) &&
      same_name(g.candidates[0].title, g.title) &&
      std::fabs(g.candidates[0].score - g.candidates[1].score) < 0.05)
    return g.year ? fmt::format("More than one {} has this name.", word)
                  : fmt::format(
                        "More than one {} has this name and the folder has no year. Pick "
                        "one, or add the year to the folder name.",
                        word);
  // There is at least one candidate here, and the first is taken as the nearest. Two that share
  // the folder's name but score 0.90 and 0.80 end here too, as they are not within 0.05 of each
  // other.
  const GroupCandidate& first = g.candidates.front();
  // Year 0 means that the stored candidate had none, so the brackets are left out.
  if (first.year <= 0)
    return fmt::format("No result was close enough to match on its own. The nearest was {}.",
                       first.title);
  return fmt::format("No result was close enough to match on its own. The nearest was {} ({}).",
                     first.title, first.year);
}

}  // namespace vc::catalogue
