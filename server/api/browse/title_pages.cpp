// The conversions and blocks the title pages share with search, the
// collection pages and the TMDB-id lookups.
#include <algorithm>
#include <unordered_map>

#include "api/browse/browse_routes.h"
#include "api/frame/viewer_link.h"
#include "auth/account_input.h"
#include "auth/request_credentials.h"
#include "base/path.h"
#include "base/text.h"
#include "catalogue/browse_cards.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "dvr/service.h"
#include "trailers/choose.h"

namespace vc::api {

// Stored text that fails to decode gives an empty list instead of an error, so one bad credits
// column does not stop the title from being answered.
std::vector<people::Credit> credits(std::string_view stored) {
  auto list = json::decode<std::vector<people::Credit>>(stored);
  return list ? std::move(*list) : std::vector<people::Credit>{};
}

// Falls back to an empty list in the same way as credits, so a caller cannot tell undecodable text
// from a title with no crew.
std::vector<people::CrewMember> crew(std::string_view stored) {
  auto list = json::decode<std::vector<people::CrewMember>>(stored);
  return list ? std::move(*list) : std::vector<people::CrewMember>{};
}

// Null columns flatten to an empty string or 0, so a reader of the result cannot tell an unknown
// year or rating from a stored 0. The watched flag and progress are not set here; mark_titles
// fills them for the signed-in person.
Movie movie_from_db(const db::Movie& m) {
  Movie out;
  out.id = m.id;
  out.library_id = m.library_id;
  out.tmdb_id = m.tmdb_id;
  out.imdb_id = m.imdb_id.value_or("");
  out.title = m.title;
  out.original_title = m.original_title.value_or("");
  out.year = m.year.value_or(0);
  out.release_date = m.release_date.value_or("");
  out.overview = m.overview;
  out.tagline = m.tagline.value_or("");
  out.runtime_min = m.runtime_min.value_or(0);
  out.genres = catalogue::genres(m.genres);
  out.rating = m.rating.value_or(0);
  out.content_rating = m.content_rating.value_or("");
  out.poster_path = m.poster_path.value_or("");
  out.poster_source = m.poster_source;
  out.sort_title = m.sort_title;
  out.backdrop_path = m.backdrop_path.value_or("");
  out.credits = credits(m.credits);
  return out;
}

// Flattens nulls as movie_from_db does. Season count, unwatched count and the watched flag stay at
// their defaults until mark_titles runs.
Show show_from_db(const db::Show& s) {
  Show out;
  out.id = s.id;
  out.library_id = s.library_id;
  out.tmdb_id = s.tmdb_id;
  out.title = s.title;
  out.original_title = s.original_title.value_or("");
  out.year = s.year.value_or(0);
  out.first_air_date = s.first_air_date.value_or("");
  out.overview = s.overview;
  out.status = s.status.value_or("");
  out.genres = catalogue::genres(s.genres);
  out.rating = s.rating.value_or(0);
  out.content_rating = s.content_rating.value_or("");
  out.poster_path = s.poster_path.value_or("");
  out.poster_source = s.poster_source;
  out.sort_title = s.sort_title;
  out.backdrop_path = s.backdrop_path.value_or("");
  out.last_air_date = s.last_air_date.value_or("");
  out.next_air_date = s.next_air_date.value_or("");
  out.credits = credits(s.credits);
  return out;
}

// Lists a film's trailer files, those outside a trailers folder first, and names each one for
// display. A failed read is returned to the caller as the error.
Result<std::vector<MovieTrailer>> file_trailers(const Context& ctx, const db::MediaFileQueries& q,
                                                int64_t movie_id) {
  auto rows = TRY(q.list_movie_trailer_files(ctx, movie_id));
  // Only the immediate parent folder counts, in any ASCII case and with either slash:
  // "/m/Trailers/a.mkv" matches, "/trailers/m/a.mkv" does not, and a bare file name has no folder
  // to match.
  auto in_trailers_folder = [](std::string_view p) {
    const size_t cut = p.find_last_of("/\\");
    if (cut == std::string_view::npos) return false;
    const std::string_view folder = p.substr(0, cut);
    const size_t start = folder.find_last_of("/\\");
    const std::string_view name =
        start == std::string_view::npos ? folder : folder.substr(start + 1);
    // The length test must come first: this form of std::equal takes its length from the folder
    // name alone and would run past the end of the literal for a longer one.
    return name.size() == 8 && std::equal(name.begin(), name.end(), "trailers",
                                          [](char a, char b) { return std::tolower(a) == b; });
  };
  // Being stable, the sort only splits the rows into two groups, and each group keeps the order
  // the query gave.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return !in_trailers_folder(a.path) && in_trailers_folder(b.path);
  });
  std::vector<MovieTrailer> out;
  for (const auto& r : rows) {
    // The file name is used only inside a trailers folder. Elsewhere, or when nothing is left
    // after trimming, this general name stays.
    std::string name = "Trailer";
    if (in_trailers_folder(r.path)) {
      std::string_view file = r.path;
      if (size_t cut = file.find_last_of("/\\"); cut != std::string_view::npos)
        file = file.substr(cut + 1);
      // Only the last extension goes: "Final.Cut.mkv" becomes "Final.Cut", while ".mkv" becomes
      // empty and so keeps the general name.
      if (size_t dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
      const std::string trimmed(auth::trim_unicode_space(file));
      if (!trimmed.empty()) name = trimmed;
    }
    out.push_back({.source = "file",
                   .name = std::move(name),
                   .file_id = r.id,
                   .duration_ms = r.duration_ms.value_or(0),
                   .kind = "trailer"});
  }
  return out;
}

