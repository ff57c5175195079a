/*
 * Holds the steps the list sources share: options to JSON and back, errors that carry a sentence
 * for people, and the trimming, timing and storing of what a fetch gave. Writing is sparse and
 * reading lenient: encode leaves out empty and zero options and decode_params gives them back as
 * such, as to_row and from_rows do with unset columns. describe and back_off both start from a
 * fetch's error, one for the words shown and one for the wait.
 */
#include "lists/model.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/json.h"
#include "mdblist/client.h"
#include "tmdb/client.h"

namespace vc::lists {

// Keys come out in the order they are set here, so moving a line changes the stored text.
std::string encode(const Params& p) {
  json::object o;
  if (!p.chart.empty()) o["chart"] = p.chart;
  if (!p.ref.empty()) o["ref"] = p.ref;
  if (!p.genres.empty()) {
    json::array g;
    for (int64_t id : p.genres) g.emplace_back(id);
    o["genres"] = std::move(g);
  }
  if (p.year_from != 0) o["yearFrom"] = p.year_from;
  if (p.year_to != 0) o["yearTo"] = p.year_to;
  if (p.min_rating != 0) o["minRating"] = p.min_rating;
  if (p.min_votes != 0) o["minVotes"] = p.min_votes;
  if (!p.language.empty()) o["language"] = p.language;
  if (!p.sort_by.empty()) o["sortBy"] = p.sort_by;
  if (p.library_id != 0) o["libraryId"] = p.library_id;
  if (!p.sort.empty()) o["sort"] = p.sort;
  if (!p.filter.empty()) o["filter"] = p.filter;
  if (!p.genre.empty()) o["genre"] = p.genre;
  if (p.decade != 0) o["decade"] = p.decade;
  if (!p.format.empty()) o["format"] = p.format;
  return json::serialize(o);
}

namespace {

std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The parser keeps 7, a number too large for int64 and 7.5 as three different kinds, so all three
// are accepted.
std::optional<double> number_of(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return v.as_double();
  return std::nullopt;
}

// A missing key or a value that isn't a number gives 0, the same as an option left unset. A
// fraction is cut, 1990.9 to 1990.
int64_t int_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return 0;
  const auto n = number_of(*v);
  return n ? static_cast<int64_t>(*n) : 0;
}

}  // namespace

Params decode_params(std::string_view text) {
  Params p;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return p;
  const json::object& o = v->as_object();
  p.chart = text_of(o, "chart");
  p.ref = text_of(o, "ref");
  // Members that aren't numbers are skipped, so [27,"x",878] gives 27 and 878.
  if (const auto* g = o.if_contains("genres"); g && g->is_array())
    for (const auto& id : g->as_array())
      if (const auto n = number_of(id)) p.genres.push_back(static_cast<int64_t>(*n));
  p.year_from = int_of(o, "yearFrom");
  p.year_to = int_of(o, "yearTo");
  if (const auto* r = o.if_contains("minRating"))
    if (const auto n = number_of(*r)) p.min_rating = *n;
  p.min_votes = int_of(o, "minVotes");
  p.language = text_of(o, "language");
  p.sort_by = text_of(o, "sortBy");
  p.library_id = int_of(o, "libraryId");
  p.sort = text_of(o, "sort");
  p.filter = text_of(o, "filter");
  p.genre = text_of(o, "genre");
  p.decade = int_of(o, "decade");
  p.format = text_of(o, "format");
  return p;
}

Error invalid(std::string reason) {
  auto d = std::make_shared<InvalidError>();
  // The detail takes its copy first, because the next line moves the string into the message.
  d->reason = reason;
  return Error(ErrorKind::Invalid, std::move(reason)).with_detail(std::move(d));
}

// Has the same ErrorKind as invalid(), so the detail's type is what tells the two apart.
Error refused(std::string reason) {
  auto d = std::make_shared<RefusedError>();
  d->reason = reason;
  return Error(ErrorKind::Invalid, std::move(reason)).with_detail(std::move(d));
}

