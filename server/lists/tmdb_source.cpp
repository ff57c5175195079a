/*
 * Turns a stored TMDB list's options into requests and the answers into entries. A request is
 * validated first, without touching the network; fetch then builds a page function for the chosen
 * chart and calls it until it has enough titles, while a collection comes in a single call. Pasted
 * ids and links go through tmdb_ref in both steps, so what validation accepts is what gets
 * fetched. The titles finally pass through finish, which is given the media type and the limit.
 */
#include "lists/tmdb_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace vc::lists {

namespace {

struct Chart {
  std::string_view name;
  std::string_view media_type;
  std::string_view tmdb_name;
};
// A name can appear once for each media type, as popular and top-rated do, so a lookup needs both.
// validate spells out the same names itself and doesn't read this table, so a new chart has to be
// added in both places.
constexpr std::array<Chart, 8> kCharts = {{
    {"popular", "movie", "popular"},
    {"top-rated", "movie", "top_rated"},
    {"now-playing", "movie", "now_playing"},
    {"upcoming", "movie", "upcoming"},
    {"popular", "tv", "popular"},
    {"top-rated", "tv", "top_rated"},
    {"on-the-air", "tv", "on_the_air"},
    {"airing-today", "tv", "airing_today"},
}};

std::optional<std::string_view> tmdb_chart(std::string_view chart, std::string_view media_type) {
  for (const Chart& c : kCharts)
    if (c.name == chart && c.media_type == media_type) return c.tmdb_name;
  return std::nullopt;
}

std::string spaced(std::string_view chart) {
  std::string s(chart);
  std::replace(s.begin(), s.end(), '-', ' ');
  return s;
}

// Accepts a whole string of digits and nothing else: "12a" stops early, "-5" and "0" aren't above
// zero, and an empty or overflowing number is a conversion error.
std::optional<int64_t> positive(std::string_view digits) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v <= 0) return std::nullopt;
  return v;
}

// Changes ASCII letters only, whatever the locale, which is enough to compare host names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_language(std::string_view s) {
  return s.size() == 2 && s[0] >= 'a' && s[0] <= 'z' && s[1] >= 'a' && s[1] <= 'z';
}

// The shortest decimal form without an exponent: 7, 7.5, 0.25.
std::string shortest(double v) {
  // Six decimals are printed and the zeros trimmed, so 7.5 goes from "7.500000" to "7.5". For 10,
  // trimming stops at the point in "10." and the point is then dropped, which keeps the zero that
  // belongs to the number.
  std::string s = fmt::format("{:.6f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Takes a bare id or a link and returns the id. With kind "list", both "12" and a TMDB link whose
// path is /list/12-my-films give 12. Each failure has its own words: nothing entered, not TMDB at
// all, or a TMDB link to something else.
Result<int64_t> tmdb_ref(std::string_view ref, std::string_view kind) {
  const std::string_view text = trim(ref);
  if (text.empty()) return fail(invalid(fmt::format("Enter the TMDB {}'s ID or link", kind)));
  if (const auto id = positive(text)) return *id;

  const Error elsewhere =
      invalid(fmt::format("That isn't a TMDB {}'s ID or a link to one on {}", kind, kTmdbDomain));
  std::string url(text);
  // People paste links without a scheme. Adding one lets the steps below treat both forms alike.
  if (url.find("://") == std::string::npos) url = "https://" + url;
  std::string_view rest = url;
  rest.remove_prefix(rest.find("://") + 3);
  const size_t host_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view host = rest.substr(0, host_end);
  // What stands before an "@" is user information and not the host, so it is cut off before the
  // comparison, as is a port.
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const size_t colon = host.find(':'); colon != std::string_view::npos)
    host = host.substr(0, colon);
  std::string h = lower(host);
  if (h.starts_with("www.")) h.erase(0, 4);
  if (h != kTmdbDomain) return fail(elsewhere);

  std::string_view path = rest.substr(host_end);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  std::vector<std::string_view> segments;
  for (std::string_view seg : split(path, '/'))
    if (!seg.empty()) segments.push_back(seg);
  // Looks for the kind anywhere in the path and reads the digits that begin the next segment,
  // which drops a title after the id. Without digits there the search goes on. Writing the bound
  // as i + 1 keeps it right when there are no segments.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] != kind) continue;
    std::string_view next = segments[i + 1];
    size_t n = 0;
    while (n < next.size() && next[n] >= '0' && next[n] <= '9') ++n;
    if (const auto id = positive(next.substr(0, n))) return *id;
  }
  return fail(invalid(fmt::format("That link isn't to a TMDB {}", kind)));
}

