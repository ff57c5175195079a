// Season line-ups of a group of files: the seasons that do not fit their
// show's numbering on TMDB with a rule proposed for each, the preview of a
// rule file by file, and applying rules as locked matches. Suggestions and
// previews only read TMDB (through the caches) and the stored rules.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "db/errors.h"
#include "library/library.h"
#include "metadata/matcher.h"
#include "metadata/no_match.h"
#include "metadata/normalize.h"

namespace vc::metadata {

// One file of a season that does not line up.
struct SeasonFile {
  // Carried through unchanged, so a line-up can list its files once they have been grouped and
  // sorted.
  int64_t id = 0;
  // Not empty and without a number below 1, because suggest_seasons builds a SeasonFile just for
  // guesses that pass numbered(). That is why front() and max_element are used below without a
  // check.
  std::vector<int> episodes;  // as the name gives them
  // An empty title means the file gives no evidence by name: it is skipped when names are
  // compared, but must still fit under a rule.
  std::string title;          // the episode title in the name, or empty
};

namespace {

// The preview gives Unnumbered and Outside different reasons, while apply_seasons counts both the
// same way. Covered says that a rule speaks for the file, not that TMDB has room for it; place_all
// decides that later.
enum class Cover { Unnumbered, Outside, Covered };

// Season 0, seasons from 1900 up and names with an air date do not count as numbered. The order of
// the tests matters: season is dereferenced after it is known to be set, and min_element runs
// after the list is known to hold something.
bool numbered(const parser::Guess& g) {
  return g.air_date.empty() && g.season && *g.season >= 1 && *g.season <= 1899 &&
         !g.episodes.empty() && *std::min_element(g.episodes.begin(), g.episodes.end()) >= 1;
}

Cover covers(const parser::Guess& g, const SeasonRule& rule) {
  if (!numbered(g)) return Cover::Unnumbered;
  const int lowest = *std::min_element(g.episodes.begin(), g.episodes.end());
  // The lowest episode decides. With a rule from season 2, episode 5, a file holding episodes 4
  // and 5 is outside, while one holding 5 and 6 is covered.
  if (*g.season != rule.from_season || lowest < rule.from_episode) return Cover::Outside;
  return Cover::Covered;
}

// Places a single episode by handing place_all a list of one, so that single episodes and whole
// files follow the same arithmetic. Empty when place_all finds no place for it.
std::optional<std::pair<int64_t, int64_t>> place_one(const SeasonRule& rule,
                                                     const SeasonSizes& sizes, int64_t n) {
  const int one = static_cast<int>(n);
  auto p = place_all(rule, sizes, std::span(&one, 1));
  if (!p) return std::nullopt;
  return std::pair<int64_t, int64_t>{p->season, p->episodes.front()};
}

bool not_found(const Error& e) {
  return e.is(tmdb::kErrNotFound);
}

// Two names are one when their normal forms are equal, equal without
// blanks, or when the file's title starts with a long enough TMDB name and
// goes on after a blank ("Pilot Episode extended cut").
bool same_name(std::string_view tmdb_name, std::string_view file_title) {
  const std::string a = normalize(tmdb_name);
  const std::string b = normalize(file_title);
  // Without this, two names that both normalize to nothing would compare as equal and count as
  // evidence.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  std::string na = a, nb = b;
  std::erase(na, ' ');
  std::erase(nb, ' ');
  if (na == nb) return true;
  // The length is that of the normal form, in bytes. "pilot" is too short to match "pilot part
  // one", while "pilot episode" matches "pilot episode extended cut". It works one way: a file
  // title that is a shortened TMDB name does not match here.
  return a.size() >= 8 && b.starts_with(a + " ");
}

}  // namespace

// The five kinds of evidence for a season's rule, tried in order.
class Suggester {
 public:
  // Matcher, context and library are held by reference and must outlive the suggester; the folder
  // is its own copy.
  Suggester(Matcher& m, const Context& ctx, const db::Library& lib, std::string folder)
      : m_(m), ctx_(ctx), lib_(lib), folder_(std::move(folder)) {}