// With YouTube turned off the stored list is not even decoded. Otherwise the stored order is kept,
// and every type other than "teaser", in any ASCII case, is reported as a trailer.
std::vector<MovieTrailer> movie_trailers(std::string_view stored, const BrowseDeps& d) {
  if (!d.you_tube()) return {};
  std::vector<MovieTrailer> out;
  for (const auto& t : trailers::decode(stored)) {
    const bool teaser =
        t.type.size() == 6 && std::equal(t.type.begin(), t.type.end(), "teaser",
                                         [](char a, char b) { return std::tolower(a) == b; });
    out.push_back(
        {.source = "youtube", .name = t.name, .key = t.key, .kind = teaser ? "teaser" : "trailer"});
  }
  return out;
}

// No saved choice is a normal answer, an empty optional; any other database error is passed on as
// a failure.
Result<std::optional<ShowTracks>> show_tracks(const Context& ctx, const db::TrackQueries& q,
                                              int64_t person, int64_t show_tmdb_id) {
  auto choice = q.get_show_track_choice(ctx, person, show_tmdb_id);
  if (!choice) {
    if (choice.error().is(db::kNoRows)) return std::optional<ShowTracks>{};
    return fail(choice.error());
  }
  return std::optional<ShowTracks>(ShowTracks{
      .audio_language = choice->audio_language.value_or(""),
      .subtitle_language = choice->subtitle_language.value_or(""),
      .subtitles_off = choice->subtitle_off == 1,
  });
}

std::vector<tmdb::CollectionPart> collection_parts(std::string_view stored) {
  auto list = json::decode<std::vector<tmdb::CollectionPart>>(stored);
  if (!list) return {};
  std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
    // Dated parts come before undated ones, and two undated parts compare equal, which keeps the
    // ordering valid for the sort and leaves them in stored order. Dates compare as text, so
    // "1999-05-01" precedes "2001-01-01".
    if (a.release_date.empty() || b.release_date.empty())
      return !a.release_date.empty() && b.release_date.empty();
    return a.release_date < b.release_date;
  });
  return std::move(*list);
}

Result<std::vector<int64_t>> collection_movie_ids(const Context& ctx, const db::RelatedQueries& q,
                                                  int64_t library_id, int64_t collection_id) {
  // The query takes the collection before the library, the reverse of this function's own
  // parameters. Both are int64_t, so the compiler would not notice a swap.
  auto ids = TRY(q.list_library_collection_movie_ids(ctx, collection_id, library_id));
  const access::Viewer v = viewer_param(ctx);
  return access::filter(v, std::move(ids), [](int64_t id) {
    return std::pair<std::string_view, int64_t>("movie", id);
  });
}