// Builds the discover filters, leaving out each option that isn't set. Films and shows keep their
// dates under different names, so the year limits and the newest sort share the one chosen here.
tmdb::Params discover_query(std::string_view media_type, const Params& p, Time today) {
  const std::string date = media_type == "tv" ? "first_air_date" : "primary_release_date";
  tmdb::Params q;
  if (!p.genres.empty()) {
    std::vector<std::string> ids;
    for (int64_t g : p.genres) ids.push_back(std::to_string(g));
    q["with_genres"] = {join(ids, ",")};
  }
  // Both years are included whole: 1990 to 1999 becomes 1990-01-01 to 1999-12-31.
  if (p.year_from > 0) q[date + ".gte"] = {fmt::format("{:04d}-01-01", p.year_from)};
  if (p.year_to > 0) q[date + ".lte"] = {fmt::format("{:04d}-12-31", p.year_to)};
  if (p.min_rating > 0) q["vote_average.gte"] = {shortest(p.min_rating)};
  // A minimum the person chose wins. Otherwise sorting by rating asks for 200 votes, since a title
  // with a handful of perfect votes would lead the list.
  if (p.min_votes > 0)
    q["vote_count.gte"] = {std::to_string(p.min_votes)};
  else if (p.sort_by == "rating")
    q["vote_count.gte"] = {"200"};
  if (!p.language.empty()) q["with_original_language"] = {p.language};
  std::string sort = "popularity.desc";
  if (p.sort_by == "votes") sort = "vote_count.desc";
  if (p.sort_by == "rating") sort = "vote_average.desc";
  if (p.sort_by == "newest") {
    sort = date + ".desc";
    // Titles dated in the future stay out.
    if (p.year_to <= 0) {
      const Time t = today.utc();
      q[date + ".lte"] = {fmt::format("{:04d}-{:02d}-{:02d}", t.year(), t.month(), t.day())};
    }
  }
  q["sort_by"] = {sort};
  return q;
}

// Checks the options by chart, without a request to TMDB. For a list or collection the reference
// is parsed just for its error, and the id is thrown away.
Status TmdbSource::validate(const Request& r) const {
  const Params& p = r.params;
  const std::string& c = p.chart;
  if (c.empty()) return fail(invalid("Choose a TMDB chart, discover, a list or a collection"));
  if (c == "list") {
    TRY(tmdb_ref(p.ref, "list"));
    return ok();
  }
  if (c == "popular" || c == "top-rated") {
    if (r.media_type == "all")
      return fail(invalid(fmt::format("Choose movies or TV shows for TMDB's {} chart", spaced(c))));
    return ok();
  }
  if (c == "discover") {
    if (r.media_type == "all") return fail(invalid("Choose movies or TV shows to discover"));
    // Compared only when both years are set, and the same year twice is allowed.
    if (p.year_from > 0 && p.year_to > 0 && p.year_to < p.year_from)
      return fail(invalid("The first year comes after the last"));
    if (!p.sort_by.empty() && p.sort_by != "popularity" && p.sort_by != "rating" &&
        p.sort_by != "votes" && p.sort_by != "newest")
      return fail(invalid("Sort by popularity, rating, votes or newest"));
    if (!p.language.empty() && !is_language(p.language))
      return fail(invalid("The language is a two-letter code, such as ko or fr"));
    if (p.genres.size() > 10) return fail(invalid("Choose at most 10 genres"));
    return ok();
  }
  if (c == "upcoming" || c == "now-playing") {
    if (r.media_type != "movie")
      return fail(invalid(fmt::format("TMDB's {} chart is of movies", spaced(c))));
    return ok();
  }
  if (c == "collection") {
    if (r.media_type == "tv") return fail(invalid("TMDB's collections are of movies"));
    TRY(tmdb_ref(p.ref, "collection"));
    return ok();
  }
  if (c == "on-the-air" || c == "airing-today") {
    if (r.media_type != "tv")
      return fail(invalid(fmt::format("TMDB's {} chart is of TV shows", spaced(c))));
    return ok();
  }
  if (c == "trending-day" || c == "trending-week") return ok();
  return fail(invalid(fmt::format("TMDB has no chart {}", quote(c))));
}