  Result<std::optional<SeasonSuggestion>> suggest(const tmdb::TVShow& show,
                                                  std::span<const SeasonFile> files,
                                                  const SeasonLineUp& l) {
    using Source = Result<std::optional<SeasonSuggestion>> (Suggester::*)(
        const tmdb::TVShow&, std::span<const SeasonFile>, const SeasonLineUp&);
    // The first source with a suggestion wins and the later ones are not asked. A source answers
    // with an empty optional when it has no evidence.
    for (Source s : {&Suggester::from_order, &Suggester::from_run_on, &Suggester::from_names,
                     &Suggester::from_own_show, &Suggester::from_neighbour}) {
      // A real error ends the search here, so a failed read is not mistaken for missing evidence
      // and passed on to a weaker source.
      auto got = TRY((this->*s)(show, files, l));
      if (got) return got;
    }
    return std::optional<SeasonSuggestion>();
  }

  // The rule with its start placed, when every file lands under it.
  static std::optional<SeasonSuggestion> suggestion(const tmdb::TVShow& show, SeasonRule rule,
                                                    std::span<const SeasonFile> files,
                                                    std::string source, std::string detail) {
    const SeasonSizes sizes = season_sizes(show);
    // The start may be given past the end of its season, as from_run_on does. It is placed first
    // and written back, so that the suggested rule names the season and episode it really lands
    // on.
    const auto start = place_one(rule, sizes, rule.from_episode);
    if (!start) return std::nullopt;
    rule.to_season = start->first;
    rule.to_episode = start->second;
    SeasonSuggestion out{.rule = rule, .show = show_ref(show)};
    for (const auto& f : files) {
      auto p = place_all(rule, sizes, f.episodes);
      // One file without a place rejects the whole rule; a suggestion is not made for part of a
      // group.
      if (!p) return std::nullopt;
      // Overwritten by each file in turn, so the end is that of the last file. This counts on the
      // order by first episode that suggest_seasons gives the group.
      out.last_season = p->season;
      out.last_episode = *std::max_element(p->episodes.begin(), p->episodes.end());
    }
    // The loop has returned by now if a file had no place, so the number found is the size of the
    // group.
    out.found = static_cast<int64_t>(files.size());
    out.source = std::move(source);
    out.detail = std::move(detail);
    return out;
  }

 private:
  // Looks for an alternative TMDB order with a part numbered like the files' season, and reads
  // from that part where the first file belongs in the regular numbering.
  Result<std::optional<SeasonSuggestion>> from_order(const tmdb::TVShow& show,
                                                     std::span<const SeasonFile> files,
                                                     const SeasonLineUp& l) {
    auto orders = m_.episode_orders(ctx_, show.id);
    if (!orders) {
      // A show without such orders is missing evidence, not a failure. The other sources treat
      // "not found" from TMDB the same way.
      if (not_found(orders.error())) return std::optional<SeasonSuggestion>();
      return fail(orders.error());
    }
    for (const auto& g : **orders) {
      for (const auto& part : g.groups) {
        // The part must be long enough for the highest episode in the group. As from_episode is at
        // least 1 and not above last_episode, the index below stays inside the part.
        if (part.order != l.season || static_cast<int64_t>(part.episodes.size()) < l.last_episode ||
            l.from_episode < 1)
          continue;
        const auto& at = part.episodes[l.from_episode - 1];
        // A start among the specials, season 0, is not proposed.
        if (at.season_number < 1) continue;
        const SeasonRule rule{l.season, l.from_episode, show.id, at.season_number,
                              at.episode_number};
        // Worded by whether the numbers stay the same: episode 1 landing on season 3, episode 1
        // gives "is season 3", while landing on season 1, episode 14 gives "starts at season 1,
        // episode 14".
        const std::string ending = l.from_episode == at.episode_number
                                       ? fmt::format("is season {}", at.season_number)
                                       : fmt::format("starts at season {}, episode {}",
                                                     at.season_number, at.episode_number);
        auto s = suggestion(
            show, rule, files, "order",
            fmt::format("TMDB also lists the show in {} parts ({}), as your files are numbered. "
                        "Part {} {}.",
                        g.groups.size(), quote(g.name), l.season, ending));
        // Fitting is not enough. A rule counts on from its start, while an alternative order may
        // skip or shuffle episodes, so each position has to be compared as well.
        if (s && order_agrees(show, rule, part, files)) return s;
      }
    }
    return std::optional<SeasonSuggestion>();
  }

