/*
 * Turns a library's unmatched groups into cards for browsing. unmatched_split drops the rows that
 * should not show, has build_unmatched_groups group the rest, and makes one card per group that is
 * not ignored, with episode cards kept apart from the others and their place among them noted.
 * unmatched_items joins the two lists again at that place, or returns only the others when the
 * caller asks for the episodes to be left out.
 */
#include "catalogue/unmatched_items.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "access/viewer.h"
#include "catalogue/unmatched_groups.h"
#include "db/queries.h"
#include "db/time_text.h"

namespace vc::catalogue {
namespace {

// The last part of a "/"-separated path: "." for an empty path, "/" for
// slashes only.
std::string last_part(std::string_view p) {
  // Slashes at the end are cut before the search, so "Shows/Dark/" gives "Dark" and not an empty
  // name.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

Result<UnmatchedSplit> unmatched_split(
    const Context& ctx, const db::Library& library,
    db::Statements<db::BrowseQueries, db::LibraryQueries, db::MatchQueries, db::TitleQueries> q,
    const access::Viewer& viewer, Time now) {
  std::vector<db::ListFilesNeedingMatchRow> rows =
      TRY(q.get<db::MatchQueries>().list_files_needing_match(ctx, library.id));
  std::erase_if(rows, [&](const db::ListFilesNeedingMatchRow& r) {
    return r.file_named || (viewer.limited() && !viewer.file(r.path, r.height, 0, 0));
  });
  UnmatchedSplit out;
  if (rows.empty()) return out;
  // The recordings are asked for without regard to library, and only once some rows are left to
  // test against them.
  const std::vector<int64_t> recorded =
      TRY(q.get<db::BrowseQueries>().list_recording_file_ids(ctx));
  if (!recorded.empty()) {
    const std::unordered_set<int64_t> recordings(recorded.begin(), recorded.end());
    std::erase_if(rows,
                  [&](const db::ListFilesNeedingMatchRow& r) { return recordings.contains(r.id); });
    if (rows.empty()) return out;
  }
  const auto overrides = TRY(q.get<db::MatchQueries>().list_match_overrides(ctx, library.id));
  const auto groups = TRY(build_unmatched_groups(ctx, q, rows, overrides, library, viewer));

  // The map points into rows, so rows must not be changed from here on. It brings back the height
  // and the time added, which the grouped files do not carry.
  std::unordered_map<int64_t, const db::ListFilesNeedingMatchRow*> by_id;
  for (const auto& r : rows) by_id.emplace(r.id, &r);
  for (const UnmatchedGroup& g : groups) {
    if (g.kind == "ignored" || g.files.empty()) continue;
    BrowseItem card;
    card.kind = "unmatched";
    // A group has no id of its own, so the card carries that of its first file.
    card.id = g.files.front().id;
    card.library_id = library.id;
    card.library_type = library.type;
    card.file_count = static_cast<int64_t>(g.files.size());
    int64_t height = 0;
    for (const UnmatchedFile& f : g.files) {
      auto it = by_id.find(f.id);
      if (it == by_id.end()) continue;
      const db::ListFilesNeedingMatchRow& r = *it->second;
      // The card takes the newest time and the greatest height of its files, so one new file makes
      // the whole card new.
      card.added_at = std::max(card.added_at, db::parse_time(r.added_at));
      card.total_size += r.size;
      height = std::max(height, r.height.value_or(0));
    }
    card.quality = quality_label(height);
    card.is_new = arrived_lately(card.added_at, now);
    const size_t n = g.files.size();
    if (n == 1) {
      card.file_name = g.files.front().relative_path;
      card.title = last_part(card.file_name);
    } else {
      card.file_name = g.folder;
      card.title = g.folder.empty() ? g.title : last_part(g.folder);
    }
    // This comes after the titles above because a known show's name replaces them, for a single
    // file as well.
    if (g.kind == "episodes" && g.show) card.title = g.show->title;
    if (g.kind == "episodes")
      card.subtitle = n > 1 ? fmt::format("{} episodes to pick", n) : "Episode to pick";
    else if (g.kind == "lookup")
      card.subtitle = "Not looked up yet";
    else
      card.subtitle = n > 1 ? fmt::format("Not matched \u00b7 {} files", n) : "Not matched";
    // Groups come in kind order, so the episode groups are one run.
    if (g.kind == "episodes") {
      out.episodes.push_back(std::move(card));
    } else {
      // The position just past the last "show" card. With two of them and one "lookup" card it
      // becomes 1, then 2, and the "lookup" card leaves it at 2.
      if (g.kind == "show") out.episodes_at = out.others.size() + 1;
      out.others.push_back(std::move(card));
    }
  }
  return out;
}

Result<std::vector<BrowseItem>> unmatched_items(
    const Context& ctx, EpisodeGroups episodes, const db::Library& library,
    db::Statements<db::BrowseQueries, db::LibraryQueries, db::MatchQueries, db::TitleQueries> q,
    const access::Viewer& viewer, Time now) {
  UnmatchedSplit split = TRY(unmatched_split(ctx, library, q, viewer, now));
  if (episodes == EpisodeGroups::Left || split.episodes.empty()) return std::move(split.others);
  std::vector<BrowseItem> out;
  out.reserve(split.others.size() + split.episodes.size());
  // Puts the episode cards back in kind order: with two "show" cards, one "lookup" card and
  // episodes_at 2, the result is both shows, the episodes, then the lookup. Each card is moved
  // once, so split is used up afterwards.
  auto at = split.others.begin() + static_cast<ptrdiff_t>(split.episodes_at);
  out.insert(out.end(), std::make_move_iterator(split.others.begin()), std::make_move_iterator(at));
  out.insert(out.end(), std::make_move_iterator(split.episodes.begin()),
             std::make_move_iterator(split.episodes.end()));
  out.insert(out.end(), std::make_move_iterator(at), std::make_move_iterator(split.others.end()));
  return out;
}

}  // namespace vc::catalogue
