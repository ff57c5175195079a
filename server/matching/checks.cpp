// The server's own checks of matched files: the tests and their words, the
// runner that keeps one pass per library going, the stored results and the
// list of failing files.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "db/queries.h"
#include "db/retry.h"
#include "db/time_text.h"
#include "library/library.h"
#include "matching/service.h"
#include "metadata/hand_match.h"
#include "parser/guess.h"

namespace vc::matching {
namespace {

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
// Must reach twelve, the highest index days_words uses.
constexpr std::string_view kNumberWords[] = {"zero", "one",    "two",   "three", "four",
                                             "five", "six",    "seven", "eight", "nine",
                                             "ten",  "eleven", "twelve"};
constexpr auto kStoreBudget = std::chrono::seconds(60);

std::string checked_at_key(int64_t library_id) {
  return fmt::format("matching.checked_at.{}", library_id);
}

// Reads only the first ten characters, as year-month-day, so a longer timestamp works too. Text
// that is too short or doesn't parse gives nothing, which date_failure takes as no date to test.
std::optional<Time> midnight_of(std::string_view date) {
  int y = 0, m = 0, d = 0;
  if (date.size() < 10 ||
      std::sscanf(std::string(date.substr(0, 10)).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
    return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return Time::from_civil(y, m, d);
}

// A stored guess that doesn't decode gives an empty title, which switches the title test off for
// that file instead of failing the whole pass.
std::string episode_title_of(std::string_view parsed) {
  auto g = json::decode<parser::Guess>(parsed);
  return g ? g->episode_title : std::string();
}

struct Numbered {
  int64_t season = 0;
  int64_t number = 0;
};

}  // namespace

// An unreadable time, or one before 1990, counts as no date at all: the date test is skipped and
// the list of failing files shows none.
std::optional<Time> file_date(std::string_view text) {
  const Time t = db::parse_time(text);
  if (t.is_zero() || t.utc().year() < 1990) return std::nullopt;
  return t;
}

// Months and years are rounded down from 30 and 365 days: 2 gives "two days", 45 gives "45 days",
// 400 gives "13 months" and 730 gives "2 years".
std::string days_words(int64_t n) {
  if (n == 1) return "a day";
  if (n >= 2 && n <= 12) return fmt::format("{} days", kNumberWords[n]);
  if (n < 60) return fmt::format("{} days", n);
  if (n < 730) return fmt::format("{} months", n / 30);
  return fmt::format("{} years", n / 365);
}

// Returns a sentence when the file is older than the release by two full days or more, and an
// empty string otherwise. A file from 1 March 2020 at 10:00 against 2020-03-04 is 62 hours early,
// which makes 2 days and fails.
std::string date_failure(std::string_view file_text, std::string_view date, std::string_view past,
                         std::string_view future, Time now) {
  const std::optional<Time> file = file_date(file_text);
  if (!file || date.empty()) return "";
  const std::optional<Time> when = midnight_of(date);
  if (!when) return "";
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(when->since(*file)).count();
  const int64_t days = hours / 24;
  // Also ends the test for files newer than the date, whose difference is negative.
  if (days < 2) return "";
  const Time f = file->utc();
  // The wording turns on whether the date is still ahead of now, as in "airs" against "aired".
  return fmt::format("The file is from {} {} {}, {} before {}.", f.day(), kMonths[f.month() - 1],
                     f.year(), days_words(days), *when > now ? future : past);
}

// Rounds to the nearest minute first, so 59 and a half minutes already reads "1 h".
std::string duration_words(int64_t ms) {
  const int64_t minutes = (ms + 30000) / 60000;
  if (minutes < 60) return fmt::format("{} min", minutes);
  if (minutes % 60 == 0) return fmt::format("{} h", minutes / 60);
  return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

// Zero or less on either side means the length isn't known, and nothing is reported.
std::string length_failure(int64_t file_ms, int64_t runtime_min) {
  if (file_ms <= 0 || runtime_min <= 0) return "";
  const double runtime_ms = static_cast<double>(runtime_min) * 60000.0;
  // Allows 15 percent, but never less than five minutes. A runtime of 22 minutes gets the full 5
  // instead of 3.3, and one of 120 minutes gets 18.
  const double tolerance = std::max(0.15 * runtime_ms, 300000.0);
  if (std::abs(static_cast<double>(file_ms) - runtime_ms) <= tolerance) return "";
  std::string words = fmt::format("The file runs {}, and TMDB gives {}.", duration_words(file_ms),
                                  duration_words(runtime_min * 60000));
  // For a runtime of 45 minutes the hint about two episodes starts at 76.5 minutes, and the one
  // about an extra applies up to 27.
  if (static_cast<double>(file_ms) >= 1.7 * runtime_ms)
    words += " It may hold two episodes.";
  else if (static_cast<double>(file_ms) <= 0.6 * runtime_ms)
    words += " It may be an extra.";
  return words;
}

// Falls back to the full path when no root holds it or nothing is left below the root.
std::string relative_path(std::span<const std::string> roots, std::string_view path) {
  const std::string root = library::root_of(roots, path);
  if (root.empty()) return std::string(path);
  auto b = library::below(root, path);
  if (b.ok && !b.rest.empty()) return b.rest;
  return std::string(path);
}

// At most one task runs per library. Requests that come during a pass only leave a note in again_,
// so five of them lead to one more pass, not five. The library goes into running_ under the lock
// before the task starts, so a second caller can't start another.
void Service::run_checks(int64_t library_id) {
  std::lock_guard lock(checks_mu_);
  if (running_.contains(library_id)) {
    again_.insert(library_id);
    return;
  }
  running_.insert(library_id);
  go_background([this, library_id](const Context&) { check_task(library_id); });
}

bool Service::checks_running(int64_t library_id) const {
  std::lock_guard lock(checks_mu_);
  return running_.contains(library_id);
}

void Service::check_task(int64_t library_id) {
  for (;;) {
    auto [changed, st] = check_library(ctx_, library_id);
    if (!st && !ctx_.done())
      log_.warn("checking matched files", {{"library", library_id}, {"err", st.error()}});
    if (changed && o_.bus)
      o_.bus->publish(events::kLibraryChanged, json::object{{"libraryId", library_id}});
    // The test for another pass and the removal from running_ share the lock that run_checks
    // takes. A request therefore either leaves its note in time to be seen here or finds the
    // library free and starts a new task; with separate locks it could fall between the two.
    std::lock_guard lock(checks_mu_);
    if (again_.contains(library_id) && !ctx_.done()) {
      again_.erase(library_id);
      continue;
    }
    running_.erase(library_id);
    again_.erase(library_id);
    return;
  }
}

// Both values are needed because they are independent: the results may be stored and changed set,
// and saving the time of the check may still fail.
std::pair<bool, Status> Service::check_library(const Context& ctx, int64_t library_id) {
  bool changed = false;
  Status st = store_checks(ctx, library_id, changed);
  return {changed, std::move(st)};
}

// Works out all failures first, then writes only the differences in one transaction. A library
// that no longer exists, or is neither tv nor movie, ends the pass without error and without a
// time being stored.
Status Service::store_checks(const Context& ctx, int64_t library_id, bool& changed) {
  auto lib = q_.get<db::LibraryQueries>().get_library(ctx, library_id);
  if (!lib) {
    if (lib.error().is(db::kNoRows)) return ok();
    return fail(std::move(lib).error());
  }
  std::map<int64_t, std::vector<CheckFailure>> failing;
  if (lib->type == "tv")
    failing = TRY(check_episodes(ctx, library_id));
  else if (lib->type == "movie")
    failing = TRY(check_movies(ctx, library_id));
  else
    return ok();
  const auto rows =
      TRY(q_.get<db::MatchChangeQueries>().list_library_match_checks(ctx, library_id));
  const std::string at = stamp();
  bool flag = false;
  TRY(db::retry_busy(ctx, kStoreBudget, [&]() -> Status {
    // The block may run more than once when the database is busy, so what an earlier try found
    // must be cleared.
    flag = false;
    return tx(ctx, [&](const db::Queries& t) -> Status {
      std::map<int64_t, const db::MatchCheck*> stored;
      for (const auto& r : rows) stored[r.media_file_id] = &r;
      for (const auto& [file, list] : failing) {
        const std::string text = json::encode(list);
        auto it = stored.find(file);
        // Compares encoded text, which works because the checks add their failures in a fixed
        // order. An equal row is neither written nor announced.
        if (it != stored.end() && it->second->failures == text) continue;
        // New failures on a file someone has accepted are stored, but don't count as a change to
        // tell clients about.
        if (it == stored.end() || !it->second->accepted_at) flag = true;
        TRY(t.put_match_check(ctx, file, text, at));
      }
      for (const auto& r : rows) {
        if (failing.contains(r.media_file_id)) continue;
        // A file that no longer fails loses its row, unless it was accepted: that row stays, with
        // an empty list.
        if (!r.accepted_at) {
          flag = true;
          TRY(t.delete_match_check(ctx, r.media_file_id));
        } else if (r.failures != "[]") {
          TRY(t.put_match_check(ctx, r.media_file_id, "[]", at));
        }
      }
      return ok();
    });
  }));
  // Set only once the transaction has gone through, so a failed store never causes an event.
  changed = flag;
  if (o_.settings) TRY(o_.settings->set(ctx, checked_at_key(library_id), at));
  return ok();
}

Result<std::map<int64_t, std::vector<CheckFailure>>> Service::check_episodes(const Context& ctx,
                                                                             int64_t library_id) {
  const auto rows = TRY(q_.get<db::MatchChangeQueries>().list_check_episode_files(ctx, library_id));
  const auto titles =
      TRY(q_.get<db::MatchChangeQueries>().list_library_episode_titles(ctx, library_id));
  // Goes from show id to title key to the episodes with that title. Titles whose key comes out
  // empty are left out.
  std::map<int64_t, std::map<std::string, std::vector<Numbered>>> index;
  for (const auto& t : titles) {
    std::string key = metadata::name_key(t.title);
    if (key.empty()) continue;
    index[t.show_id][key].push_back({t.season_number, t.episode_number});
  }
  const Time now = clock_.now();
  std::map<int64_t, std::vector<CheckFailure>> out;
  // A file with several episodes has one row for each, and this loop takes neighbouring rows with
  // the same id as one file. The query must therefore return a file's rows together.
  for (size_t at = 0; at < rows.size();) {
    size_t end = at;
    while (end < rows.size() && rows[end].id == rows[at].id) ++end;
    const auto& first = rows[at];
    std::vector<CheckFailure> fails;

    const std::string said = episode_title_of(first.parsed);
    const std::string key = metadata::name_key(said);
    // Fails only when the title in the file name belongs to another episode of the same show and
    // to none of the file's own. A title the show doesn't know is no failure, and if several
    // episodes share it the first one listed is named.
    if (!key.empty()) {
      bool own = false;
      for (size_t i = at; i < end && !own; ++i)
        own = metadata::name_key(rows[i].episode_title) == key;
      auto show = index.find(first.show_id);
      if (!own && show != index.end()) {
        auto hit = show->second.find(key);
        if (hit != show->second.end() && !hit->second.empty()) {
          const Numbered& n = hit->second.front();
          std::string place = n.season == first.season_number
                                  ? fmt::format("Episode {}", n.number)
                                  : fmt::format("{}, Episode {}", season_name(n.season), n.number);
          fails.push_back(
              {"title", fmt::format("The name says “{}”, which is {}'s title.", said, place)});
        }
      }
    }

    std::string aired;
    int64_t runtime = 0;
    // Dates are compared as text, which orders year-month-day correctly, and the earliest one
    // counts. Runtimes are added up, so a file with two episodes of 22 minutes is measured against
    // 44. If none is known the sum stays 0 and the length test is off.
    for (size_t i = at; i < end; ++i) {
      const auto& r = rows[i];
      if (r.air_date && !r.air_date->empty() && (aired.empty() || *r.air_date < aired))
        aired = *r.air_date;
      runtime += r.runtime_min.value_or(0);
    }
    if (auto w = date_failure(first.mtime, aired, "the episode aired", "the episode airs", now);
        !w.empty())
      fails.push_back({"date", std::move(w)});
    if (auto w = length_failure(first.duration_ms.value_or(0), runtime); !w.empty())
      fails.push_back({"length", std::move(w)});
    if (!fails.empty()) out[first.id] = std::move(fails);
    at = end;
  }
  return out;
}

// Movies get the date test alone, so a file has at most one failure here.
Result<std::map<int64_t, std::vector<CheckFailure>>> Service::check_movies(const Context& ctx,
                                                                           int64_t library_id) {
  const auto rows = TRY(q_.get<db::MatchChangeQueries>().list_check_movie_files(ctx, library_id));
  const Time now = clock_.now();
  std::map<int64_t, std::vector<CheckFailure>> out;
  for (const auto& r : rows) {
    auto w = date_failure(r.mtime, r.release_date.value_or(""), "the movie came out",
                          "the movie comes out", now);
    if (!w.empty()) out[r.id] = {{"date", std::move(w)}};
  }
  return out;
}

Result<CheckPage> Service::checks(const Context& ctx, int64_t library_id, int64_t offset,
                                  int64_t limit) {
  CheckPage page{.running = checks_running(library_id)};
  auto lib = q_.get<db::LibraryQueries>().get_library(ctx, library_id);
  if (!lib) {
    if (lib.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(lib).error());
  }
  if (o_.settings) {
    const std::string text = TRY(o_.settings->get(ctx, checked_at_key(library_id), ""));
    if (!text.empty()) page.checked_at = db::parse_time_ptr(text);
  }
  const auto rows =
      TRY(q_.get<db::MatchChangeQueries>().list_failing_match_checks(ctx, library_id));
  page.total = static_cast<int64_t>(rows.size());
  // A page past the end still carries the total, the running flag and the time of the last check.
  if (offset >= page.total) return page;
  const int64_t end = std::min(page.total, offset + limit);
  const auto roots = TRY(library::roots(ctx, q_, *lib));
  for (int64_t i = offset; i < end; ++i) {
    const auto& r = rows[static_cast<size_t>(i)];
    CheckFile f{.file_id = r.id,
                .relative_path = relative_path(roots, r.path),
                .duration_ms = r.duration_ms.value_or(0),
                .file_date = file_date(r.mtime)};
    f.failures = TRY(json::decode<std::vector<CheckFailure>>(r.failures));
    // The match shown is the file's state now, read for each file on the page, while the failures
    // are those stored by the last pass.
    const FileState s = TRY(current_state(ctx, q_, r.id));
    f.matched = summarize(std::span(&s, 1));
    page.files.push_back(std::move(f));
  }
  return page;
}

// Records that a person accepts a matched file despite its failures, and returns the id of its
// library. Later passes keep the row because accepted_at is set.
Result<int64_t> Service::accept(const Context& ctx, int64_t file_id) {
  auto st = q_.get<db::MatchChangeQueries>().get_file_match_state(ctx, file_id);
  if (!st) {
    if (st.error().is(db::kNoRows)) return fail(kErrNotFound);
    return fail(std::move(st).error());
  }
  if (st->match_status != "matched") return fail(conflict("The file isn't matched"));
  const std::string at = stamp();
  TRY(q_.get<db::MatchChangeQueries>().accept_match_check(ctx, file_id, "[]", at, at));
  if (o_.bus) o_.bus->publish(events::kLibraryChanged, json::object{{"libraryId", st->library_id}});
  return st->library_id;
}

}  // namespace vc::matching