  // True when the rule sends each episode number of the files to the same season and episode that
  // the part lists at that position. If episode 1 goes to season 1, episode 13, the part's third
  // entry has to be where the rule puts episode 3.
  static bool order_agrees(const tmdb::TVShow& show, const SeasonRule& rule,
                           const tmdb::EpisodeGroupPart& part, std::span<const SeasonFile> files) {
    const SeasonSizes sizes = season_sizes(show);
    for (const auto& f : files)
      for (int n : f.episodes) {
        // Also protects the index n - 1 below; the upper bound is tested two lines further on.
        if (n < rule.from_episode || n < 1) return false;
        const auto at = place_one(rule, sizes, n);
        if (!at || static_cast<size_t>(n) > part.episodes.size()) return false;
        const auto& e = part.episodes[n - 1];
        if (e.season_number != at->first || e.episode_number != at->second) return false;
      }
    return true;
  }

  Result<std::optional<SeasonSuggestion>> from_run_on(const tmdb::TVShow& show,
                                                      std::span<const SeasonFile> files,
                                                      const SeasonLineUp& l) {
    // Applies when TMDB has the season but it ends before the group starts: 12 episodes there and
    // files from 13 on. A file holding both 12 and 13 starts the group at 12, and then this source
    // stays silent.
    if (l.on_tmdb < 1 || l.on_tmdb >= l.from_episode) return std::optional<SeasonSuggestion>();
    // The target deliberately repeats the files' own numbers, which lie past the season's end;
    // suggestion() turns them into the place they run on to.
    const SeasonRule rule{l.season, l.from_episode, show.id, l.season, l.from_episode};
    auto s = suggestion(show, rule, files, "runOn", "");
    // The sentence is written afterwards because the season it names is known only once the start
    // has been placed.
    if (s)
      s->detail =
          fmt::format("Season {} has {} {} on TMDB, so these run on into season {}.", l.season,
                      l.on_tmdb, l.on_tmdb == 1 ? "episode" : "episodes", s->rule.to_season);
    return s;
  }

  // How far the titles in the file names back a rule. The callers ask for full agreement, so one
  // titled file that disagrees is enough to drop a rule.
  struct Agreement {
    int64_t agreeing = 0;
    // Counted before the file is placed, so a titled file that has no place, or whose season is
    // not found, counts against the rule.
    int64_t titled = 0;
  };
  Result<Agreement> names_agree(const tmdb::TVShow& show, const SeasonRule& rule,
                                std::span<const SeasonFile> files) {
    Agreement a;
    const SeasonSizes sizes = season_sizes(show);
    for (const auto& f : files) {
      if (f.title.empty()) continue;
      ++a.titled;
      // A file with several episodes is judged by its first one alone.
      const auto at = place_one(rule, sizes, f.episodes.front());
      if (!at) continue;
      auto season = m_.season_list(ctx_, show.id, at->first);
      if (!season) {
        if (not_found(season.error())) continue;
        return fail(season.error());
      }
      // Adds 1 where both the number and the name agree, otherwise 0.
      for (const auto& e : (*season)->episodes)
        a.agreeing += e.episode_number == at->second && same_name(e.name, f.title);
    }
    return a;
  }