Result<FetchResult> TmdbSource::fetch(const Context& ctx, const Request& r) const {
  // Checked again here because the code below leans on it, most of all the chart lookup, which is
  // dereferenced without a test.
  TRY(validate(r));
  if (!client_ || client_->key().empty()) return fail(tmdb::kErrNoApiKey);
  const int64_t limit = std::clamp<int64_t>(r.limit, 1, kMostEntries);
  const Params& p = r.params;
  const std::string& c = p.chart;

  std::vector<tmdb::ListItem> items;
  std::string url;
  Status got = ok();
  if (c == "collection") {
    const int64_t id = TRY(tmdb_ref(p.ref, "collection"));
    url = fmt::format("{}/collection/{}", kTmdbSite, id);
    auto parts = client_->collection(ctx, id);
    if (parts)
      items = std::move(*parts);
    else
      got = fail(parts.error());
  } else {
    // The functions are called within this fetch, so they can refer to its context and request.
    // The id, query, window and chart are copied because those locals end with their branch,
    // before the loop runs.
    std::function<Result<tmdb::Page>(int64_t)> page;
    if (c == "list") {
      const int64_t id = TRY(tmdb_ref(p.ref, "list"));
      url = fmt::format("{}/list/{}", kTmdbSite, id);
      page = [&, id](int64_t n) { return client_->list(ctx, id, n); };
    } else if (c == "discover") {
      // Discover has no page to link to, so url stays empty and the service keeps the address it
      // has stored.
      const tmdb::Params query = discover_query(r.media_type, p, clock_.now());
      page = [&, query](int64_t n) { return client_->discover(ctx, r.media_type, query, n); };
    } else if (c == "trending-day" || c == "trending-week") {
      url = fmt::format("{}/", kTmdbSite);
      const std::string window = c.substr(std::string_view("trending-").size());
      page = [&, window](int64_t n) { return client_->trending(ctx, r.media_type, window, n); };
    } else {
      const std::string chart(*tmdb_chart(c, r.media_type));
      url = fmt::format("{}/{}", kTmdbSite, r.media_type);
      if (c != "popular") url += "/" + std::string(c);
      page = [&, chart](int64_t n) { return client_->chart(ctx, r.media_type, chart, n); };
    }
    // Stops at the limit, at the page cap, at an empty page or at the last page. A failure on a
    // later page fails the whole fetch, so a shortened list never replaces a full one.
    for (int64_t n = 1; n <= kMostTmdbPages; ++n) {
      if (static_cast<int64_t>(items.size()) >= limit) break;
      auto pg = page(n);
      if (!pg) {
        got = fail(pg.error());
        break;
      }
      // Moving the items out doesn't change the size of the page's own vector, so the emptiness
      // test on the next line still tells what arrived.
      for (auto& it : pg->items) items.push_back(std::move(it));
      if (pg->items.empty() || n >= pg->total_pages) break;
    }
  }
  if (!got) {
    // A missing list or collection gets words that people can act on. Other errors go back as they
    // came, for the service to describe.
    if (got.error().is(tmdb::kErrNotFound) && (c == "list" || c == "collection"))
      return fail(refused(fmt::format("TMDB has no such {}; it may be private or deleted", c)));
    return fail(got.error());
  }

  std::vector<Entry> entries;
  entries.reserve(items.size());
  for (auto& it : items) {
    int64_t year = 0;
    // Takes the year from the front of the date, so "1979-05-25" gives 1979. A missing or
    // malformed date gives 0, meaning no year.
    if (it.date.size() >= 4) year = positive(std::string_view(it.date).substr(0, 4)).value_or(0);
    entries.push_back(Entry{.media_type = it.media_type,
                            .tmdb_id = it.id,
                            .title = std::move(it.title),
                            .year = year,
                            .poster_path = std::move(it.poster_path)});
  }
  return FetchResult{.entries = finish(std::move(entries), r.media_type, limit),
                     .url = std::move(url)};
}

}  // namespace vc::lists