Result<std::optional<MovieCollection>> movie_collection(
    const Context& ctx, db::Statements<db::RelatedQueries, db::BrowseQueries> q,
    const db::Movie& m) {
  if (!m.collection_id) return std::optional<MovieCollection>{};
  MovieCollection c{.id = *m.collection_id,
                    .name = std::string(auth::trim_unicode_space(m.collection_name.value_or("")))};
  const auto ids = TRY(collection_movie_ids(ctx, q, m.library_id, c.id));
  // Counts the cards that come back, not the ids, so an id without a card is not counted as owned.
  if (!ids.empty())
    c.have = static_cast<int64_t>(
        TRY(q.get<db::BrowseQueries>().list_movie_cards_by_ids(ctx, ids)).size());
  auto stored = q.get<db::RelatedQueries>().get_tmdb_collection(ctx, c.id);
  if (!stored) {
    // Without a stored collection the answer still carries the film's own collection name and the
    // owned count; total and part keep their defaults.
    if (stored.error().is(db::kNoRows)) return std::optional<MovieCollection>(std::move(c));
    return fail(stored.error());
  }
  if (!stored->name.empty()) c.name = stored->name;
  const auto parts = collection_parts(stored->parts);
  c.total = static_cast<int64_t>(parts.size());
  // The part is the film's place in release order, counted from 1: the second of three parts gives
  // part 2 and total 3. A film not in the list keeps the default part.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].id == m.tmdb_id) {
      c.part = static_cast<int64_t>(i) + 1;
      break;
    }
  }
  return std::optional<MovieCollection>(std::move(c));
}

// Fills the per-person fields in place. A null known or finished map is read from the database
// here; a given finished map must belong to the person in the context, since it carries no person
// id. Films are marked before shows, so a failed show read can leave films already marked.
Status mark_titles(const Context& ctx, TitleMarkReads q, std::span<Movie> movies,
                   std::span<Show> shows, const ShowCountsMap* known,
                   const std::unordered_map<int64_t, int64_t>* finished) {
  const auth::User* user = auth::user_from(ctx);
  // With nobody signed in the titles are left untouched, so a film's watched flag stays unset
  // rather than false.
  if (!user) return ok();
  if (!movies.empty()) {
    std::vector<int64_t> ids;
    for (const Movie& m : movies) ids.push_back(m.id);
    std::unordered_map<int64_t, db::ListWatchStatesForItemsRow> states;
    for (auto& s :
         TRY(q.get<db::SearchQueries>().list_watch_states_for_items(ctx, user->id, "movie", ids)))
      states[s.item_id] = s;
    for (Movie& m : movies) {
      auto it = states.find(m.id);
      m.watched = it != states.end() && it->second.completed == 1;
      // Progress is set only for an unfinished film with a positive length and position, which
      // also avoids dividing by zero: 1000 of 4000 ms gives 0.25.
      if (it != states.end() && !*m.watched && it->second.duration_ms > 0 &&
          it->second.position_ms > 0)
        m.progress = static_cast<double>(it->second.position_ms) /
                     static_cast<double>(it->second.duration_ms);
    }
  }
  if (!shows.empty()) {
    std::vector<int64_t> ids;
    for (const Show& s : shows) ids.push_back(s.id);
    // Declared outside the branch because known may point to it until the last show is marked.
    ShowCountsMap read;
    if (!known) {
      for (auto& c : TRY(q.get<db::BrowseQueries>().list_show_cards_by_ids(ctx, ids)))
        read[c.id] = {.episodes = c.episode_count, .seasons = c.season_count};
      known = &read;
    }
    std::unordered_map<int64_t, int64_t> counted;
    if (!finished) {
      for (auto& w :
           TRY(q.get<db::SearchQueries>().list_show_watched_counts_by_ids(ctx, user->id, ids)))
        counted[w.show_id] = w.watched;
      finished = &counted;
    }
    for (Show& s : shows) {
      auto card = known->find(s.id);
      const int64_t episodes = card == known->end() ? 0 : card->second.episodes;
      auto watched = finished->find(s.id);
      const int64_t done = watched == finished->end() ? 0 : watched->second;
      s.season_count = card == known->end() ? 0 : card->second.seasons;
      // The two counts can come from different reads, so the difference is held at zero: 6
      // episodes with 7 finished gives 0, not -1.
      s.unwatched_count = std::max<int64_t>(episodes - done, 0);
      // Without the first test a show with no counted episodes would pass as watched, since 0 >=
      // 0.
      s.watched = episodes > 0 && done >= episodes;
    }
  }
  return ok();
}

}  // namespace vc::api