  Result<std::optional<SeasonSuggestion>> from_names(const tmdb::TVShow& show,
                                                     std::span<const SeasonFile> files,
                                                     const SeasonLineUp& l) {
    // The first file with a title serves as the anchor: its name is looked up in the seasons, and
    // the other titles then confirm or refute the rule that follows from it.
    const SeasonFile* first = nullptr;
    int64_t j = 0;
    for (const auto& f : files)
      if (!f.title.empty()) {
        if (!first) first = &f;
        ++j;
      }
    // A single title is enough only when it belongs to the only file; in a larger group at least
    // two are needed. The limit on seasons bounds the work, since each season's episode list may
    // have to be read.
    if (j < 1 || (j < 2 && files.size() != 1) || show.seasons.size() > 60)
      return std::optional<SeasonSuggestion>();
    const int64_t a = first->episodes.front();
    for (const auto& summary : show.seasons) {
      if (summary.season_number < 1) continue;
      auto season = m_.season_list(ctx_, show.id, summary.season_number);
      if (!season) {
        if (not_found(season.error())) continue;
        return fail(season.error());
      }
      for (const auto& e : (*season)->episodes) {
        if (!same_name(e.name, first->title)) continue;
        // Shifts the match back to the start of the group. If the group starts at episode 5 and
        // the anchor, episode 7, is TMDB's episode 3, the start lands on 3 + 5 - 7 = 1. A match on
        // episode 2 would give 0, which is no episode, and is skipped.
        const int64_t k = e.episode_number + l.from_episode - a;
        if (k < 1) continue;
        const SeasonRule rule{l.season, l.from_episode, show.id, summary.season_number, k};
        const Agreement agree = TRY(names_agree(show, rule, files));
        // A name may occur more than once in a show, so a match that the other titles do not back
        // is passed over and the search goes on.
        if (agree.agreeing != j) continue;
        std::string detail =
            j == 1 ? fmt::format("The episode name in your file is in season {} on TMDB.",
                                 summary.season_number)
                   : fmt::format("The {} episode names in your files are season {}'s on TMDB.", j,
                                 summary.season_number);
        // The files without a title have to fit too, which the names alone do not show.
        if (auto s = suggestion(show, rule, files, "names", std::move(detail))) return s;
      }
    }
    return std::optional<SeasonSuggestion>();
  }

  Result<std::optional<SeasonSuggestion>> from_own_show(const tmdb::TVShow& show,
                                                        std::span<const SeasonFile> files,
                                                        const SeasonLineUp& l) {
    // Without a search there is no way to find another show, so this source has nothing to say.
    if (!m_.search_) return std::optional<SeasonSuggestion>();
    auto results = m_.search_->search(ctx_, "tv", show.name, std::nullopt);
    if (!results) {
      if (not_found(results.error())) return std::optional<SeasonSuggestion>();
      return fail(results.error());
    }
    // The blank at the end asks for a further word: for "Dark", a title "Dark Matter" passes,
    // while "Darkness" and a plain "Dark" do not.
    const std::string prefix = normalize(show.name) + " ";
    std::optional<SeasonSuggestion> fallback;
    int examined = 0;
    for (const auto& r : *results) {
      if (r.tmdb_id == show.id || !normalize(r.title).starts_with(prefix)) continue;
      // Only results that pass the name test count towards the five, so unrelated hits do not use
      // up the limit, which bounds the shows read in full.
      if (++examined > 5) break;
      auto other = m_.get_tv(ctx_, r.tmdb_id);
      if (!other) {
        if (not_found(other.error())) continue;
        return fail(other.error());
      }
      const tmdb::TVShow& o = **other;
      // TMDB dates are year-month-day text, so comparing them as strings compares them in time. A
      // show without a date is skipped, as it cannot be shown to be later.
      if (o.first_air_date.empty() || !(o.first_air_date > show.first_air_date)) continue;
      // The season becomes season 1 of the other show with its episode numbers kept: season 3,
      // episode 4 starts at season 1, episode 4.
      const SeasonRule rule{l.season, l.from_episode, o.id, 1, l.from_episode};
      auto s = suggestion(o, rule, files, "ownShow", "");
      if (!s) continue;
      const Agreement agree = TRY(names_agree(o, s->rule, files));
      // At least one title is required, or zero out of zero would pass as agreement. Where some
      // titles disagree, the candidate is dropped and does not become the fallback either.
      if (agree.titled > 0 && agree.agreeing == agree.titled) {
        s->detail =
            fmt::format("TMDB lists this season as a show of its own. {} in your files {}.",
                        agree.titled == 1 ? std::string("The episode name")
                                          : fmt::format("All {} episode names", agree.titled),
                        agree.titled == 1 ? "agrees" : "agree");
        return s;
      }
      // With no titles to compare, the first candidate that the files fit is kept, and its text
      // asks for a check by the user.
      if (agree.titled == 0 && !fallback) {
        const SeasonSizes sizes = season_sizes(o);
        const int64_t first = sizes.contains(1) ? sizes.at(1) : 0;
        s->detail = fmt::format(
            "TMDB lists a later show with this name and {} {} in its first season. Check the "
            "names before matching.",
            first, first == 1 ? "episode" : "episodes");
        fallback = std::move(s);
      }
    }
    return fallback;
  }

