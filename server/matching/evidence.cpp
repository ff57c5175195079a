// What a match for some of a library's files is judged on, and the TMDB
// look-ups beside it.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "db/queries.h"
#include "db/time_text.h"
#include "library/library.h"
#include "matching/service.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "tmdb/client.h"

namespace vc::matching {
namespace {

// Ids are looked up in slices, so a long list doesn't make one huge query: 1200 ids go as 500, 500
// and 200.
constexpr size_t kIdSlice = 500;
constexpr size_t kMaxFiles = 500;
constexpr size_t kMaxFolders = 3;
// Counted over the neighbour folders together, not for each one, since every counted file costs a
// current_state call of its own.
constexpr size_t kMaxNeighbourFiles = 300;
constexpr size_t kMaxNeighbours = 20;
constexpr size_t kMaxCandidates = 8;

// Reads the leading digits, four at most, and stops at the first other character: "2010-05-04"
// gives 2010 and "19x5" gives 19. A date shorter than four characters, or without a leading digit,
// gives 0.
int64_t year_of(std::string_view date) {
  if (date.size() < 4) return 0;
  int64_t n = 0;
  size_t i = 0;
  for (; i < 4 && date[i] >= '0' && date[i] <= '9'; ++i) n = n * 10 + (date[i] - '0');
  return i == 0 ? 0 : n;
}

// A relative folder cleaned by its elements; ".." above the start stays.
std::string clean(std::string_view p) {
  // Works as a stack: a name is pushed, ".." takes the last name off, and empty parts and "." are
  // dropped. "a//b/../c" becomes "a/c", while "a/../../x" becomes "../x", by which evidence_for
  // sees that a folder leads outside.
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    std::string part(p.substr(at, slash - at));
    if (part == "..") {
      // A ".." already on the stack can't be cancelled by another, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

Parsed parsed_of(const parser::Guess& g) {
  Parsed p{.title = g.title,
           .year = g.year.value_or(0),
           .episode_title = g.episode_title,
           .air_date = g.air_date};
  if (g.season) p.season = *g.season;
  for (int e : g.episodes) p.episodes.push_back(e);
  return p;
}

// t must have its title already, because the words are built from it. The first episode is named
// just when the run starts after 1: season 2 from 14 reads "Show, Season 2 from Episode 14", from
// 1 plain "Show, Season 2".
Target rule_target(const metadata::SeasonRule& rule, Target t) {
  t.kind = "season";
  t.season = rule.to_season;
  t.first_episode = rule.to_episode;
  t.words = fmt::format("{}, {}", t.title, season_name(rule.to_season));
  if (rule.to_episode > 1) t.words += fmt::format(" from Episode {}", rule.to_episode);
  return t;
}

}  // namespace

bool Service::tmdb_ready() const {
  return o_.matcher && o_.matcher->configured();
}

// A title TMDB doesn't know still gives a target, with the id as its title ("TMDB show 5200").
// Other TMDB errors are returned, so that a passing fault isn't shown as an unknown title.
Result<Target> Service::title_target(const Context& ctx, int64_t tmdb_id, const db::Library& lib) {
  Target t{.tmdb_id = tmdb_id};
  if (lib.type == "tv") {
    t.kind = "episodes";
    // A show the library holds is answered from its row without asking the matcher, and this is
    // the one path that sets show_id.
    auto show = q_.get<db::TitleQueries>().get_show_by_tmdb(ctx, lib.id, tmdb_id);
    if (show) {
      t.title = show->title;
      t.year = show->year.value_or(0);
      t.show_id = show->id;
    } else if (o_.matcher) {
      auto tv = o_.matcher->get_tv(ctx, tmdb_id);
      if (tv) {
        t.title = (*tv)->name;
        t.year = year_of((*tv)->first_air_date);
      } else if (!tv.error().is(tmdb::kErrNotFound)) {
        return fail(std::move(tv).error());
      }
    }
    if (t.title.empty()) t.title = fmt::format("TMDB show {}", tmdb_id);
  } else {
    t.kind = "movie";
    if (o_.matcher) {
      auto m = o_.matcher->movie(ctx, tmdb_id);
      if (m) {
        t.title = m->title;
        t.year = year_of(m->release_date);
        t.aired_from = m->release_date;
        t.runtime_min = m->runtime;
      } else if (!m.error().is(tmdb::kErrNotFound)) {
        return fail(std::move(m).error());
      }
    }
    if (t.title.empty()) t.title = fmt::format("TMDB movie {}", tmdb_id);
  }
  t.words = titled(t.title, t.year);
  return t;
}

// Explicit ids win: folder is read only when file_ids is empty. Both ways keep to files of this
// library, and an empty result is kErrNotFound, the same answer as for an unknown library.
Result<Evidence> Service::evidence_for(const Context& ctx, int64_t library_id,
                                       std::span<const int64_t> file_ids, std::string_view folder) {
  auto lib = q_.get<db::LibraryQueries>().get_library(ctx, library_id);
  if (!lib) {
    if (lib.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(lib).error());
  }
  const auto roots = TRY(library::roots(ctx, q_, *lib));
  std::vector<db::MediaFile> files;
  if (!file_ids.empty()) {
    for (size_t at = 0; at < file_ids.size(); at += kIdSlice) {
      auto got = TRY(q_.get<db::FileItemQueries>().list_media_files_by_ids(
          ctx, file_ids.subspan(at, std::min(kIdSlice, file_ids.size() - at))));
      // An id from another library is dropped without an error.
      for (auto& f : got)
        if (f.library_id == library_id) files.push_back(std::move(f));
    }
  } else {
    std::string_view f = folder;
    while (!f.empty() && f.front() == '/') f.remove_prefix(1);
    while (!f.empty() && f.back() == '/') f.remove_suffix(1);
    std::string slashed(f);
    // From here a folder written with backslashes splits like one with slashes. A leading
    // backslash has become a slash that the trim above didn't see, so the front is trimmed again.
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    while (!slashed.empty() && slashed.front() == '/') slashed.erase(0, 1);
    // Cleaned before it is tested: "a/../../x" shows that it leads outside only once it is "../x".
    const std::string rel = clean(slashed);
    // Nothing outside the library's folders is read.
    const bool outside = rel == ".." || rel.starts_with("../");
    if (!outside) {
      for (const auto& root : roots) {
        const std::string base = rel.empty() ? root : root + "/" + rel;
        auto [lo, hi] = library::range(base);
        auto got =
            TRY(q_.get<db::MatchChangeQueries>().list_files_in_folder(ctx, library_id, lo, hi));
        for (auto& m : got) files.push_back(std::move(m));
      }
    }
  }
  if (files.empty()) return fail(kErrNotFound);
  // A row taken twice, say from a repeated id, has the same path both times. Sorting by path puts
  // the copies side by side, as std::unique needs, and also settles which files the cut to
  // kMaxFiles keeps.
  std::sort(files.begin(), files.end(),
            [](const db::MediaFile& a, const db::MediaFile& b) { return a.path < b.path; });
  files.erase(
      std::unique(files.begin(), files.end(),
                  [](const db::MediaFile& a, const db::MediaFile& b) { return a.id == b.id; }),
      files.end());
  if (files.size() > kMaxFiles) files.resize(kMaxFiles);
  return evidence(ctx, roots, files, *lib);
}

// The first file stands for the group: its name is what TMDB is searched for, and the remembered
// and integration suggestions are looked up for it. Stored candidates go before a new search,
// which runs only when no file has a usable list.
Result<Evidence> Service::evidence(const Context& ctx, std::span<const std::string> roots,
                                   std::span<const db::MediaFile> files, const db::Library& lib) {
  Evidence ev;
  for (const auto& f : files) {
    EvidenceFile e{.id = f.id,
                   .relative_path = relative_path(roots, f.path),
                   .name = std::filesystem::path(f.path).filename().string(),
                   .file_date = file_date(f.mtime),
                   .added_at = db::parse_time(f.added_at),
                   .duration_ms = f.duration_ms.value_or(0),
                   .size = f.size,
                   .parsed = parsed_of(metadata::guess_of(f)),
                   .match_status = f.match_status,
                   .locked = f.match_locked != 0};
    if (f.match_status == "matched") {
      const FileState s = TRY(current_state(ctx, q_, f.id));
      e.matched = summarize(std::span(&s, 1));
    }
    ev.files.push_back(std::move(e));
  }
  ev.neighbours = TRY(neighbours(ctx, roots, files, lib));
  for (const auto& f : files) {
    // The first stored list that decodes and isn't empty serves the whole group. Lists aren't
    // merged, and one that doesn't decode is passed over.
    if (!f.match_candidates) continue;
    auto got = json::decode<std::vector<metadata::Candidate>>(*f.match_candidates);
    if (got && !got->empty()) {
      ev.candidates = std::move(*got);
      break;
    }
  }
  if (!files.empty() && tmdb_ready()) {
    const parser::Guess guess = metadata::guess_of(files[0]);
    if (ev.candidates.empty() && !guess.title.empty()) {
      auto found = o_.matcher->search(ctx, lib.type, guess.title, guess.year);
      // Finding nothing is a normal answer and leaves the list empty; another error ends the
      // evidence, so it can't pass for an empty search.
      if (found)
        ev.candidates = std::move(*found);
      else if (!found.error().is(tmdb::kErrNotFound) && !metadata::as_no_match(found.error()))
        return fail(std::move(found).error());
    }
    if (ev.candidates.size() > kMaxCandidates) ev.candidates.resize(kMaxCandidates);
    const db::Library rooted = library::at(lib, roots, files[0].path);
    // Relies on the condition around it: suggestions reads files[0] and calls the matcher without
    // testing either.
    ev.suggestions = TRY(suggestions(ctx, files, rooted, ev.candidates));
  }
  // Cuts stored candidates when the block above was skipped; after that block the list is short
  // already.
  if (ev.candidates.size() > kMaxCandidates) ev.candidates.resize(kMaxCandidates);
  return ev;
}

// Takes at most three folders around the asked files and groups the other matched files in them by
// folder and match class. Twenty files of one class in one season folder thus become one neighbour
// with a count of 20.
Result<std::vector<Neighbour>> Service::neighbours(const Context& ctx,
                                                   std::span<const std::string> roots,
                                                   std::span<const db::MediaFile> files,
                                                   const db::Library& lib) {
  std::vector<std::string> folders;
  for (const auto& f : files) {
    if (folders.size() >= kMaxFolders) break;
    const std::string root = library::root_of(roots, f.path);
    auto b = library::below(root, f.path);
    if (!b.ok) continue;
    // TV takes the first folder below the root, so "Show/Season 1/a.mkv" gives "Show" and the
    // other seasons count as neighbours. Otherwise it is the innermost: "Set/Alien/a.mkv" gives
    // "Set/Alien".
    const size_t slash = lib.type == "tv" ? b.rest.find('/') : b.rest.rfind('/');
    // A file directly in the root is skipped: its folder would be the whole library.
    if (slash == std::string::npos) continue;
    std::string folder = root + "/" + b.rest.substr(0, slash);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  }
  std::set<int64_t> asked;
  for (const auto& f : files) asked.insert(f.id);
  struct Group {
    std::string folder;
    std::string match_class;
    std::vector<FileState> states;
  };
  std::vector<Group> groups;
  size_t read = 0;
  for (const auto& folder : folders) {
    if (read >= kMaxNeighbourFiles) break;
    auto [lo, hi] = library::range(folder);
    const auto got =
        TRY(q_.get<db::MatchChangeQueries>().list_files_in_folder(ctx, lib.id, lo, hi));
    for (const auto& f : got) {
      if (read >= kMaxNeighbourFiles) break;
      if (asked.contains(f.id) || f.match_status != "matched") continue;
      ++read;
      FileState s = TRY(current_state(ctx, q_, f.id));
      std::string rel = relative_path(roots, f.path);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      const size_t slash = rel.rfind('/');
      std::string where = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
      const std::string c = s.match_class();
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
        return g.folder == where && g.match_class == c;
      });
      if (it == groups.end()) {
        groups.push_back({where, c, {}});
        // push_back may have moved the vector's storage, so the iterator is taken again.
        it = groups.end() - 1;
      }
      it->states.push_back(std::move(s));
    }
  }
  std::vector<Neighbour> out;
  for (const auto& g : groups) {
    if (out.size() >= kMaxNeighbours) break;
    out.push_back({g.folder, static_cast<int64_t>(g.states.size()), summarize(g.states)});
  }
  return out;
}

// Needs a matcher and at least one file. The order of the blocks matters: show_ids fills as they
// run, and line-ups are tried for the first show in it.
Result<std::vector<Suggestion>> Service::suggestions(
    const Context& ctx, std::span<const db::MediaFile> files, const db::Library& lib,
    const std::vector<metadata::Candidate>& candidates) {
  std::vector<Suggestion> out;
  const bool tv = lib.type == "tv";
  std::vector<int64_t> show_ids;
  auto keep = [&](int64_t id) {
    if (tv && id != 0 && std::find(show_ids.begin(), show_ids.end(), id) == show_ids.end())
      show_ids.push_back(id);
  };
  const db::MediaFile& first = files[0];
  const parser::Guess guess = metadata::guess_of(first);

  if (auto id = o_.matcher->folder_override(ctx, lib, first)) {
    Target t = TRY(title_target(ctx, *id, lib));
    out.push_back({"remembered", "Remembered for the folder: " + t.words, t});
    keep(t.tmdb_id);
  }
  if (tv) {
    if (auto rule = o_.matcher->folder_line_up(ctx, lib, first)) {
      Target t = rule_target(*rule, TRY(title_target(ctx, rule->tmdb_id, lib)));
      out.push_back({"remembered",
                     fmt::format("Remembered line-up: {} from Episode {} here is {}",
                                 season_name(rule->from_season), rule->from_episode, t.words),
                     t});
      keep(t.tmdb_id);
    }
  }
  // A tmdb_id of 0 means there is no hint.
  if (auto [tmdb_id, tvdb_id] = o_.matcher->hint(lib, first.path); tmdb_id != 0) {
    Target t = TRY(title_target(ctx, tmdb_id, lib));
    out.push_back({"integration",
                   fmt::format("{} knows the folder as {}", tv ? "Sonarr" : "Radarr", t.words), t});
    keep(t.tmdb_id);
  }
  if (tv && guess.season && !guess.episodes.empty()) {
    if (auto id = o_.matcher->folder_show(ctx, lib, first)) {
      Target t = TRY(title_target(ctx, *id, lib));
      t.kind = "episodes";
      std::vector<metadata::EpisodeNumber> pairs;
      // The first file decides whether this suggestion is made, but its words cover the numbers of
      // every file whose name gives a season.
      for (const auto& f : files) {
        const parser::Guess g = metadata::guess_of(f);
        if (!g.season) continue;
        for (int e : g.episodes) pairs.push_back({*g.season, e});
      }
      t.words = episode_words(t.title, pairs);
      out.push_back({"name", "The names' own numbers on " + t.words, t});
      keep(t.tmdb_id);
    }
  }
  if (!candidates.empty()) {
    const auto& c = candidates[0];
    Target t{.kind = tv ? "episodes" : "movie",
             .words = titled(c.title, c.year),
             .tmdb_id = c.tmdb_id,
             .title = c.title,
             .year = c.year};
    out.push_back({"search", fmt::format("TMDB's best result for “{}”", guess.title), t});
    keep(t.tmdb_id);
  }
  if (tv && !show_ids.empty()) {
    // Just one show is tried. A remembered title goes before the integration's, and the search
    // result counts when nothing earlier named a show.
    auto line_ups = o_.matcher->suggest_seasons(ctx, files, show_ids[0], lib);
    if (!line_ups) {
      if (!line_ups.error().is(tmdb::kErrNotFound)) return fail(std::move(line_ups).error());
    } else {
      for (const auto& lu : *line_ups) {
        if (!lu.suggestion) continue;
        const auto& s = *lu.suggestion;
        Target t = rule_target(s.rule, TRY(title_target(ctx, s.rule.tmdb_id, lib)));
        std::string words = fmt::format("{} from Episode {} lines up with {}",
                                        season_name(lu.season), lu.from_episode, t.words);
        if (!s.detail.empty()) words += ": " + s.detail;
        out.push_back({"lineup", std::move(words), t});
      }
    }
  }
  return out;
}

// TMDB's not found becomes this service's own kErrNotFound, so callers test for one error. Without
// a matcher the answer is kErrNoApiKey, and other errors pass through unchanged.
Result<ShowEpisodes> Service::tmdb_show_episodes(const Context& ctx, int64_t tmdb_id) {
  if (!o_.matcher) return fail(tmdb::kErrNoApiKey);
  auto got = o_.matcher->show_episodes(ctx, tmdb_id);
  if (!got) {
    if (got.error().is(tmdb::kErrNotFound)) return fail(kErrNotFound);
    return fail(std::move(got).error());
  }
  ShowEpisodes out{
      .tmdb_id = tmdb_id, .title = got->show->name, .year = year_of(got->show->first_air_date)};
  for (const auto& s : got->seasons) {
    ShowSeason season{.number = s.season_number, .name = s.name, .air_date = s.air_date};
    for (const auto& e : s.episodes)
      season.episodes.push_back({.number = e.episode_number,
                                 .title = e.name,
                                 .air_date = e.air_date,
                                 .runtime_min = e.runtime});
    out.seasons.push_back(std::move(season));
  }
  return out;
}

}  // namespace vc::matching
