/*
 * Registers three admin operations over the review score service and maps its records and refusals
 * to the API's own. The status route copies the service's overview into the answer. Both refresh
 * routes take the same path: check that the service is usable, look the title up, ask for the
 * fetch, and translate a refusal into a 409. The two publishers go the other way and turn the
 * service's callbacks into bus events.
 */
#include "api/details/ratings_routes.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "events/events.h"
#include "ratings/service.h"

namespace vc::api {
namespace {

constexpr std::string_view kNotAvailable = "review scores are not available";
// Shared by the movie and the show refresh, so the reasons it lists have to match what
// refresh_answer produces.
constexpr std::string_view kRefreshDescription =
    "Admin only. The scores arrive in the background, usually within a minute; read the page "
    "again for them. 409, with a sentence that says why and what to do, while ratings are off, "
    "while MDBList refuses the stored key, and while fetching waits out MDBList's daily limit, "
    "the requests kept for lists or an error. From API level 43.";

// Takes the overview by value so that its strings can be moved out. The planned number of titles
// is passed on only together with a time: with 12 titles planned but no next_fetch_at,
// next_fetch_titles becomes 0.
RatingsOverview answer(ratings::Overview o) {
  RatingsOverview out{.titles = o.titles,
                      .titles_with_scores = o.titles_with_scores,
                      .last_fetch_at = o.last_fetch_at,
                      .next_fetch_at = o.next_fetch_at,
                      .requests_left = o.requests_left,
                      .last_error = std::move(o.last_error),
                      .fetching = o.fetching,
                      .requests_per_day = o.requests_per_day,
                      .last_fetch_titles = o.last_fetch_titles,
                      .next_fetch_titles = o.next_fetch_at ? o.next_fetch_titles : 0,
                      .titles_missing = o.titles_missing,
                      .last_error_kind = std::move(o.last_error_kind),
                      .last_error_at = o.last_error_at};
  // The reference is not const because the note is moved out of each source below.
  for (ratings::SourceInfo& s : o.sources) {
    catalogue::TitleRating example{.source = s.example.source,
                                   .label = s.example.label,
                                   .name = s.example.name,
                                   .display = s.example.display,
                                   .spoken = s.example.spoken,
                                   .score = s.example.score,
                                   .votes = s.example.votes,
                                   .votes_text = s.example.votes_text};
    // Members of a braced list are initialized in order, so source, label and name are copied from
    // the example before it is moved from. Placing the example ahead of them would leave them
    // reading moved-from strings.
    out.sources.push_back({.source = example.source,
                           .label = example.label,
                           .name = example.name,
                           .example = std::move(example),
                           .note = std::move(s.note),
                           .chosen = s.chosen,
                           .titles = s.titles});
  }
  return out;
}

// The service's refusals as the sentences admins read.
Status refresh_answer(Status st) {
  // A success goes back untouched, so callers can wrap the service's call directly.
  if (st) return st;
  const Error& err = st.error();
  // The service's message carries the reason for the pause but no full stop; it is added here to
  // make a sentence.
  if (err.is(ratings::kErrPaused)) return fail(problem(409, err.message() + "."));
  if (err.is(ratings::kErrOff))
    return fail(problem(
        409, "Review scores are off. Turn them on in Settings \u203a Server \u203a Ratings."));
  if (err.is(ratings::kErrStoredKeyRefused))
    return fail(problem(409,
                        "MDBList refused the stored key. Enter a new one in Settings \u203a Server "
                        "\u203a Ratings."));
  // Other errors keep their own kind and reach the caller's TRY unchanged.
  return st;
}

// The date passed to the service for a show. A missing and an empty last air date count the same:
// with last "" and first "2019-05-06" the result is "2019-05-06", and with neither it is an empty
// string.
std::string show_released(const db::Show& s) {
  if (!s.last_air_date.value_or("").empty()) return *s.last_air_date;
  return s.first_air_date.value_or("");
}

}  // namespace

// Without a bus the result is an empty std::function, which must be tested before it is called.
// The callback keeps the bare pointer, so the bus has to outlive it.
std::function<void()> ratings_fetched_publisher(events::Bus* bus) {
  if (!bus) return nullptr;
  return [bus] { bus->publish(events::kRatingsChanged, json::object{}); };
}

// The same null and lifetime rules apply as for the publisher above.
std::function<void()> ratings_changed_publisher(events::Bus* bus) {
  if (!bus) return nullptr;
  return [bus] { bus->publish(events::kLibraryChanged, json::object{{"libraryId", 0}}); };
}

// Each handler captures its own copy of d. The copy still holds references, so the title queries
// and the score service must outlive the Api, while the RatingsDeps passed in need not.
void register_ratings(Api& api, const RatingsDeps& d) {
  api.op<NoInput, RatingsOverview>(
      admin_op({.method = "GET",
                .path = "/api/rating-sources",
                .id = "getRatingSources",
                .summary = "The review score sources, how many titles have each, and how "
                           "fetching them is going",
                .description = "Admin only. From API level 43.",
                .tags = {"settings"},
                .errors = {503}}),
      [d](Call& call, const NoInput&) -> Result<RatingsOverview> {
        // Checked before the overview is read, so an unavailable service answers with its own
        // error.
        TRY(d.ratings.usable());
        return answer(TRY(d.ratings.overview(call.ctx())));
      });
  api.op<RefreshRatingsInput, NoBody>(
      admin_op({.method = "POST",
                .path = "/api/movies/{id}/ratings/refresh",
                .id = "refreshMovieRatings",
                .summary = "Fetch the movie's review scores again, soon",
                .description = std::string(kRefreshDescription),
                .tags = {"settings"},
                .status = 202,
                .errors = {404, 409, 503}}),
      [d](Call& call, const RefreshRatingsInput& in) -> Result<NoBody> {
        TRY(d.ratings.usable());
        // The title is looked up before the service is asked, so an unknown id answers 404 even
        // while ratings are off or paused.
        auto m = d.titles.get_movie(call.ctx(), in.id);
        if (!m) return fail(not_found(m.error(), "movie not found"));
        // A movie without a release date is passed on with an empty one. Success means only that
        // the request was accepted, hence the 202 with no body.
        TRY(refresh_answer(d.ratings.refresh("movie", m->tmdb_id, m->release_date.value_or(""))));
        return NoBody{};
      });
  api.op<RefreshRatingsInput, NoBody>(
      admin_op({.method = "POST",
                .path = "/api/shows/{id}/ratings/refresh",
                .id = "refreshShowRatings",
                .summary = "Fetch the show's review scores again, soon",
                .description = std::string(kRefreshDescription),
                .tags = {"settings"},
                .status = 202,
                .errors = {404, 409, 503}}),
      [d](Call& call, const RefreshRatingsInput& in) -> Result<NoBody> {
        TRY(d.ratings.usable());
        auto s = d.titles.get_show(call.ctx(), in.id);
        if (!s) return fail(not_found(s.error(), "show not found"));
        // Differs from the movie route in the kind and in the date, which show_released picks from
        // two fields.
        TRY(refresh_answer(d.ratings.refresh("show", s->tmdb_id, show_released(*s))));
        return NoBody{};
      });
}

}  // namespace vc::api