  // Continues a stored rule of the same folder: an earlier season lined up from its first episode
  // suggests where this season goes. The show comes from that rule, so the one passed in is not
  // used.
  Result<std::optional<SeasonSuggestion>> from_neighbour(const tmdb::TVShow&,
                                                         std::span<const SeasonFile> files,
                                                         const SeasonLineUp& l) {
    if (folder_.empty()) return std::optional<SeasonSuggestion>();
    const auto rules =
        TRY(m_.q_.get<db::SeasonMapQueries>().list_folder_season_maps(ctx_, lib_.id, folder_));
    const db::SeasonMap* before = nullptr;
    // Only rules that map episode 1 to episode 1 tell how whole seasons correspond. Where several
    // qualify, the last in the order of the query wins.
    for (const auto& r : rules)
      if (r.from_episode == 1 && r.to_episode == 1 && r.from_season < l.season) before = &r;
    if (!before) return std::optional<SeasonSuggestion>();
    auto other = m_.get_tv(ctx_, before->tmdb_id);
    if (!other) {
      if (not_found(other.error())) return std::optional<SeasonSuggestion>();
      return fail(other.error());
    }
    // Keeps the distance between the seasons: if season 3 was lined up as season 1, season 5
    // becomes 1 + 5 - 3 = 3.
    const int64_t t = before->to_season + l.season - before->from_season;
    if (t < 1) return std::optional<SeasonSuggestion>();
    const SeasonSizes sizes = season_sizes(**other);
    const auto size = sizes.find(t);
    // Here the group must fit inside the target season itself, with no running on into the next. A
    // season that is not listed counts as having no episodes and is refused.
    if ((size == sizes.end() ? 0 : size->second) < l.last_episode)
      return std::optional<SeasonSuggestion>();
    const SeasonRule rule{l.season, l.from_episode, (*other)->id, t, l.from_episode};
    return suggestion(**other, rule, files, "neighbour",
                      fmt::format("Follows season {}, which was lined up as season {}.",
                                  before->from_season, before->to_season));
  }

