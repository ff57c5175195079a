/*
 * Cuts TMDB details down to a short cast and crew and writes them to a title. Both store functions
 * take one path: null details only stamp the check time, otherwise the title row is updated first
 * and the count of changed rows decides whether its cast rows are replaced. The JSON and the cast
 * rows come from one billed_credits result, so a row's billing is also its index in the stored
 * array. No transaction is opened here, so the caller's must cover the update, the delete and the
 * inserts.
 */
#include "people/people.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "base/text.h"
#include "db/time_text.h"

namespace vc::people {
namespace {

// The span owns nothing and points at the constexpr job arrays below. at_most counts different
// people, not list entries.
struct CrewGroup {
  std::span<const std::string_view> jobs;
  size_t at_most;
};

constexpr std::string_view kDirectorJobs[] = {"Director"};
constexpr std::string_view kWriterJobs[] = {"Screenplay", "Writer", "Story"};
constexpr std::string_view kComposerJobs[] = {"Original Music Composer"};
constexpr std::string_view kProducerJobs[] = {"Producer"};

// Read in this order, each group on its own pass over TMDB's crew list.
constexpr CrewGroup kMovieCrewGroups[] = {
    {kDirectorJobs, 3},
    {kWriterJobs, 4},
    {kComposerJobs, 2},
    {kProducerJobs, 3},
};

// Turns an empty string into nullopt. The view points into s, so s must outlive the insert that
// uses it.
std::optional<std::string_view> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// One row per billed credit with a person id, billing = its position in the
// stored credits, so a credit without an id leaves its number unused.
template <class InsertCast>
Status insert_billed(const std::vector<Credit>& credits, InsertCast insert_cast) {
  for (size_t billing = 0; billing < credits.size(); ++billing) {
    const Credit& c = credits[billing];
    // TRY stops at the first failed insert and leaves the earlier rows to the caller's rollback.
    if (c.person_id > 0) TRY(insert_cast(static_cast<int64_t>(billing), c));
  }
  return ok();
}

}  // namespace

std::vector<Credit> billed_credits(const tmdb::Credits& credits) {
  std::vector<Credit> out;
  const size_t n = std::min(credits.cast.size(), kBilledCast);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = credits.cast[i];
    out.push_back({c.id, c.name, c.character, c.profile_path});
  }
  return out;
}

std::string credits_json(const tmdb::Credits& credits) {
  return json::encode(billed_credits(credits));
}

std::vector<CrewMember> movie_crew(const tmdb::Credits& credits) {
  std::vector<CrewMember> out;
  for (const auto& group : kMovieCrewGroups) {
    // Fresh for each group, so a person taken as director can still be taken as writer.
    std::vector<int64_t> taken;
    for (const auto& c : credits.crew) {
      if (taken.size() == group.at_most) break;
      if (c.id <= 0) continue;
      if (std::find(group.jobs.begin(), group.jobs.end(), c.job) == group.jobs.end()) continue;
      // The first matching entry fixes the job: Story then Screenplay for person 9 stays Story,
      // and the second uses up no place.
      if (std::find(taken.begin(), taken.end(), c.id) != taken.end()) continue;
      taken.push_back(c.id);
      out.push_back({c.id, c.name, c.job});
    }
  }
  return out;
}

std::vector<CrewMember> show_crew(const tmdb::TVShow& show) {
  std::vector<CrewMember> out;
  for (const auto& p : show.created_by) {
    // trim only decides whether the name is blank; the name is stored with its spaces.
    if (p.id <= 0 || trim(p.name).empty()) continue;
    out.push_back({p.id, p.name, "Creator"});
  }
  return out;
}

Status store_movie(const Context& ctx, const db::CastQueries& q, int64_t movie_id,
                   const tmdb::Movie* details, Time now) {
  const std::string checked_at = db::format_time(now);
  if (details == nullptr) return q.mark_movie_cast_checked(ctx, checked_at, movie_id);
  const std::vector<Credit> credits = billed_credits(details->credits);
  const std::string credits_text = json::encode(credits);
  const std::string crew_text = json::encode(movie_crew(details->credits));
  // No row changed: the movie was deleted meanwhile, which is not an error.
  if (TRY(q.set_movie_credits(ctx, credits_text, crew_text, checked_at, movie_id)) == 0)
    return ok();
  // Old rows go first, so a cast shrinking from 12 to 2 leaves no rows 2 to 11 behind.
  TRY(q.delete_movie_cast(ctx, movie_id));
  return insert_billed(credits, [&](int64_t billing, const Credit& c) {
    return q.insert_movie_cast(ctx, movie_id, billing, c.person_id, c.name, c.character,
                               non_empty(c.profile_path));
  });
}

Status store_show(const Context& ctx, const db::CastQueries& q, int64_t show_id,
                  const tmdb::TVShow* details, Time now) {
  const std::string checked_at = db::format_time(now);
  if (details == nullptr) return q.mark_show_cast_checked(ctx, checked_at, show_id);
  const std::vector<Credit> credits = billed_credits(details->credits);
  const std::string credits_text = json::encode(credits);
  // The crew comes from the show's creators; details->credits.crew is not read.
  const std::string crew_text = json::encode(show_crew(*details));
  // Zero changed rows means the show is gone, so it returns before adding cast rows for a missing
  // title.
  if (TRY(q.set_show_credits(ctx, credits_text, crew_text, checked_at, show_id)) == 0) return ok();
  TRY(q.delete_show_cast(ctx, show_id));
  return insert_billed(credits, [&](int64_t billing, const Credit& c) {
    return q.insert_show_cast(ctx, show_id, billing, c.person_id, c.name, c.character,
                              non_empty(c.profile_path));
  });
}

}  // namespace vc::people
