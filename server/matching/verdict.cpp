// The server's own checks of the model's answer: only offered titles, the
// group's own files and episodes TMDB lists are kept, and the checks of
// titles, dates, lengths and counts decide whether it can be applied.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "db/queries.h"
#include "library/library.h"
#include "matching/service.h"
#include "metadata/matcher.h"

namespace vc::matching {
namespace {

constexpr size_t kReasonChars = 600;
// Five minutes in milliseconds; a difference of exactly this much still counts as near.
constexpr int64_t kNearMs = 300000;

using Pair = std::pair<int64_t, int64_t>;

std::vector<int64_t> sorted_ints(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Makes one check out of two counters. With nothing to compare the result is "none", which
// verdict_of counts neither for nor against. On a failure the words count the files that differ
// while the fields keep those that passed: 8 of 10 titles gives "Titles differ · 2 of 10" with
// passed = 8.
ProposalCheck tally(int64_t passed, int64_t of, std::string_view check, std::string_view pass,
                    std::string_view failed, std::string_view none) {
  if (of == 0) return {.check = std::string(check), .result = "none", .words = std::string(none)};
  if (passed == of)
    return {.check = std::string(check),
            .result = "pass",
            .passed = passed,
            .of = of,
            .words = fmt::format("{} · {} of {}", pass, passed, of)};
  return {.check = std::string(check),
          .result = "fail",
          .passed = passed,
          .of = of,
          .words = fmt::format("{} · {} of {}", failed, of - passed, of)};
}

std::string episode_list(const std::vector<int64_t>& n) {
  if (n.size() == 1) return fmt::format("episode {}", n[0]);
  if (n.size() == 2) return fmt::format("episodes {} and {}", n[0], n[1]);
  if (n.size() == 3) return fmt::format("episodes {}, {} and {}", n[0], n[1], n[2]);
  // Needs four or more numbers by now: {3, 4, 5, 6, 7} gives "episodes 3, 4, 5 and 2 more".
  return fmt::format("episodes {}, {}, {} and {} more", n[0], n[1], n[2], n.size() - 3);
}

// Leaves the season out when every placed file is in that one season, as the number alone is then
// clear. Season 0 is still named, so a special reads "Specials, Episode 5".
std::string episode_name(int64_t season, int64_t n, const std::vector<Placement>& placed) {
  const bool all = std::all_of(placed.begin(), placed.end(),
                               [&](const Placement& p) { return p.season == season; });
  if (all && season != 0) return fmt::format("Episode {}", n);
  return fmt::format("{}, Episode {}", season_name(season), n);
}

std::string unplaced_words(int64_t left) {
  if (left == 1) return "One of the files has no place in it and stays as it is.";
  return fmt::format("{} of the files have no place in it and stay as they are.", left);
}

// The pointer goes into offer.seasons, so it lasts only as long as that list is left unchanged.
const tmdb::Season* season_of(const Offer& offer, int64_t n) {
  for (const auto& s : offer.seasons)
    if (s.season_number == n) return &s;
  return nullptr;
}

int64_t season_size(const Offer& offer, int64_t n) {
  const tmdb::Season* s = season_of(offer, n);
  return s ? static_cast<int64_t>(s->episodes.size()) : 0;
}

// Finds the one shift that carries the numbers in the file names to the placed episodes, or
// nothing if any file breaks it. Files named S01E13 and S01E14, placed on season 2 episodes 1 and
// 2, both have the offset 1 - 13 = 2 - 14 = -12, so the rule runs from season 1 episode 13 to
// season 2 episode 1. Season 0 on either side rules it out.
std::optional<LineUp> line_up_rule(const std::vector<Placement>& placed,
                                   const std::map<int64_t, const db::MediaFile*>& files,
                                   int64_t tmdb_id) {
  std::optional<LineUp> rule;
  int64_t offset = 0;
  for (const auto& p : placed) {
    const parser::Guess g = metadata::guess_of(*files.at(p.file_id));
    std::vector<int64_t> named(g.episodes.begin(), g.episodes.end());
    // Both lists are now sorted and without repeats, so equal positions can be paired below.
    named = sorted_ints(std::move(named));
    if (!g.season || *g.season <= 0 || named.size() != p.episodes.size() || p.season <= 0 ||
        named.empty())
      return std::nullopt;
    if (!rule) {
      rule = LineUp{.from_season = *g.season,
                    .from_episode = named[0],
                    .tmdb_id = tmdb_id,
                    .to_season = p.season,
                    .to_episode = p.episodes[0]};
      offset = p.episodes[0] - named[0];
    }
    if (*g.season != rule->from_season || p.season != rule->to_season) return std::nullopt;
    for (size_t i = 0; i < named.size(); ++i)
      if (p.episodes[i] - named[i] != offset) return std::nullopt;
    // Files come in path order, where "E10" sorts before "E9", so the first file need not hold the
    // lowest number. The rule has to start at the lowest one.
    if (named[0] < rule->from_episode) {
      rule->from_episode = named[0];
      rule->to_episode = p.episodes[0];
    }
  }
  if (!rule || rule->to_episode <= 0 || rule->from_episode <= 0) return std::nullopt;
  return rule;
}

// Only a "season" proposal of two or more files can pass or fail here; the others just state their
// count. It adds up episodes rather than files, so 5 files of two episodes each fill a season of
// 10. With 10 single files for a season of 12 it passes as "10 files for the first 10 of 12
// episodes".
ProposalCheck count_check(std::string_view kind, const std::vector<Placement>& placed,
                          const std::optional<LineUp>& rule, const Offer& offer) {
  const auto n = static_cast<int64_t>(placed.size());
  if (n == 1) return {.check = "count", .result = "none", .words = "Count: one file"};
  if (kind == "season" && rule) {
    const int64_t e = season_size(offer, rule->to_season);
    int64_t p = 0;
    for (const auto& x : placed) p += static_cast<int64_t>(x.episodes.size());
    ProposalCheck c{.check = "count", .passed = n, .of = e};
    // A line-up that starts after episode 1, or covers more episodes than the season lists, is
    // left for a person to look at.
    if (rule->to_episode != 1 || p > e) {
      c.result = "fail";
      c.words = fmt::format("{} files for {} episodes", n, e);
    } else if (p == e) {
      c.result = "pass";
      c.words = fmt::format("{} files for {} episodes", n, e);
    } else {
      c.result = "pass";
      c.words = fmt::format("{} files for the first {} of {} episodes", n, p, e);
    }
    return c;
  }
  return {.check = "count", .result = "none", .words = fmt::format("Count: {} files", n)};
}

// One failed check of any kind gives "look". Otherwise two passes are needed among titles, dates,
// lengths and count; "candidate" and "free" can block but don't count as evidence. A single file
// has no count result, so it needs two of the other three.
std::string verdict_of(const std::vector<ProposalCheck>& checks) {
  int passes = 0;
  for (const auto& c : checks) {
    if (c.result == "fail") return "look";
    if (c.result == "pass" && c.check != "candidate" && c.check != "free") ++passes;
  }
  return passes >= 2 ? "ready" : "look";
}

// The first folder below the library folder, or the folder the file is in.
std::string show_folder(std::span<const std::string> roots, std::string_view path) {
  std::string rel = relative_path(roots, path);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  // With "Show A/Season 1/x.mkv" this takes "Show A". A relative path without a slash has no
  // folder to take, so the name of the file's parent folder is used.
  const size_t slash = rel.find('/');
  if (slash != std::string::npos && slash > 0) return rel.substr(0, slash);
  return std::filesystem::path(std::string(path)).parent_path().filename().string();
}

}  // namespace

// Collects the season and episode numbers of this show that already have a file from outside the
// group. Files of the group don't count, since they are the ones being placed.
std::set<Pair> Service::taken_by(const Context& ctx, int64_t tmdb_id, const GroupJob& job) {
  std::set<Pair> taken;
  std::set<std::string> own;
  for (const auto& f : job.group.files) own.insert(std::to_string(f.id));
  auto rows =
      q_.get<db::MatchChangeQueries>().list_show_episode_numbers(ctx, job.library.id, tmdb_id);
  if (!rows) return taken;
  for (const auto& r : *rows) {
    size_t at = 0;
    while (at < r.files.size()) {
      size_t comma = r.files.find(',', at);
      if (comma == std::string::npos) comma = r.files.size();
      // files is a comma-separated list of ids, compared as text. With "12,15" and only 12 in the
      // group, 15 marks the episode as taken and the rest needn't be read.
      if (comma > at && !own.contains(r.files.substr(at, comma - at))) {
        taken.insert({r.season_number, r.episode_number});
        break;
      }
      at = comma + 1;
    }
  }
  return taken;
}

// Fills job.proposal from the answer in a fixed order: offer, placements, kind, target, checks,
// verdict, then the texts. Each step reads what the earlier ones set, and the texts depend on both
// kind and verdict.
void Service::check(const Context& ctx, std::span<const std::string> roots,
                    std::span<const Offer> offers, GroupJob& job, const Form& form) {
  ProposalBody& p = job.proposal;
  p.reason = clip(form.reason, kReasonChars);
  // Ends the proposal as "none" and replaces the answer's own reason, which was stored just above,
  // with why nothing can be applied.
  auto none = [&](std::string reason) {
    p.kind = "none";
    p.verdict = "unsure";
    p.to.reset();
    p.checks.clear();
    p.headline = "No proposal: match these by hand";
    p.reason = std::move(reason);
  };
  const Offer* offer = nullptr;
  for (const auto& o : offers)
    if (o.tmdb_id == form.tmdb_id) offer = &o;
  if (!offer)
    return none(
        "The answer named something that wasn't among the candidates, so there is nothing to "
        "apply.");
  p.tmdb_id = offer->tmdb_id;
  // Movies leave before form.files is read and before p.file_ids is rebuilt, so check_movie works
  // with the ids the job arrived with.
  if (job.library.type == "movie") return check_movie(ctx, *offer, job);

  std::set<Pair> listed;
  for (const auto& s : offer->seasons)
    for (const auto& e : s.episodes) listed.insert({s.season_number, e.episode_number});
  std::map<int64_t, const db::MediaFile*> files;
  for (const auto& f : job.group.files) files[f.id] = &f;
  std::vector<Placement> placed;
  std::set<int64_t> seen;
  for (const auto& f : form.files) {
    // A file id from outside the group is dropped. The first entry that passes all tests wins for
    // its file; a rejected entry isn't marked as seen, so a later one for the same file can still
    // be taken.
    if (!files.contains(f.file_id) || seen.contains(f.file_id)) continue;
    if (f.episodes.empty() || f.episodes.size() > 4) continue;
    // One unlisted episode drops the whole entry, so a file is never placed on just part of what
    // the answer gave it.
    if (!std::all_of(f.episodes.begin(), f.episodes.end(), [&](int64_t e) {
          return listed.contains({f.season, e});
        }))
      continue;
    seen.insert(f.file_id);
    placed.push_back(
        {.file_id = f.file_id, .season = f.season, .episodes = sorted_ints(f.episodes)});
  }
  if (placed.empty())
    return none(
        "The answer placed no file on an episode TMDB lists, so there is nothing to apply.");
  // Path order decides the order of p.file_ids, of eps below, and which file supplies the folder
  // named in the texts.
  std::stable_sort(placed.begin(), placed.end(), [&](const Placement& a, const Placement& b) {
    return files[a.file_id]->path < files[b.file_id]->path;
  });
  p.placed = placed;
  p.file_ids.clear();
  std::vector<db::MediaFile> placed_files;
  for (const auto& x : placed) {
    p.file_ids.push_back(x.file_id);
    placed_files.push_back(*files[x.file_id]);
  }
  p.from_note = from_note(placed_files);

  // The kind.
  std::optional<LineUp> rule;
  const bool special =
      std::all_of(placed.begin(), placed.end(), [](const Placement& x) { return x.season == 0; });
  // True when each file's name already gives the season and exactly the episodes it was placed on,
  // so no shift needs to be remembered.
  const bool own_numbers = std::all_of(placed.begin(), placed.end(), [&](const Placement& x) {
    const parser::Guess g = metadata::guess_of(*files[x.file_id]);
    std::vector<int64_t> named(g.episodes.begin(), g.episodes.end());
    return g.season && *g.season == x.season && sorted_ints(std::move(named)) == x.episodes;
  });
  // The order matters: specials come first even when their names agree, and a line-up is only
  // tried when the names' own numbers don't fit. rule therefore holds a value only for the kind
  // "season", and the code below dereferences it on that basis.
  if (special) {
    p.kind = "special";
  } else if (own_numbers) {
    p.kind = "show";
    p.remember = true;
  } else if (placed.size() >= 2 && (rule = line_up_rule(placed, files, offer->tmdb_id))) {
    p.kind = "season";
    p.rule = rule;
    p.remember = true;
  } else {
    p.kind = "episodes";
  }

  // The target.
  std::vector<EpRef> eps;
  // Flattens the placements into eps, file by file, without sorting or dropping repeats. The loop
  // over the checks finds each file's episodes by counting along this list, so its order has to
  // match placed.
  for (const auto& x : placed) {
    const tmdb::Season* s = season_of(*offer, x.season);
    for (int64_t n : x.episodes) {
      EpRef e{.season = x.season, .number = n};
      if (s)
        for (const auto& te : s->episodes)
          if (te.episode_number == n) {
            e.title = te.name;
            e.aired = te.air_date;
            e.runtime = te.runtime;
          }
      eps.push_back(std::move(e));
    }
  }
  // eps is passed as a copy, so the sorting inside episodes_target doesn't disturb the order used
  // further down.
  Target to =
      episodes_target({.tmdb = offer->tmdb_id, .title = offer->title, .year = offer->year}, eps);
  // A line-up stands for a season from some episode onwards rather than for the listed episodes,
  // so the last episode is cleared and the words are rebuilt, as in "Show, Season 2 from Episode
  // 5".
  if (p.kind == "season") {
    to.kind = "season";
    to.season = rule->to_season;
    to.first_episode = rule->to_episode;
    to.last_episode = 0;
    to.episode_count = season_size(*offer, rule->to_season);
    to.words = fmt::format("{}, {}", offer->title, season_name(rule->to_season));
    if (rule->to_episode > 1) to.words += fmt::format(" from Episode {}", rule->to_episode);
  }
  p.to = to;

  // The checks.
  p.checks = {{.check = "candidate", .result = "pass", .words = "One of TMDB's candidates"}};
  const std::set<Pair> taken = taken_by(ctx, offer->tmdb_id, job);
  std::vector<Pair> clash;
  for (const auto& x : placed)
    for (int64_t n : x.episodes)
      if (taken.contains({x.season, n})) clash.push_back({x.season, n});
  if (clash.empty())
    p.checks.push_back(
        {.check = "free", .result = "pass", .words = "No episode already has a file"});
  else if (clash.size() == 1)
    p.checks.push_back(
        {.check = "free",
         .result = "fail",
         .words = episode_name(clash[0].first, clash[0].second, placed) + " already has a file"});
  else
    p.checks.push_back({.check = "free",
                        .result = "fail",
                        .of = static_cast<int64_t>(clash.size()),
                        .words = fmt::format("{} episodes already have a file", clash.size())});

  // The time is read once, so all files are judged against the same moment.
  const Time now = clock_.now();
  int64_t t_of = 0, t_pass = 0, d_of = 0, d_pass = 0, l_of = 0, l_pass = 0;
  bool near = true;
  size_t at = 0;
  for (const auto& x : placed) {
    const db::MediaFile& f = *files[x.file_id];
    const parser::Guess g = metadata::guess_of(f);
    std::vector<const EpRef*> mine;
    // at is where this file's episodes start in eps: after files with 1 and 2 episodes it is 3.
    for (size_t k = 0; k < x.episodes.size(); ++k) mine.push_back(&eps[at + k]);
    at += x.episodes.size();
    // Files whose name holds no episode title are left out of the total. For a file of several
    // episodes, one matching title is enough.
    if (const std::string key = metadata::name_key(g.episode_title); !key.empty()) {
      ++t_of;
      if (std::any_of(mine.begin(), mine.end(),
                      [&](const EpRef* e) { return metadata::name_key(e->title) == key; }))
        ++t_pass;
    }
    // A file of several episodes is compared with the earliest air date among them and with the
    // sum of their runtimes, so two episodes of 22 minutes expect 44.
    std::string aired;
    int64_t runtime = 0;
    for (const EpRef* e : mine) {
      if (!e->aired.empty() && (aired.empty() || e->aired < aired)) aired = e->aired;
      runtime += e->runtime;
    }
    if (file_date(f.mtime) && !aired.empty()) {
      ++d_of;
      if (date_failure(f.mtime, aired, "the episode aired", "the episode airs", now).empty())
        ++d_pass;
    }
    const int64_t ms = f.duration_ms.value_or(0);
    if (ms > 0 && runtime > 0) {
      ++l_of;
      if (length_failure(ms, runtime).empty()) {
        ++l_pass;
        // Only lengths that passed can clear near, and it only picks the wording of a full pass.
        // For a runtime of 45 minutes, 48 is within the five minutes and 51 is not.
        if (std::abs(ms - runtime * 60000) > kNearMs) near = false;
      }
    }
  }
  p.checks.push_back(
      tally(t_pass, t_of, "title", "Titles agree", "Titles differ", "No titles in the names"));
  p.checks.push_back(tally(d_pass, d_of, "date", "Aired before the files", "Aired after the files",
                           "No dates to compare"));
  p.checks.push_back(tally(l_pass, l_of, "length",
                           near ? "Lengths within 5 min" : "Lengths within 15%", "Lengths differ",
                           "No lengths to compare"));
  p.checks.push_back(count_check(p.kind, placed, rule, *offer));
  p.verdict = verdict_of(p.checks);

  // The headline and what remembering means.
  const std::string title = offer->title;
  const std::string folder = show_folder(roots, files[placed[0].file_id]->path);
  const auto n = placed.size();
  if (p.kind == "season") {
    // Stays empty without a matcher. An empty optional never equals the offer's id, so the
    // headline then speaks of another show's season.
    std::optional<int64_t> folder_show;
    if (o_.matcher) {
      const db::Library rooted = library::at(job.library, roots, files[placed[0].file_id]->path);
      folder_show = o_.matcher->folder_show(ctx, rooted, *files[placed[0].file_id]);
    }
    const std::string named = season_name(rule->from_season);
    p.headline =
        folder_show == offer->tmdb_id
            ? fmt::format("Line up {} with TMDB's season {}", named, rule->to_season)
            : fmt::format("Line up {} with another show's season {}", named, rule->to_season);
    p.remember_words = fmt::format("New {} files in {} will go to {} too.", named, folder, title);
  } else if (p.kind == "special") {
    p.headline = "Match to a special: " + to.words;
  } else if (p.kind == "show") {
    p.headline = fmt::format("Match {} to {}, each by its own numbers",
                             n == 1 ? std::string("the file") : fmt::format("{} files", n), title);
    p.remember_words = fmt::format("New files in {} will go to {} too.", folder, title);
  } else {
    p.headline = n == 1 ? "Match to " + to.words : fmt::format("Match {} files to {}", n, to.words);
  }

  // What applying leaves.
  const auto left = static_cast<int64_t>(job.group.files.size() - placed.size());
  p.leaves.clear();
  if (p.verdict == "look") {
    std::vector<std::string> words;
    if (p.kind == "season" && rule) {
      int64_t top = 0;
      std::set<int64_t> have;
      for (const auto& x : placed)
        for (int64_t e : x.episodes) {
          top = std::max(top, e);
          have.insert(e);
        }
      // season_size counts the listed episodes while top is an episode number, which can be higher
      // when the numbering has gaps, so the larger one ends the search.
      const int64_t last = std::max(top, season_size(*offer, rule->to_season));
      std::vector<int64_t> missing;
      // Episodes that have a file from outside the group aren't missing. From episode 1 of a
      // season of 10, with 1 to 7 placed and 9 taken, 8 and 10 are named.
      for (int64_t e = rule->to_episode; e <= last; ++e)
        if (!have.contains(e) && !taken.contains({rule->to_season, e})) missing.push_back(e);
      if (!missing.empty())
        words.push_back("Applying would leave " + episode_list(missing) + " without a file.");
    }
    if (left >= 1) words.push_back(unplaced_words(left));
    for (size_t i = 0; i < words.size(); ++i) p.leaves += (i ? " " : "") + words[i];
  } else if (left > 0) {
    p.leaves = unplaced_words(left);
  }
}

// Checks the whole group against one movie. There are no title or count checks here, so dates and
// lengths both have to pass for "ready".
void Service::check_movie(const Context& ctx, const Offer& offer, GroupJob& job) {
  ProposalBody& p = job.proposal;
  p.kind = "movie";
  Target to{.kind = "movie",
            .words = titled(offer.title, offer.year),
            .tmdb_id = offer.tmdb_id,
            .title = offer.title,
            .year = offer.year};
  // Without the movie's details the date stays empty and the runtime 0. Both checks below then
  // find nothing to compare, and the verdict is "look".
  if (offer.movie) {
    to.aired_from = offer.movie->release_date;
    to.runtime_min = offer.movie->runtime;
  }
  p.to = to;
  p.checks = {{.check = "candidate", .result = "pass", .words = "One of TMDB's candidates"}};
  auto others = q_.get<db::MatchChangeQueries>().count_other_movie_files(ctx, job.library.id,
                                                                         offer.tmdb_id, p.file_ids);
  if (!others || *others == 0)
    p.checks.push_back(
        {.check = "free", .result = "pass", .words = "No other file of it in the library"});
  else
    p.checks.push_back(
        {.check = "free", .result = "fail", .words = "The library has another file of it"});
  const Time now = clock_.now();
  int64_t d_of = 0, d_pass = 0, l_of = 0, l_pass = 0;
  bool near = true;
  for (const auto& f : job.group.files) {
    if (file_date(f.mtime) && !to.aired_from.empty()) {
      ++d_of;
      if (date_failure(f.mtime, to.aired_from, "the movie came out", "the movie comes out", now)
              .empty())
        ++d_pass;
    }
    const int64_t ms = f.duration_ms.value_or(0);
    if (ms > 0 && to.runtime_min > 0) {
      ++l_of;
      if (length_failure(ms, to.runtime_min).empty()) {
        ++l_pass;
        if (std::abs(ms - to.runtime_min * 60000) > kNearMs) near = false;
      }
    }
  }
  p.checks.push_back(tally(d_pass, d_of, "date", "Came out before the files",
                           "Came out after the files", "No dates to compare"));
  p.checks.push_back(tally(l_pass, l_of, "length",
                           near ? "Lengths within 5 min" : "Lengths within 15%", "Lengths differ",
                           "No lengths to compare"));
  p.verdict = verdict_of(p.checks);
  const auto n = job.group.files.size();
  p.headline = n == 1 ? "Match to " + to.words : fmt::format("Match {} files to {}", n, to.words);
}

}  // namespace vc::matching