  Matcher& m_;
  const Context& ctx_;
  const db::Library& lib_;
  std::string folder_;
};

// Groups the files that do not fit by the season in their names and asks for a rule for each
// group. A group without a suggestion is still returned, so that the caller can see it.
Result<std::vector<SeasonLineUp>> Matcher::suggest_seasons(const Context& ctx,
                                                           std::span<const db::MediaFile> files,
                                                           int64_t tmdb_id,
                                                           const db::Library& stored) {
  std::vector<SeasonLineUp> out;
  // Other library types have no seasons to line up, which gives an empty list here; previewing or
  // applying a rule for them is an error instead.
  if (stored.type != "tv") return out;
  const Rooted r = rooted(ctx, files, stored);
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  const auto show = TRY(get_tv(ctx, tmdb_id));
  const SeasonSizes sizes = season_sizes(*show);
  // The map keeps the seasons in ascending order, which is also the order of the result.
  std::map<int64_t, std::vector<SeasonFile>> groups;
  for (const auto& f : files) {
    const parser::Guess g = guess_of(f);
    if (!numbered(g)) continue;
    const int highest = *std::max_element(g.episodes.begin(), g.episodes.end());
    // The highest episode decides: in a season of 12, a file holding 12 and 13 does not fit. A
    // season missing from TMDB fits no file.
    if (auto it = sizes.find(*g.season); it != sizes.end() && highest <= it->second) continue;
    groups[*g.season].push_back({f.id, g.episodes, g.episode_title});
  }
  Suggester suggester(*this, ctx, r.lib, shared_folder(r.roots, files, r.lib));
  for (auto& [season, group] : groups) {
    // The start of the group below and the end computed in suggestion() both rely on this order.
    // Being stable, it leaves files with the same first episode as they came.
    std::stable_sort(group.begin(), group.end(), [](const SeasonFile& a, const SeasonFile& b) {
      return a.episodes.front() < b.episodes.front();
    });
    SeasonLineUp l{.season = season};
    l.from_episode =
        *std::min_element(group.front().episodes.begin(), group.front().episodes.end());
    for (const auto& f : group) {
      l.last_episode = std::max<int64_t>(l.last_episode,
                                         *std::max_element(f.episodes.begin(), f.episodes.end()));
      l.file_ids.push_back(f.id);
    }
    if (auto it = sizes.find(season); it != sizes.end()) l.on_tmdb = it->second;
    l.suggestion = TRY(suggester.suggest(*show, group, l));
    out.push_back(std::move(l));
  }
  return out;
}

// Shows where a rule would put each file without recording anything, together with the show's
// seasons and the target season's episodes. A file that cannot be placed gets a reason and does
// not fail the preview.
Result<SeasonPreview> Matcher::preview_season(const Context& ctx,
                                              std::span<const db::MediaFile> files,
                                              const db::Library& lib, const SeasonRule& rule) {
  if (lib.type != "tv")
    return fail(Error::invalid(fmt::format("unsupported library type {}", quote(lib.type))));
  if (!tmdb_) return fail(tmdb::kErrNoApiKey);
  const auto show = TRY(get_tv(ctx, rule.tmdb_id));
  SeasonPreview out{.show = show_ref(*show)};
  for (const auto& s : show->seasons)
    if (s.season_number >= 1)
      out.seasons.push_back({s.season_number, s.name, s.episode_count, s.air_date});
  std::stable_sort(out.seasons.begin(), out.seasons.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  // A season TMDB does not list reads as one without episodes.
  auto season = [&](int64_t n) -> Result<std::shared_ptr<const tmdb::Season>> {
    // Not found becomes a null pointer, which the users of this lambda test before reading
    // episodes; other errors pass through and end the preview.
    auto got = season_list(ctx, rule.tmdb_id, n);
    if (!got && not_found(got.error())) return std::shared_ptr<const tmdb::Season>();
    return got;
  };
  const bool listed = std::any_of(out.seasons.begin(), out.seasons.end(),
                                  [&](const auto& s) { return s.number == rule.to_season; });
  // The episode list is read only for a season in the list above, so a rule that points at season
  // 0 or an unknown season leaves it empty.
  if (listed)
    if (auto s = TRY(season(rule.to_season)))
      for (const auto& e : s->episodes)
        out.episodes.push_back({rule.to_season, e.episode_number, e.name, e.air_date});
  const SeasonSizes sizes = season_sizes(*show);
  for (const auto& f : files) {
    const parser::Guess g = guess_of(f);
    PreviewFile p{.file_id = f.id};
    if (g.season) p.season = *g.season;
    p.episodes.assign(g.episodes.begin(), g.episodes.end());
    switch (covers(g, rule)) {
      case Cover::Unnumbered:
        p.reason = "The name has no season and episode number to line up.";
        break;
      case Cover::Outside:
        p.reason = "Not part of what is being lined up.";
        break;
      case Cover::Covered:
        if (auto placed = place_all(rule, sizes, g.episodes)) {
          const auto s = TRY(season(placed->season));
          for (int k : placed->episodes) {
            // Filled with the number first, so an episode missing from the season's list still
            // appears, just without title and date.
            EpisodeChoice c{.season = placed->season, .number = k};
            if (s)
              for (const auto& e : s->episodes)
                if (e.episode_number == k) {
                  c.title = e.name;
                  c.air_date = e.air_date;
                }
            p.to.push_back(std::move(c));
          }
          // Counts files, not episodes: a file with two episodes adds one.
          ++out.found;
        } else {
          p.reason = fmt::format("Past the end of {} on TMDB.", show->name);
        }
        break;
    }
    out.files.push_back(std::move(p));
  }
  return out;
}

// Goes through the line-ups in order and records file by file. The counts come back together with
// the status, so after an error they still tell how far the work got.
std::pair<GroupResult, Status> Matcher::apply_seasons(const Context& parent,
                                                      std::span<const SeasonApply> line_ups,
                                                      bool remember, const db::Library& stored) {
  GroupResult res;
  Context ctx = parent;
  // With a change log, the context of its batch replaces the caller's for all that follows, so the
  // line-ups of one call share a batch.
  if (auto log = changes()) ctx = log->batch(parent);
  if (stored.type != "tv")
    return {res,
            fail(Error::invalid(fmt::format("unsupported library type {}", quote(stored.type))))};
  if (!tmdb_) return {res, fail(tmdb::kErrNoApiKey)};
  for (const auto& l : line_ups) {
    const Rooted r = rooted(ctx, l.files, stored);
    // Read before any file of this line-up is recorded, so a show that cannot be read stops the
    // work first. Earlier line-ups have been handled by then.
    if (auto show = get_tv(ctx, l.rule.tmdb_id); !show) return {res, fail(show.error())};
    for (const auto& f : l.files) {
      const parser::Guess g = guess_of(f);
      // Files the rule does not speak for are counted, but their stored match is left as it was.
      if (covers(g, l.rule) != Cover::Covered) {
        ++res.need_episodes;
        continue;
      }
      const db::Library at = library::at(r.lib, r.roots, f.path);
      auto ids = link_by_rule(ctx, l.rule, at, g);
      if (ids) {
        if (auto st =
                record(ctx, f.id, "matched", std::nullopt, std::nullopt, true, std::move(*ids), {});
            !st)
          return {res, st};
        ++res.matched;
      } else if (as_no_match(ids.error())) {
        if (auto st =
                record(ctx, f.id, "unmatched", std::nullopt, ids.error().message(), false, {}, {});
            !st)
          return {res, st};
        ++res.need_episodes;
      } else {
        return {res, fail(ids.error())};
      }
    }
    if (remember) {
      std::string folder = shared_folder(r.roots, l.files, r.lib);
      // A rule is stored per folder. Without a shared folder the matches stand, but nothing is
      // remembered, and that is not an error.
      if (!folder.empty()) {
        if (auto st = q_.get<db::SeasonMapQueries>().upsert_season_map(
                ctx, r.lib.id, folder, l.rule.from_season, l.rule.from_episode, l.rule.tmdb_id,
                l.rule.to_season, l.rule.to_episode);
            !st)
          return {res, st};
        if (auto st = remembered(ctx, {.library_id = r.lib.id,
                                       .folder = folder,
                                       .tmdb_id = l.rule.tmdb_id,
                                       .from_season = l.rule.from_season,
                                       .from_episode = l.rule.from_episode});
            !st)
          return {res, st};
        // Moved last, as both calls above still need the name. With several line-ups the result
        // keeps the last folder stored.
        res.folder = std::move(folder);
      }
    }
  }
  // The check protects back() on an empty list. With several shows the id is that of the last
  // line-up's show, and a failed lookup just leaves it unset without changing the status.
  if (!line_ups.empty())
    if (auto show = q_.get<db::TitleQueries>().get_show_by_tmdb(ctx, stored.id,
                                                                line_ups.back().rule.tmdb_id))
      res.show_id = show->id;
  return {res, ok()};
}

}  // namespace vc::metadata
