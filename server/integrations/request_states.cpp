/*
 * Works out what to show for a title or a season: in the library, asked for, or free to request.
 * For titles the library is read first and decides; requests then only move a title that is still
 * requestable. One path takes requests from the TitleRequests interface, the other from what Seerr
 * found, and both share library_state() and season_state(). Failed library reads count as not
 * found, except in library_copies(), which passes them on.
 */
#include "integrations/request_states.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/id_slices.h"
#include "db/request_queries.h"
#include "tmdb/records.h"

namespace vc::integrations {
namespace {

// Today in UTC, in the form of TMDB's dates.
std::string today_utc() {
  const Time t = system_clock().now().utc();
  return fmt::format("{:04}-{:02}-{:02}", t.year(), t.month(), t.day());
}

// One season's state from the library's counts, whether it is requested,
// and its air date.
std::string season_state(const db::SeasonAvailability& a, bool requested, std::string_view air_date,
                         std::string_view day) {
  // The order of these tests is the rule. With 10 aired, 10 available is "available" even if
  // requested; 4 available is "requested" when asked for and otherwise "partial". Asking for a
  // count above 0 keeps a season with 0 aired and 0 available from passing as complete.
  if (a.available_count > 0 && a.available_count >= a.aired_count) return "available";
  if (requested) return "requested";
  if (a.available_count > 0) return "partial";
  // Dates compare as text, which works because year, month and day are zero-padded in that order.
  // A season that airs tomorrow is unaired; one that airs today is already missing.
  if (air_date.empty() || air_date > day) return "unaired";
  return "missing";
}

std::map<int64_t, db::SeasonAvailability> season_availability(const Context& ctx,
                                                              const db::RequestQueries& q,
                                                              int64_t tmdb_id,
                                                              std::string_view day) {
  std::map<int64_t, db::SeasonAvailability> have;
  if (auto rows = q.list_season_availability_by_tmdb(ctx, day, tmdb_id)) {
    for (auto& r : *rows) {
      // A season can come in several rows; the one with the most available episodes wins and a tie
      // keeps the first. With 3 and then 8 available, 8 stays.
      auto [it, added] = have.emplace(r.number, r);
      if (!added && r.available_count > it->second.available_count) it->second = r;
    }
  }
  return have;
}

}  // namespace

// A failed request still counts as open, unlike in season_states(), where only pending and
// approved ones mark a season.
bool open_request(std::string_view status) {
  return status == "pending" || status == "approved" || status == "failed";
}

bool rating_bands(const access::Viewer& v) {
  const access::Limits* l = v.limits();
  return l != nullptr && (l->movie_ratings.has_value() || l->show_ratings.has_value());
}

TitleState library_state(const Context& ctx, const db::RequestQueries& q,
                         std::string_view media_type, int64_t tmdb_id) {
  TitleState out;
  if (media_type == "movie") {
    if (auto m = q.get_library_movie_by_tmdb(ctx, tmdb_id)) {
      out.movie_id = m->id;
      out.state = "available";
    }
    return out;
  }
  // Anything but "movie" is looked up as a show. Without a row the state stays at TitleState's
  // default.
  if (auto s = q.get_library_show_by_tmdb(ctx, tmdb_id)) {
    out.show_id = s->id;
    out.state = "available";
  }
  return out;
}

void take_request(TitleState& title, const std::vector<RequestState>& requests) {
  for (const auto& r : requests) {
    // The first open request wins, so the order of the list matters. It is attached even to a
    // title in the library, whose state stays "available".
    if (!open_request(r.status)) continue;
    title.request = r;
    if (title.state == "requestable")
      title.state = r.status == "approved" ? "downloading" : "requested";
    return;
  }
}

TitleState title_state(const Context& ctx, const db::RequestQueries& q, TitleRequests& requests,
                       const Person& person, std::string_view media_type, int64_t tmdb_id) {
  TitleState out = library_state(ctx, q, media_type, tmdb_id);
  take_request(out, requests.for_media(ctx, person, media_type, tmdb_id));
  return out;
}

void lay_state(Requestable& title, const TitleState& state) {
  title.state = state.state;
  // An id of 0 must not wipe one the title already has; an absent request leaves the old one too.
  if (state.movie_id != 0) title.movie_id = state.movie_id;
  if (state.show_id != 0) title.show_id = state.show_id;
  if (state.request) title.request = *state.request;
}

void requestable_state(const Context& ctx, const db::RequestQueries& q, TitleRequests& requests,
                       const Person& person, Requestable& title) {
  lay_state(title, title_state(ctx, q, requests, person, title.media_type, title.tmdb_id));
}

TitleState seerr_state(const Context& ctx, const db::RequestQueries& q, const SeerrFound& f) {
  TitleState out = library_state(ctx, q, f.media_type, f.tmdb_id);
  // Seerr's status speaks only for a title the library lacks. The loop below can still attach a
  // request, but it sets the state only when the status left it requestable, and a failed request
  // never does.
  if (out.state == "requestable") {
    if (f.status == 2)
      out.state = "requested";
    else if (f.status >= 3 && f.status <= 5)
      out.state = "downloading";
  }
  for (const auto& r : f.requests) {
    if (!open_request(r.status)) continue;
    out.request = r;
    if (out.state == "requestable" && r.status != "failed")
      out.state = r.status == "approved" ? "downloading" : "requested";
    break;
  }
  return out;
}

std::vector<RequestableSeason> season_states(const Context& ctx, const db::RequestQueries& q,
                                             TitleRequests& requests, const Person& person,
                                             const tmdb::TVShow& show) {
  const std::string day = today_utc();
  const auto have = season_availability(ctx, q, show.id, day);
  std::vector<int64_t> requested;
  for (const auto& r : requests.for_media(ctx, person, "tv", show.id))
    if (r.status == "pending" || r.status == "approved")
      requested.insert(requested.end(), r.seasons.begin(), r.seasons.end());
  std::vector<RequestableSeason> out;
  for (const auto& s : show.seasons) {
    db::SeasonAvailability a;
    if (auto it = have.find(s.season_number); it != have.end()) a = it->second;
    const bool asked =
        std::find(requested.begin(), requested.end(), s.season_number) != requested.end();
    out.push_back({.number = s.season_number,
                   .name = s.name,
                   .episode_count = s.episode_count,
                   .air_date = s.air_date,
                   .state = season_state(a, asked, s.air_date, day)});
  }
  return out;
}

std::vector<RequestableSeason> seerr_season_states(const Context& ctx, const db::RequestQueries& q,
                                                   const SeerrFound& f) {
  const std::string day = today_utc();
  const auto have = season_availability(ctx, q, f.tmdb_id, day);
  std::vector<RequestableSeason> out;
  for (const auto& s : f.seasons) {
    db::SeasonAvailability a;
    if (auto it = have.find(s.number); it != have.end()) a = it->second;
    // s.taken plays the part that the list of requested seasons plays in season_states().
    out.push_back({.number = s.number,
                   .name = s.name,
                   .episode_count = s.episode_count,
                   .air_date = s.air_date,
                   .state = season_state(a, s.taken, s.air_date, day)});
  }
  return out;
}

std::map<int64_t, RequestState> season_requests(const Context& ctx, TitleRequests& requests,
                                                const Person& person, int64_t show_tmdb_id) {
  std::map<int64_t, RequestState> out;
  for (const auto& r : requests.for_media(ctx, person, "tv", show_tmdb_id)) {
    if (r.status == "available") continue;
    // emplace keeps the first request for a season: if two requests cover season 2, the earlier in
    // the list answers for it.
    for (int64_t s : r.seasons) out.emplace(s, r);
  }
  return out;
}

std::string copy_key(std::string_view media_type, int64_t tmdb_id) {
  return fmt::format("{}/{}", media_type, tmdb_id);
}

// Maps each title's copy_key(), such as "tv/42", to the ids of its library copies; a title with
// none has no entry.
Result<std::map<std::string, std::vector<int64_t>, std::less<>>> library_copies(
    const Context& ctx, const db::RequestQueries& q, std::span<const TitleRef> titles) {
  std::vector<int64_t> movies, shows;
  for (const TitleRef& t : titles) (t.media_type == "tv" ? shows : movies).push_back(t.tmdb_id);
  // unique() drops only neighbours, hence the sort. An id left in twice could fall into two slices
  // and have its copies added twice.
  for (auto* v : {&movies, &shows}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::map<std::string, std::vector<int64_t>, std::less<>> copies;
  // Inside the lambda TRY leaves only the lambda; the outer TRY then ends library_copies(), so a
  // failed slice yields an error and not a partial map.
  TRY(db::in_chunks(movies, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& r : TRY(q.list_library_movie_copies_by_tmdb(ctx, slice)))
      copies[copy_key("movie", r.tmdb_id)].push_back(r.id);
    return ok();
  }));
  TRY(db::in_chunks(shows, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& r : TRY(q.list_library_show_copies_by_tmdb(ctx, slice)))
      copies[copy_key("tv", r.tmdb_id)].push_back(r.id);
    return ok();
  }));
  return copies;
}

}  // namespace vc::integrations