std::optional<std::string> reason_of(const Error& err) {
  if (const auto* i = err.as<InvalidError>()) return i->reason;
  if (const auto* r = err.as<RefusedError>()) return r->reason;
  return std::nullopt;
}

// One pass in the given order, so the first of two repeats stays. With "all" and a limit of 2,
// movie 603, movie 603, tv 603 gives the movie as rank 1 and the show as rank 2: the type is part
// of the key, since TMDB numbers movies and shows separately.
std::vector<Entry> finish(std::vector<Entry> entries, std::string_view media_type, int64_t limit) {
  const size_t cap =
      static_cast<size_t>(limit >= 1 && limit <= kMostEntries ? limit : kMostEntries);
  const bool movies = media_type != "tv", shows = media_type != "movie";
  std::unordered_set<std::string> seen;
  std::vector<Entry> out;
  for (Entry& e : entries) {
    if (out.size() >= cap) break;
    if (!(e.media_type == "movie" ? movies : e.media_type == "tv" && shows)) continue;
    // The id test comes first so that entries without an id never enter seen, where the second one
    // would count as a repeat.
    if (e.tmdb_id > 0 && !seen.insert(fmt::format("{}/{}", e.media_type, e.tmdb_id)).second)
      continue;
    e.rank = static_cast<int64_t>(out.size()) + 1;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Time> next_fetch(std::string_view kind, Time now, const Params& params) {
  using std::chrono::hours;
  constexpr hours kDay(24);
  if (kind == "import") return now.add(kDay * 90);
  if (kind == "mdblist") return now.add(kDay);
  if (kind == "tmdb")
    return now.add(params.chart == "discover" || params.chart == "collection" ? kDay * 7 : kDay);
  return std::nullopt;
}

std::string describe(const Error& err) {
  // A reason is already written for people, so it wins over the tests below. An error that none of
  // them matches gets the fixed last sentence.
  if (auto r = reason_of(err)) return *r;
  if (err.is(kErrDisabled)) return std::string(kErrDisabled.message);
  if (err.is(tmdb::kErrNoApiKey)) return "This server has no TMDB key";
  if (err.is(tmdb::kErrInvalidApiKey)) return "TMDB refused the server's key";
  if (err.is(tmdb::kErrNotFound)) return "TMDB has no such list";
  if (err.is(ErrorKind::DeadlineExceeded) || err.is(ErrorKind::Timeout))
    return "The service took too long to answer";
  return "Couldn't fetch the list; it is tried again later";
}

Duration back_off(int64_t failures, const Error& err) {
  Duration back = failures <= 1   ? std::chrono::hours(1)
                  : failures == 2 ? std::chrono::hours(6)
                                  : std::chrono::hours(24);
  // The longer wait wins: 3 hours asked by MDBList replace the 1 hour after a first failure, but
  // not the 24 after a third.
  if (const auto* limit = mdblist::limit_of(err)) back = std::max(back, limit->retry_after);
  return back;
}

std::vector<Entry> from_rows(std::span<const db::MediaListEntry> rows) {
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back(Entry{.rank = r.rank,
                        .media_type = r.media_type,
                        .tmdb_id = r.tmdb_id.value_or(0),
                        .imdb_id = r.imdb_id.value_or(""),
                        .title = r.title,
                        .year = r.year.value_or(0),
                        .poster_path = r.poster_path.value_or(""),
                        .added_at = r.added_at.value_or("")});
  return out;
}

// Zero and empty values stay unset in the row, and from_rows turns unset columns back into them.
// added_at isn't carried over.
db::NewMediaListEntry to_row(const Entry& e) {
  db::NewMediaListEntry r{.rank = e.rank, .media_type = e.media_type, .title = e.title};
  if (e.tmdb_id > 0) r.tmdb_id = e.tmdb_id;
  if (!e.imdb_id.empty()) r.imdb_id = e.imdb_id;
  if (e.year > 0) r.year = e.year;
  if (!e.poster_path.empty()) r.poster_path = e.poster_path;
  return r;
}

}  // namespace vc::lists
